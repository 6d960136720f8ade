// Model of the carrier board that sits under the kolva module.
//
// Five routing inputs (driven by the MCU) and two keys (read by the MCU):
//   V_A    PA6   high = voltage position, low = current position
//   CH1_4  PA11  high selects the bank of channels 1..4
//   CH5_8  PA12  high selects the bank of channels 5..8
//   CODE1  PA7   bit 1 of the channel's position in its bank
//   CODE0  PA8   bit 0 of the channel's position in its bank
//   KEY0   PI8   low while pressed
//   KEY1   PC13  low while pressed
// A channel is routed when exactly one bank line is high; with both or
// neither high the analog switches are open and routing() says so. The
// switches need kSettleNs after the last line change before the routed
// signal is valid; the board only reports it, the owner supplies the time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>

#include "net.h"

namespace sim {

class CarrierBoard {
 public:
  static constexpr std::uint64_t kSettleNs = 50'000'000;  // 50 ms

  enum class Line : std::uint8_t { VA, CH1_4, CH5_8, CODE1, CODE0 };
  static constexpr int kLines = 5;
  enum class Position : std::uint8_t { Voltage, Current };

  struct Routing {
    int channel = 0;  // 1..8
    Position position = Position::Voltage;
    bool operator==(const Routing& o) const {
      return channel == o.channel && position == o.position;
    }
    bool operator!=(const Routing& o) const { return !(*this == o); }
  };

  // On the board's nets: follows the routing lines (a floating one reads
  // low, the carrier's pull-downs) at the time `now_ns` gives (none: 0),
  // and drives the keys' nets as they are read.
  void attach(const std::array<Net*, kLines>& lines, const std::array<Net*, 2>& keys,
              std::function<std::uint64_t()> now_ns);

  // Routing lines, driven by the MCU. now_ns is the owner's clock.
  void drive(Line line, bool level_high, std::uint64_t now_ns = 0);
  bool level(Line line) const { return lines_[static_cast<std::size_t>(line)]; }

  // The routing the lines select now, if any.
  std::optional<Routing> routing() const;
  // Time of the last line change that altered routing(), in the owner's clock.
  std::uint64_t routed_since_ns() const { return routed_since_ns_; }
  bool settled(std::uint64_t now_ns) const {
    return routing().has_value() && now_ns - routed_since_ns_ >= kSettleNs;
  }

  // Keys: levels as the MCU reads them (high = released).
  void press(int key, bool pressed);  // key 0 or 1
  bool key_level(int key) const { return !pressed_[key & 1]; }
  // A scripted key: called on every read with the read's ordinal (0, 1, ...)
  // per key; returns true while pressed. Replaces press() while set.
  std::function<bool(int key, unsigned read_index)> key_script;
  bool read_key(int key);  // level the MCU reads; counts reads for key_script
  // The level as last read (scripted) or as pressed, without counting a read.
  bool key_seen(int key) const {
    return key_script ? scripted_level_[key & 1] : !pressed_[key & 1];
  }
  // A key's net hears of each change of the key's level: by press(), or,
  // for a scripted key, at the read that first sees the new level.

  // Called after every routing change.
  std::function<void(std::optional<Routing>, std::uint64_t now_ns)> on_route;

  // Everything a run depends on, as plain values, for snapshots.
  auto save() const {
    return std::make_tuple(lines_, pressed_, reads_, scripted_level_, last_, routed_since_ns_);
  }
  template <class State>
  void restore(const State& state) {
    std::tie(lines_, pressed_, reads_, scripted_level_, last_, routed_since_ns_) = state;
  }

 private:
  std::array<bool, kLines> lines_{};  // all low at power-on
  std::array<bool, 2> pressed_{};
  std::array<unsigned, 2> reads_{};
  std::array<bool, 2> scripted_level_{true, true};
  void key_changed(int key);

  std::optional<Routing> last_;
  std::uint64_t routed_since_ns_ = 0;
  std::array<Net*, 2> key_nets_{};
};

}  // namespace sim
