// Observers of the board: the record of a run (console, pin changes), the
// text trace and the waveform. They watch published events only.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "board_wiring.h"
#include "carrier_board.h"
#include "events.h"
#include "timebase.h"
#include "vcd_writer.h"

namespace vboard {

// What the run showed: console bytes and every change of a driven pin.
class Recorder final : public Observer {
 public:
  void console_byte(std::uint8_t byte, Cycles when) override;
  void pin_change(const PinEvent& event) override;
  void clear();
  // Keeps the last `console_keep` console bytes and `pins_keep` pin
  // changes (at least); the ones before are dropped in batches, counted.
  void trim(std::size_t console_keep, std::size_t pins_keep);
  // Back to `console` console bytes and `pins` pin changes, counted from
  // the start of the run. Cut back to a point before the first one kept,
  // nothing is kept, and the counts go on from that point.
  void cut_back(std::uint64_t console_to, std::uint64_t pins_to);
  std::uint64_t console_count() const { return console_dropped + console_bytes.size(); }
  std::uint64_t pin_count() const { return pins_dropped + pin_events.size(); }

  std::string console;
  std::vector<ConsoleByte> console_bytes;  // console_bytes[i] is console[i]
  std::vector<PinEvent> pin_events;
  std::uint64_t console_dropped = 0, pins_dropped = 0;
  std::function<void(std::uint8_t)> console_sink;
  std::function<void(const PinEvent&)> pin_sink;
};

// Pin changes and bus frames (address, read or write, bytes, chip-select
// timing) as text lines with their simulated time, in time order: a frame's
// line is written when chip-select rises and carries that time; it names
// the time chip-select fell. A failed write is reported once.
class TraceWriter final : public Observer {
 public:
  TraceWriter(std::FILE* out, const Timebase& time, std::function<void(std::string)> report)
      : out_(out), time_(time), report_(std::move(report)) {}
  void pin_change(const PinEvent& event) override;
  void frame_end(const BusFrame& frame) override;
  void system_reset(const ResetEvent& event) override;
  void run_end(Cycles now) override;

 private:
  void check(int written);
  std::FILE* out_;
  const Timebase& time_;
  std::function<void(std::string)> report_;
  bool failed_ = false;
};

// The wires as a logic analyzer on the board would see them: the nets of
// chip-select, the keys and the carrier's routing lines (a floating one
// low, as the carrier reads it), the bus lines bit by bit from the bus's
// bytes, USART1 TX bit by bit. Channels are named pin_wire (PB3_SCK,
// PA9_TX, ...).
class WaveformWriter final : public Observer {
 public:
  // Output delay of a driver behind the clock edge that launches its bit
  // (at most a quarter bit): 60 ns keeps a data change and its edge a
  // sample apart at a 20 MHz import, and a sample short of the capture edge
  // of a 4 MHz clock.
  static constexpr std::uint64_t kDataLagNs = 60;

  WaveformWriter(VcdWriter& vcd, const Timebase& time, const sim::wiring::Nets& nets);
  void net_change(const NetEvent& event) override;
  void spi_byte(const Spi::Byte& byte, bool done) override;
  void console_character(const Usart::Character& character) override;

 private:
  std::uint64_t ns(Cycles c) const { return time_.ns(c); }
  static bool level(const sim::Net& net) { return net.level().value_or(false); }
  VcdWriter& vcd_;
  const Timebase& time_;
  const sim::wiring::Nets& nets_;
  // The channel of each net shown (-1: none) and the level it shows.
  std::array<int, sim::wiring::kSignals> channels_;
  std::array<bool, sim::wiring::kSignals> levels_{};
  int sck_ = -1, mosi_ = -1, miso_ = -1, tx_ = -1;
  std::uint64_t cs_fell_ns_ = 0;
  bool first_byte_of_frame_ = false;
  bool sck_level_ = false;
  std::uint64_t last_sck_edge_ns_ = ~std::uint64_t{0};
};

}  // namespace vboard
