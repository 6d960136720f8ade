// Where the kolva module and the carrier board meet the STM32F429 on this
// board: one table that every simulation of the board wires from (the host
// bench and the virtual board).
#pragma once

#include <cstdint>
#include <optional>

#include "carrier_board.h"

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
};

inline constexpr Pin kPins[] = {
    {'D', 13, Signal::ChipSelect, 0, "CS"}, {'B', 3, Signal::Sck, 6, "SCK"},
    {'B', 4, Signal::Miso, 6, "MISO"},      {'B', 5, Signal::Mosi, 6, "MOSI"},
    {'A', 9, Signal::ConsoleTx, 7, "TX"},   {'A', 6, Signal::VA, 0, "V_A"},
    {'A', 7, Signal::Code1, 0, "CODE1"},    {'A', 8, Signal::Code0, 0, "CODE0"},
    {'A', 11, Signal::Ch1_4, 0, "CH1_4"},   {'A', 12, Signal::Ch5_8, 0, "CH5_8"},
    {'I', 8, Signal::Key0, 0, "KEY0"},      {'C', 13, Signal::Key1, 0, "KEY1"},
};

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

}  // namespace sim::wiring
