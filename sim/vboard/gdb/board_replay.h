// The board run backwards by re-execution: the board is deterministic, so
// the state at any instruction count is the state at a snapshot before it
// run forward to it, with the outside inputs given since (debugger writes
// to memory and registers, scenario settings and events) applied again
// where they came.
//
// A snapshot is the whole board (Board::Saved: core and memories, every
// model, the module and the carrier board, the records' lengths, the run's
// state), the scenario's state and how many logged inputs were applied.
// The history takes them at intervals of simulated time; a point between
// two is the newest snapshot before it run forward. Without one, the board
// is rebuilt from reset and run to it.
//
// Nothing leaves the board twice. The furthest point ever reached is kept;
// before it the board runs muted (console and pin sinks, error sink, trace,
// waveform), so each of them sees every event once, in order, while the
// board's own records are rebuilt exactly.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "board.h"
#include "gdb/history.h"
#include "timeline.h"

namespace vboard::gdb {

class BoardReplay final : public Replayable {
 public:
  // What runs the board between stops: the debug target.
  class Runner {
   public:
    virtual ~Runner() = default;
    // Runs until the board's instruction limit, a breakpoint or watchpoint
    // (when armed), a halt or the end; a stop at the limit is kStepped.
    virtual Stop run(const DebugTarget::HaltCheck& halt) = 0;
    // Breakpoints and watchpoints on (a debugger's run) or off.
    virtual void arm(bool stops) = 0;
    // The breakpoint at the PC, if any.
    virtual std::optional<Stop> breakpoint_here() const = 0;
  };

  // `board` stands where the history begins: at reset, or at a point a
  // run from reset with no input reached. `world` holds the scenario.
  BoardReplay(Board& board, World& world, Runner& runner);
  ~BoardReplay() override;

  std::uint64_t position() const override { return board_.retired(); }
  std::uint64_t clock() const override { return board_.cycles(); }
  std::unique_ptr<Snapshot> save() const override;
  // The point at `position` (reached since the history began), to restore.
  std::unique_ptr<Snapshot> at(std::uint64_t position) const;
  void restore(const Snapshot& snapshot) override;
  Stop run_to(std::uint64_t target, bool stops, const DebugTarget::HaltCheck& halt) override {
    return advance(target, stops, true, halt);
  }

  // Forward, as the debugger runs: logged inputs applied where they came,
  // muted up to the furthest point. `start_counts`: a breakpoint at the PC
  // where the run starts is a hit.
  static constexpr std::uint64_t kNoTarget = Core::kNoLimit;
  Stop advance(std::uint64_t target, bool stops, bool start_counts,
               const DebugTarget::HaltCheck& halt);
  // One instruction forward (a debugger's step).
  Stop step(const DebugTarget::HaltCheck& halt);

  // An outside input given now: applied, and logged to be applied again
  // here on re-execution. Given in the past, it begins a new future: the
  // inputs logged after this point are dropped. `bytes`: what it holds
  // beyond its entry (a memory write's data), counted in the history's
  // budget; inputs before the oldest snapshot go with it.
  void input(std::function<void()> apply, std::size_t bytes = 0);
  // An input already applied now: logged only.
  void record(std::function<void()> apply, std::size_t bytes = 0);
  // The board was reset by the debugger: a history that begins here.
  void reset_board();

  // The history this board is run backwards in: points between its
  // snapshots start from them, and an input given in the past drops the
  // snapshots of the future it replaces.
  void set_history(History* history) { history_ = history; }

  // Inputs kept in the log, and their memory.
  std::size_t inputs() const { return log_.size(); }
  std::size_t kept_bytes() const override { return log_bytes_; }
  void forget_before(const Snapshot& oldest) override;
  std::uint64_t furthest() const { return furthest_; }

 private:
  struct Input {
    std::uint64_t position;
    std::function<void()> apply;
    std::size_t bytes;  // with the entry's own
  };
  // Inputs are numbered from the first ever logged: `dropped_` of them have
  // gone (before the oldest snapshot); the log holds the rest, in order.
  const Input& logged(std::size_t number) const { return log_[number - dropped_]; }
  std::size_t logged_end() const { return dropped_ + log_.size(); }
  void apply_inputs_here();
  void restore_from_reset(std::uint64_t position);

  Board& board_;
  World& world_;
  Runner& runner_;
  Scenario power_on_;      // the scenario's state at reset
  std::deque<Input> log_;  // by position
  std::size_t dropped_ = 0;
  std::size_t log_bytes_ = 0;
  std::size_t cursor_ = 0;  // the number of the next input to apply in this pass
  std::uint64_t furthest_ = 0;
  bool replaying_ = false;  // applying logged inputs: not logged again
  History* history_ = nullptr;
};

}  // namespace vboard::gdb
