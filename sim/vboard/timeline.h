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

// The pending events of a run, in the order they were given.
class EventSchedule {
 public:
  explicit EventSchedule(World& world) : world_(world) {}
  void add(const Event& event);
  // Earliest time event not yet fired, in cycles (kNever if none).
  std::uint64_t next_time() const;
  // Fire what is due; each returns how many fired.
  std::size_t fire_times(std::uint64_t now);
  std::size_t fire_frame(std::uint32_t beginning);  // frames up to this one
  std::size_t fire_console(const std::string& line);
  std::size_t fired() const { return fired_; }
  std::size_t pending() const;

 private:
  struct Pending {
    Event event;
    std::uint64_t at(const World& world) const;  // cycles, for time events
    std::shared_ptr<const Pattern> pattern;      // console events
    bool done = false;
  };
  void fire(Pending& p);
  World& world_;
  std::vector<Pending> events_;
  std::size_t fired_ = 0;
};

}  // namespace vboard
