// Running backwards on a deterministic machine: snapshots of the whole
// machine at intervals of simulated time, and re-execution from the
// snapshot before a point to an exact instruction count. A reverse step is
// "go to the instruction before"; a reverse continue replays the stretches
// between snapshots, newest first, and goes to the last breakpoint or
// watchpoint hit before the present.
//
// Memory is bounded: the snapshots, and what the machine keeps besides
// them for its history, stay within the budget together; the oldest give
// way, and the history then begins at the oldest one kept.
#pragma once

#include "gdb/debug_target.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace vboard::gdb {

// The whole machine at one point, owned by the machine's own code.
class Snapshot {
 public:
  virtual ~Snapshot() = default;
  virtual std::size_t bytes() const = 0;
};

// What a machine offers to be run backwards.
class Replayable {
 public:
  virtual ~Replayable() = default;
  // Instructions retired since reset: the machine's position.
  virtual std::uint64_t position() const = 0;
  // Simulated time, in any unit; snapshot intervals are counted in it.
  virtual std::uint64_t clock() const = 0;
  virtual std::unique_ptr<Snapshot> save() const = 0;
  virtual void restore(const Snapshot& snapshot) = 0;
  // Runs forward until position() is `target` (the instruction there not
  // run) or, with `stops`, until the instruction about to run at the
  // current position hits a breakpoint or watchpoint: the start counts too.
  // Returns kStepped at the target, the hit otherwise; kHalted when `halt`
  // said so, kExited or kSignal when the run cannot go on.
  virtual Stop run_to(std::uint64_t target, bool stops, const DebugTarget::HaltCheck& halt) = 0;
  // Memory the machine keeps for its history besides the snapshots (a log
  // of inputs, say): counted in the budget.
  virtual std::size_t kept_bytes() const { return 0; }
  // The history now begins at `oldest`: what the machine keeps for points
  // before it can go.
  virtual void forget_before(const Snapshot& /*oldest*/) {}
};

class History {
 public:
  History(std::size_t byte_budget, std::uint64_t interval)
      : budget_(byte_budget), interval_(interval) {}

  // Called by the machine whenever it stands between instructions while
  // running forward: takes a snapshot when an interval has passed since
  // the newest one.
  void note(Replayable& machine);
  // The past no longer leads to the present (reset, a debugger write):
  // forget it and begin again here.
  void restart(Replayable& machine);
  // Within the budget again after the machine kept more (an input logged):
  // the oldest snapshots give way; should the newest alone not fit, or the
  // machine's own share pass a quarter of the budget, the history begins
  // again here, where the machine stands between instructions.
  void trim(Replayable& machine);

  Stop reverse_step(Replayable& machine, const DebugTarget::HaltCheck& halt);
  Stop reverse_continue(Replayable& machine, const DebugTarget::HaltCheck& halt);

  // The run went another way from `position` on (an input given in the
  // past): the snapshots after it are of a future that is gone.
  void forget_after(std::uint64_t position);
  // The newest snapshot at or before `position`; null if none.
  const Snapshot* snapshot_before(std::uint64_t position) const {
    const Entry* entry = before(position);
    return entry == nullptr ? nullptr : entry->state.get();
  }

  std::size_t snapshots() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }
  std::uint64_t oldest_position() const;
  const Snapshot* oldest() const {
    return entries_.empty() ? nullptr : entries_.front().state.get();
  }

 private:
  struct Entry {
    std::uint64_t position;
    std::uint64_t clock;
    std::unique_ptr<Snapshot> state;
  };
  void take(Replayable& machine);
  void evict(Replayable& machine);
  // The newest snapshot at or before `position`; null if none.
  const Entry* before(std::uint64_t position) const;
  Stop go_to(Replayable& machine, std::uint64_t target, const DebugTarget::HaltCheck& halt);

  std::size_t budget_;
  std::uint64_t interval_;
  std::deque<Entry> entries_;  // by position, oldest first
  std::size_t bytes_ = 0;
  bool going_back_ = false;  // replaying the past: nothing is taken
};

}  // namespace vboard::gdb
