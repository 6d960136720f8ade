// Settings applied to a running board, and the events of a scenario that
// fire during the run: at a simulated time, as a frame begins, or on a
// console line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pattern.h"
#include "scenario.h"

namespace vboard {

// The world around a running board: applies settings to its models at the
// moment they are given, and remembers the signals and identifier so that a
// module that powers on again (plugged back, reset) keeps them.
class World {
 public:
  // Puts the scenario's power-on state into the board (after Board::reset()).
  World(Board& board, const Scenario& scenario);
  void apply(const Action& action);
  const Scenario& state() const { return state_; }
  // For snapshots: the world's state as it stands (a copy put back whole).
  void restore_state(const Scenario& state) { state_ = state; }
  // After Board::reset(): the power-on state of `scenario` again, as the
  // constructor puts it (re-execution from reset, gdb/board_replay.h).
  void restart(const Scenario& scenario);
  const Board& board() const { return board_; }
  // Told of every action applied, after it took effect: an outside input
  // that re-execution must apply again at the same point.
  std::function<void(const Action&)> applied;

 private:
  void restore_signals();
  Board& board_;
  Scenario state_;
};

// Actions waiting for a moment (a time in seconds, or a frame number), taken
// by their moment and then the order given. Most arrive before the run, in
// any order: they are sorted once and taken in one pass. Those added later
// wait in a heap beside them, folded into the sorted ones once the heap
// holds a quarter as many, so that N of them cost N log N in all.
class ActionQueue {
 public:
  void add(double when, Action action);
  bool empty() const { return next_ == sorted_.size() && late_.empty(); }
  std::size_t size() const { return sorted_.size() - next_ + late_.size(); }
  // The earliest moment waiting; call only when not empty.
  double next() const;
  // The earliest action; call only when not empty.
  Action take();

  struct Item {
    double when;
    std::uint64_t order;
    Action action;
  };

 private:
  void fold();
  std::vector<Item> sorted_;  // from next_ on: waiting, in order
  std::size_t next_ = 0;
  std::vector<Item> late_;  // a heap, the earliest on top
  std::uint64_t order_ = 0;
};

// The pending events of a run. Time and frame events wait in ActionQueues;
// console events are searched in each line, in the order given, until they
// fire.
class EventSchedule {
 public:
  explicit EventSchedule(World& world) : world_(world) {}
  void add(const Event& event);
  // Earliest time event not yet fired, in cycles (kNever if none).
  std::uint64_t next_time() const;
  // Fire what is due, by moment and then in the order given; each returns
  // how many fired.
  std::size_t fire_times(std::uint64_t now);
  std::size_t fire_frame(std::uint32_t beginning);  // frames up to this one
  std::size_t fire_console(const std::string& line);
  std::size_t fired() const { return fired_; }
  std::size_t pending() const { return times_.size() + frames_.size() + console_.size(); }

 private:
  struct OnConsole {
    std::shared_ptr<const Pattern> pattern;
    Action action;
  };

 public:
  // For snapshots: the events still waiting, and how many fired.
  struct Saved {
    ActionQueue times, frames;
    std::vector<OnConsole> console;
    std::size_t fired = 0;
  };
  Saved save() const { return {times_, frames_, console_, fired_}; }
  void restore(const Saved& saved) {
    times_ = saved.times;
    frames_ = saved.frames;
    console_ = saved.console;
    fired_ = saved.fired;
  }

 private:
  World& world_;
  ActionQueue times_, frames_;
  std::vector<OnConsole> console_;  // waiting, in the order given
  std::size_t fired_ = 0;
};

}  // namespace vboard
