// The host test bench: the host platform layer with the kolva module model on
// SPI3/PD13 and the carrier-board model on its routing lines and keys, on
// the same nets as the virtual board.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "board_wiring.h"
#include "carrier_board.h"
#include "host_platform.h"
#include "kolva_module.h"

namespace bench {

using Frame = sim::KolvaModule::Frame;

// Frame as a test writes it: address and the data bytes.
struct WireFrame {
  std::uint8_t address;
  std::vector<std::uint8_t> data;
  bool operator==(const WireFrame& o) const { return address == o.address && data == o.data; }
};
void PrintTo(const WireFrame& f, std::ostream* os);

class Bench {
 public:
  Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;
  ~Bench();

  // SPI handle of the module's bus, ready for transfers.
  SPI_HandleTypeDef& spi() { return spi_; }

  // Frames the module saw, in order, as (address, data).
  std::vector<WireFrame> wire() const;
  void clear();  // frames and the platform's event log

  // Chip-select levels written, in order (true = high).
  std::vector<bool> chip_select_writes() const;

  sim::wiring::Nets nets;
  sim::KolvaModule module;
  sim::CarrierBoard carrier;
  std::vector<Frame> frames;

 private:
  SPI_HandleTypeDef spi_{};
};

}  // namespace bench
