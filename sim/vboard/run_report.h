// A run as one self-contained HTML page: a timeline with the console lines
// at their times, the module's bus frames decoded, chip-select, the routing
// lines and the keys as lanes, the exceptions other than the tick, the
// outside world's events (faults injected) and board errors, then the
// summary. Scripts and styles are inline: the file opens from disk with no
// server and no network.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "events.h"
#include "scenario.h"
#include "timebase.h"

namespace vboard {

class RunReport final : public Observer {
 public:
  // Items kept per lane; a longer run keeps its first ones and says how many
  // it left out, so the page stays light whatever the run's length.
  static constexpr std::size_t kLaneLimit = 100000;

  // `time`: the board's, for the seconds of its cycles as the clocks change.
  RunReport(const Timebase& time, std::function<std::string(int)> exception_name)
      : time_(time), exception_name_(std::move(exception_name)) {}

  void console_byte(std::uint8_t byte, Cycles when) override;
  void net_change(const NetEvent& event) override;
  void pin_change(const PinEvent& event) override;
  void frame_end(const BusFrame& frame) override;
  void exception_entry(const ExceptionEntry& entry) override;
  void board_error(const BoardError& error) override;
  void world_action(const Action& action, Cycles when) override;

  struct Ending {
    Cycles end = 0;
    std::string title;     // the image's file name
    std::string summary;   // the board's summary text
    std::string status;    // "completed", "firmware stopped for good", ...
    std::string coverage;  // the coverage figure, if coverage was on
  };
  // The page; "" if written, else why not.
  std::string write(const std::string& path, const Ending& ending) const;
  std::string html(const Ending& ending) const;

 private:
  struct Line {
    Cycles start, end;
    std::string text;
  };
  struct Frame {
    Cycles select, deselect;
    bool read, stalled;
    std::uint8_t address;
    std::vector<std::uint8_t> data;
  };
  struct Level {
    Cycles when;
    int lane;   // index into the lanes of levels
    int level;  // 0, 1, or -1: released (not driven)
  };
  struct Mark {
    Cycles when;
    std::string text;
  };
  template <class T>
  bool keep(std::vector<T>& lane, std::size_t& dropped) const;

  void json_time(std::string& out, Cycles when) const;

  const Timebase& time_;
  std::function<std::string(int)> exception_name_;
  std::string partial_;
  Cycles line_start_ = 0;
  std::vector<Line> lines_;
  std::vector<Frame> frames_;
  std::vector<Level> levels_;
  std::vector<Mark> exceptions_, world_, errors_;
  std::size_t dropped_lines_ = 0, dropped_frames_ = 0, dropped_levels_ = 0, dropped_exceptions_ = 0,
              dropped_world_ = 0, dropped_errors_ = 0;
  std::uint64_t ticks_ = 0;
};

}  // namespace vboard
