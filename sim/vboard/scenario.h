// What the world around the board does in a run: the module's channel
// signals, identifier and status flags, the keys, and the faults of the
// bus. Read from a small text file of "key = value" lines ('#' starts a
// comment) or from single "key=value" options; the keys:
//
//   chN.voltage = V      channel N (1..8) signal in volts
//   chN.current = MA     channel N signal in milliamperes
//   chN.count = C        raw 24-bit count for both units (decimal or 0x...)
//   id = X               module identifier (default 0x4B0A0102)
//   status = X           status flags raised at power-on (bits 0..6)
//   fault = none | absent | stall
//                        absent: no module, MISO stuck high (every byte 0xFF)
//                        stall: the bus stalls (from stall_at, default 0)
//   stall_at = S         simulated second at which the bus stalls
//   stall_frame = N      the bus stalls at the first byte of frame N (0-based)
//   key0 = pressed | released,  key1 = ...
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vboard {

class Board;

struct Scenario {
  std::array<std::optional<double>, 8> volts{};
  std::array<std::optional<double>, 8> milliamps{};
  std::array<std::optional<std::int32_t>, 8> counts{};
  std::optional<std::uint32_t> id;
  std::uint8_t status = 0;
  bool module_absent = false;
  std::optional<double> stall_at_seconds;
  std::optional<unsigned> stall_frame;
  std::array<bool, 2> keys_pressed{};

  // Returns an empty string on success, else what was wrong.
  std::string set(const std::string& key, const std::string& value);
  std::string set(const std::string& assignment);  // "key=value"
  std::string load(const std::string& path);
};

// Puts the scenario into the board's models; call after Board::reset().
void apply(const Scenario& scenario, Board& board);

}  // namespace vboard
