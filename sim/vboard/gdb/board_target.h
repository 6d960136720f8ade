// The virtual board as a GDB target: registers, debugger access to memory
// (peripheral reads are side-effect-free peeks, writes go through the
// models), breakpoints and single steps exact at any instruction (core.h),
// monitor commands. Simulated time stands still while the board is halted,
// but in a run paced to the wall clock (realtime): there the wall time the
// board sits halted at the present passes on it, the core halted
// (Board::pass_halted), logged as an input at its point so that going back
// and forward again passes it the same. A reset it brings (a watchdog) is
// the stop the next resume reports, at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "board.h"
#include "gdb/board_replay.h"
#include "gdb/debug_target.h"
#include "gdb/history.h"
#include "session.h"
#include "timeline.h"

namespace vboard::gdb {

class BoardTarget final : public DebugTarget, private BoardReplay::Runner {
 public:
  // `world` takes `monitor set`; `end` is where the run ends (kNever: it
  // does not); `trace` is where `monitor trace on` writes.
  // `history_bytes`: the budget of the history (its snapshots and the log
  // of inputs together).
  static constexpr std::size_t kHistoryBytes = std::size_t{256} << 20;
  BoardTarget(Board& board, World& world, Cycles end, std::FILE* trace, bool realtime,
              std::size_t history_bytes = kHistoryBytes);
  // The scenario's timed events fire while the target runs forward (those
  // on frames and console lines fire from the board's own sinks).
  void set_schedule(EventSchedule* schedule) { schedule_ = schedule; }
  // The run as the tool runs it without a debugger (session.h): the
  // scenario's timed events, console expectations and their deadlines, the
  // firmware stopping for good, the signals the tool takes. Looked at
  // between stretches of a live run (a re-execution of the past has seen
  // all of it before), with the same stops as Session::run_until. Once the
  // run has ended every resume reports that end: kExited with the run's
  // exit status, or kTerminated after a signal (`signal_number` says which).
  void set_session(Session* session, const Session::Until& until);
  std::function<int()> signal_number = [] { return 2; };
  // Why the run ended, once it has.
  const std::optional<Session::Stop>& finished() const { return finished_; }

  std::uint64_t read_register(unsigned reg) override;
  void write_register(unsigned reg, std::uint64_t value) override;
  std::size_t read_memory(std::uint32_t address, std::uint8_t* out, std::size_t length) override;
  std::size_t write_memory(std::uint32_t address, const std::uint8_t* data,
                           std::size_t length) override;
  bool erase_flash(std::uint32_t address, std::uint64_t length) override;
  bool write_flash(std::uint32_t address, const std::uint8_t* data, std::size_t length) override;
  bool add_breakpoint(Breakpoint kind, std::uint32_t address) override;
  bool remove_breakpoint(Breakpoint kind, std::uint32_t address) override;
  bool add_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length) override;
  bool remove_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length) override;
  Stop resume(Resume how, const HaltCheck& halt) override;
  bool can_reverse() const override { return true; }
  std::string monitor(const std::string& command) override;

  const History& history() const { return history_; }
  // The wall clock halted time is measured on, in nanoseconds.
  std::function<std::int64_t()> wall_ns;
  const BoardReplay& replay() const { return replay_; }

 private:
  // A watchpoint hit, found at the block boundary after the access, moved
  // to right after the accessing instruction.
  // `floor`: no earlier than this position (where the run began); `last`:
  // the last access before the boundary (going back), else the first.
  Stop exact_watch(std::uint64_t floor, bool last, const Stop& late, const HaltCheck& halt);
  // BoardReplay::Runner
  Stop run(const HaltCheck& halt) override;
  void arm(bool stops) override;
  std::optional<Stop> breakpoint_here() const override;

  Stop resume_now(Resume how, const HaltCheck& halt);
  Stop ended() const;
  Stop finish(Session::Stop why);
  std::string describe(const Stop& stop) const;
  void write_register_now(unsigned reg, std::uint64_t value);
  std::size_t write_memory_now(std::uint32_t address, const std::uint8_t* data, std::size_t length);
  void erase_now(std::uint32_t from, std::uint32_t to);
  // A debugger input was logged: the history within its budget again.
  void logged() { history_.trim(replay_); }
  // Realtime: the wall time since the board halted, from a millisecond on
  // (`all`: any), passes on the board; a reset it brings is noted.
  void pass_halted_time(bool all);

  Board& board_;
  World& world_;
  // Where the last watchpoint stop stands, before its access: the run that
  // goes on from there makes that access without stopping for it again.
  std::optional<std::uint64_t> before_access_;
  EventSchedule* schedule_ = nullptr;
  Session* session_ = nullptr;
  std::optional<Session::Stop> finished_;
  Stop end_stop_;
  std::string why_ = "halted before the first instruction, waiting for the debugger";
  Cycles end_;
  std::FILE* trace_;
  bool realtime_;
  // Realtime: when the board halted (at the present), once a client came.
  std::optional<std::int64_t> halted_since_;
  std::optional<ResetCause> reset_while_halted_;
  Cycles slice_ = 800000;  // of a run between looks at the client
  std::map<std::uint32_t, Breakpoint> breakpoints_;
  bool armed_ = true;
  BoardReplay replay_;
  History history_;
};

}  // namespace vboard::gdb
