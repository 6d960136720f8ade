// The board off the chip: the kolva module and the carrier board on
// the board's nets, wired to the chip's pins from the board's wiring table
// (board_wiring.h). The pins of the table drive the nets: the module
// follows chip-select (PD13) on its net and answers on SPI3's bus, the
// carrier follows its routing nets and drives its keys' nets. The nets'
// levels are published here; the ports, SPI3's bus and USART1's TX line
// show theirs to the observers themselves.
//
// Faults of the outside world: the module absent (MISO floats high); the
// bus's own (stalled, MISO corrupted) are SPI3's bus's (models/spi_bus.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "board_wiring.h"
#include "carrier_board.h"
#include "events.h"
#include "kolva_module.h"
#include "models/gpio.h"
#include "models/spi.h"
#include "models/usart.h"
#include "timebase.h"

namespace vboard {

class OffChip {
 public:
  // `time`: the board's clock, for the carrier's settling times.
  OffChip(const std::array<Gpio*, 9>& ports, Spi& spi, Usart& console, Observers& observers,
          const Timebase& time, std::function<Cycles()> now);
  OffChip(const OffChip&) = delete;
  OffChip& operator=(const OffChip&) = delete;

  // Power-on of the module and the wires (after the ports' reset).
  void reset();

  struct Saved {
    bool console_pin_reported = false;  // USART1's TX line's
    decltype(std::declval<const sim::KolvaModule&>().save()) module;
    decltype(std::declval<const sim::CarrierBoard&>().save()) carrier;
  };
  Saved save() const { return {console_.tx_line().reported(), module_.save(), carrier_.save()}; }
  void restore(const Saved& saved);

  sim::wiring::Nets& nets() { return nets_; }
  const sim::wiring::Nets& nets() const { return nets_; }
  sim::KolvaModule& module() { return module_; }
  const sim::KolvaModule& module() const { return module_; }
  sim::CarrierBoard& carrier() { return carrier_; }
  const sim::CarrierBoard& carrier() const { return carrier_; }

 private:
  Gpio& port(char letter) { return *ports_[static_cast<std::size_t>(letter - 'A')]; }

  std::array<Gpio*, 9> ports_;
  Usart& console_;
  Observers& observers_;
  std::function<Cycles()> now_;
  sim::wiring::Nets nets_;
  sim::KolvaModule module_;
  sim::CarrierBoard carrier_;
};

}  // namespace vboard
