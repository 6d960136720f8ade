// Where the kolva module and the carrier board meet the STM32F429 on this
// board: one table that every simulation of the board wires from (the host
// bench and the virtual board), and the board's nets, one a row.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>

#include "carrier_board.h"
#include "kolva_module.h"
#include "net.h"

namespace sim::wiring {

enum class Signal : std::uint8_t {
  ChipSelect,  // module chip-select, active low, pulled up on the module
  Sck,
  Miso,
  Mosi,
  ConsoleTx,  // USART1 TX to the console
  VA,
  Code1,
  Code0,
  Ch1_4,
  Ch5_8,
  Key0,  // keys pull their line low while pressed
  Key1,
};

struct Pin {
  char port;  // 'A' .. 'I'
  int pin;    // 0 .. 15
  Signal signal;
  std::uint8_t alternate;  // alternate function that connects it, 0: plain GPIO
  const char* name;
  std::optional<bool> pull;  // a resistor off the chip holds the net there; none: it floats
};

inline constexpr Pin kPins[] = {
    {'D', 13, Signal::ChipSelect, 0, "CS", true},  // the module's pull-up
    {'B', 3, Signal::Sck, 6, "SCK", {}},
    {'B', 4, Signal::Miso, 6, "MISO", {}},
    {'B', 5, Signal::Mosi, 6, "MOSI", {}},
    {'A', 9, Signal::ConsoleTx, 7, "TX", {}},
    {'A', 6, Signal::VA, 0, "V_A", {}},
    {'A', 7, Signal::Code1, 0, "CODE1", {}},
    {'A', 8, Signal::Code0, 0, "CODE0", {}},
    {'A', 11, Signal::Ch1_4, 0, "CH1_4", {}},
    {'A', 12, Signal::Ch5_8, 0, "CH5_8", {}},
    {'I', 8, Signal::Key0, 0, "KEY0", true},  // the carrier's pull-ups
    {'C', 13, Signal::Key1, 0, "KEY1", true},
};
inline constexpr std::size_t kSignals = std::size(kPins);

constexpr bool rows_in_signal_order() {
  for (std::size_t i = 0; i < kSignals; ++i)
    if (static_cast<std::size_t>(kPins[i].signal) != i) return false;
  return true;
}
static_assert(rows_in_signal_order(), "kPins[i] is the row of Signal i");

constexpr const Pin* find(char port, int pin) {
  for (const Pin& p : kPins)
    if (p.port == port && p.pin == pin) return &p;
  return nullptr;
}

constexpr const Pin& of(Signal signal) {
  for (const Pin& p : kPins)
    if (p.signal == signal) return p;
  return kPins[0];  // every signal has its row
}

// The carrier board's routing line a signal drives, if it is one.
constexpr std::optional<CarrierBoard::Line> carrier_line(Signal signal) {
  switch (signal) {
    case Signal::VA:
      return CarrierBoard::Line::VA;
    case Signal::Code1:
      return CarrierBoard::Line::CODE1;
    case Signal::Code0:
      return CarrierBoard::Line::CODE0;
    case Signal::Ch1_4:
      return CarrierBoard::Line::CH1_4;
    case Signal::Ch5_8:
      return CarrierBoard::Line::CH5_8;
    default:
      return std::nullopt;
  }
}

// The nets of the board, one for each row of the table, named after it.
class Nets {
 public:
  Nets() : Nets(std::make_index_sequence<kSignals>{}) {}
  Net& operator[](Signal s) { return nets_[static_cast<std::size_t>(s)]; }
  const Net& operator[](Signal s) const { return nets_[static_cast<std::size_t>(s)]; }
  Net* begin() { return nets_.begin(); }
  Net* end() { return nets_.end(); }
  const Net* begin() const { return nets_.begin(); }
  const Net* end() const { return nets_.end(); }
  // The row of a net of this set.
  const Pin& pin(const Net& net) const {
    return kPins[static_cast<std::size_t>(&net - nets_.data())];
  }

 private:
  template <std::size_t... I>
  explicit Nets(std::index_sequence<I...>) : nets_{{Net(kPins[I].name, kPins[I].pull)...}} {}
  std::array<Net, kSignals> nets_;
};

// The module on its chip-select net, the carrier board on its routing and
// key nets. `now_ns`: the carrier's clock for its settling time (none: 0).
inline void attach(Nets& nets, KolvaModule& module, CarrierBoard& carrier,
                   std::function<std::uint64_t()> now_ns = nullptr) {
  module.attach_chip_select(nets[Signal::ChipSelect]);
  std::array<Net*, CarrierBoard::kLines> lines{};
  for (const Pin& p : kPins)
    if (const auto line = carrier_line(p.signal))
      lines[static_cast<std::size_t>(*line)] = &nets[p.signal];
  carrier.attach(lines, {&nets[Signal::Key0], &nets[Signal::Key1]}, std::move(now_ns));
}

}  // namespace sim::wiring
