// A run of the board as a test drives it: the scenario's power-on state and
// events, console lines as they complete, console expectations, and the
// end of the run told apart (completed, board error, firmware stopped for
// good, expectation not met). Used by the command-line tool and the Python
// module.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "expectations.h"
#include "scenario.h"
#include "timeline.h"

namespace vboard {

struct ConsoleLine {
  std::string text;  // without '\r' and the '\n'
  Cycles when = 0;   // the '\n' left USART1
};

// Exit status of a run, as the tool returns it.
enum class RunStatus : int {
  Completed = 0,
  BoardError = 1,
  BadInput = 2,
  FirmwareStopped = 3,
  ExpectationNotMet = 4,
};

class Session {
 public:
  Session(ElfImage image, const Scenario& scenario, BoardOptions options = {});
  // On a board made before (at power-on, as a new one, or put back to that
  // state): it goes on with the translations of the code it already ran.
  Session(std::unique_ptr<Board> board, const Scenario& scenario, BoardOptions options);
  // Hands the board back when the session is done with it; the session is
  // of no further use.
  std::unique_ptr<Board> release_board();

  Board& board() { return *board_; }
  const Board& board() const { return *board_; }
  World& world() { return *world_; }
  EventSchedule& schedule() { return schedule_; }
  Expectations& expectations() { return expectations_; }
  const Expectations& expectations() const { return expectations_; }

  // A setting applied now; returns what was wrong, or "".
  std::string set(const std::string& key, const std::string& value);
  // An event line of the scenario grammar ("at 2 s: key0 = pressed"), or "".
  std::string add_event(const std::string& line);
  void add_event(const Event& event) { schedule_.add(event); }

  // Each console byte after the session saw it; returns false if it could
  // not be written, which stops the run (Stop::OutputFailed).
  std::function<bool(std::uint8_t)> console_out;
  // Polled between slices: true stops the run (Stop::Interrupted), as
  // Board::interrupt() does at the next block boundary.
  std::function<bool()> interrupted;
  // Longest stretch the board runs between two looks at the session's
  // conditions (the tool's --slice). Results do not depend on it.
  Cycles slice = cycles_from_seconds(0.05);

  enum class Stop : std::uint8_t {
    TimeReached,
    Line,             // a console line completed (Until::each_line)
    FrameDone,        // Until::frame_done has ended (chip-select high)
    FirmwareStopped,  // spins for good: Error_Handler, a handler, main returned, asleep, lockup
    BoardEnded,       // reset request, emulator error, unmodelled unit
    ExpectationFailed,
    ExpectationsMet,  // the last expectation was met (Until::expectations_met)
    OutputFailed,
    Interrupted,
    ConsoleByte,  // a console byte left USART1 (Until::each_byte)
    PinLevel,     // the pin waited for is at its level (Until::pin)
  };
  struct PinWait {
    char port = 'A';
    int pin = 0;
    bool level = false;  // as the outside world sees it (pin_level)
  };
  struct Until {
    bool each_line = false;
    bool each_byte = false;
    std::optional<std::uint32_t> frame_done;
    std::optional<PinWait> pin;
    bool expectations_met = false;
    bool firmware_end = true;
  };
  Stop run_until(Cycles limit, const Until& until);
  Stop run_until(Cycles limit) { return run_until(limit, Until{}); }

  // The same run in pieces, for a driver that runs the board itself (the
  // GDB target): begin() once, then before each stretch look(), which
  // fires the events due and tells why the run ends here, if it does;
  // a stretch goes no further than next_look(); one that the board ended
  // itself is told to board_ended(). run_until is made of these.
  void begin(const Until& until);
  std::optional<Stop> look(Cycles limit);
  Cycles next_look(Cycles limit) const;
  Stop board_ended();
  // The whole session at a point between runs: the board (Board::Saved),
  // the console lines, the world's state and the events with what has fired.
  // The expectations are not part of it. Restores onto this session, or onto
  // a fork of it (fork()), whose records reach as far. With a window
  // (history), a snapshot from before the first record kept restores the
  // run exactly; its records are then empty, counted on from that point.
  struct Saved {
    Board::Saved board;
    std::uint64_t lines = 0;  // counted from the start of the run
    std::string partial;
    std::vector<Cycles> partial_times;
    Scenario world;
    EventSchedule::Saved schedule;
    bool cs_high = true, asleep_for_good = false;
    Cycles next_check = 0;
    std::optional<std::uint32_t> spin_pc;
    std::uint64_t spin_console = 0;
  };
  Saved save() const;
  void restore(const Saved& saved, bool other_board = false);
  // A second session on a board of its own, of the same image and options,
  // standing where `saved` was taken (a snapshot of this session).
  std::unique_ptr<Session> fork(const Saved& saved) const;

  // The console lines: all of them, or the last ones of a window (history).
  const std::vector<ConsoleLine>& lines() const { return lines_; }
  std::uint64_t lines_dropped() const { return lines_dropped_; }
  std::uint64_t line_count() const { return lines_dropped_ + lines_.size(); }
  const std::string& partial_line() const { return partial_; }
  // A long run keeps its memory flat: with a window, each look that lets
  // the run go on (run_until's, or a debug target's) keeps the last
  // `history` console lines, console bytes, pin changes and frames (at
  // least; the board's records, Board::trim_records, with those a debugger's
  // snapshots need) and counts those it drops. 0 keeps them all.
  std::size_t history = 0;
  // A console line is kept (for lines, expectations and events) to this
  // length; the rest of a longer one is counted, not kept.
  static constexpr std::size_t kMaxLine = std::size_t{1} << 20;
  bool output_failed() const { return output_failed_; }

  // Level on a pin as the outside world sees it: the MCU's drive, else the
  // board's source (keys, the module's chip-select pull-up), else the pull.
  bool pin_level(char port, int pin) const;

  // How the run stands, for the exit status and reports.
  RunStatus status() const;
  // The firmware stopping for good is the outcome expected (--expect-stop):
  // then it is no failure, and a run that ends without it has not met its
  // expectations.
  void set_stop_expected(bool expected) { stop_expected_ = expected; }
  bool stop_expected() const { return stop_expected_; }
  // How the firmware stopped for good (Error_Handler, a handler, main
  // returned, asleep), or "" while it has not.
  std::string firmware_end() const;
  // Why the run failed, other than an expectation ("" if it did not).
  std::string run_failure() const;
  // The expectation waited for failed at its deadline or at the run's end.
  void close_expectations(const std::string& why);

 private:
  void on_console(std::uint8_t byte);
  void expectations_met(std::size_t met);
  void search_growing_line();
  void on_pin(const PinEvent& e);
  bool firmware_spins();

  Scenario scenario_;  // as the session began, for a fork
  BoardOptions options_;
  std::unique_ptr<Board> board_;
  std::unique_ptr<World> world_;
  EventSchedule schedule_;
  Expectations expectations_;
  Until until_;
  std::optional<Stop> pending_stop_;
  void trim_records();
  std::vector<ConsoleLine> lines_;
  std::uint64_t lines_dropped_ = 0;
  std::string partial_;
  std::vector<Cycles> partial_times_;  // when each byte of partial_ left USART1
  bool output_failed_ = false;
  bool cs_high_ = true;
  bool asleep_for_good_ = false;
  bool stop_expected_ = false;
  Cycles next_check_ = 0;
  std::optional<std::uint32_t> spin_pc_;
  std::uint64_t spin_console_ = 0;
};

const char* to_string(Session::Stop stop);

}  // namespace vboard
