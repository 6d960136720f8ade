#include "timeline.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "board.h"

namespace vboard {

World::World(Board& board, const Scenario& scenario) : board_(board), state_(scenario) {
  state_.events.clear();
  vboard::apply(state_, board_);
}

void World::restart(const Scenario& scenario) {
  state_ = scenario;
  state_.events.clear();
  vboard::apply(state_, board_);
}

void World::restore_signals() {
  sim::KolvaModule& module = board_.module();
  module.set_identifier(state_.id.value_or(sim::KolvaModule::kDefaultId));
  for (int ch = 1; ch <= 8; ++ch) {
    const auto i = static_cast<std::size_t>(ch - 1);
    if (state_.counts[i]) module.set_count(ch, *state_.counts[i]);
    if (state_.volts[i]) module.set_voltage(ch, *state_.volts[i]);
    if (state_.milliamps[i]) module.set_current(ch, *state_.milliamps[i]);
  }
}

void World::apply(const Action& a) {
  using Kind = Action::Kind;
  sim::KolvaModule& module = board_.module();
  const bool was_absent = state_.module_absent;
  state_.apply(a);
  const auto plug_in = [&] {
    if (!was_absent) return;
    board_.set_module_absent(false);
    module.power_on();
    restore_signals();
    if (state_.status != 0) module.raise_status(state_.status);
  };
  const auto run_bus = [&] {
    board_.stall_bus_at(kNever);
    board_.stall_bus_at_frame(std::numeric_limits<unsigned>::max());
    board_.spi3().set_stalled(false);
  };
  switch (a.kind) {
    case Kind::Voltage:
      module.set_voltage(a.index, a.real);
      break;
    case Kind::Current:
      module.set_current(a.index, a.real);
      break;
    case Kind::Count:
      module.set_count(a.index, a.count);
      break;
    case Kind::Id:
      module.set_identifier(a.integer);
      break;
    case Kind::Status:
      module.raise_status(static_cast<std::uint8_t>(a.integer));
      break;
    case Kind::ModuleAbsent:
      board_.set_module_absent(true);
      break;
    case Kind::ModulePresent:
      plug_in();
      break;
    case Kind::ModuleReset:
      // As after a reset command: registers at their reset values, only the
      // channel data update flag; signals and identifier stay.
      module.power_on();
      restore_signals();
      break;
    case Kind::BusStalled:
    case Kind::FaultStall:
      board_.spi3().set_stalled(true);
      break;
    case Kind::BusRunning:
      run_bus();
      break;
    case Kind::StallAt:
      board_.stall_bus_at(board_.timebase().cycles_at(a.real));
      break;
    case Kind::StallFrame:
      board_.stall_bus_at_frame(a.integer);
      break;
    case Kind::Key:
      board_.carrier().press(a.index, a.flag);
      break;
    case Kind::Hse:
      board_.set_hse(a.integer);
      break;
    case Kind::FaultNone:
      plug_in();
      run_bus();
      break;
    case Kind::Uart:
      board_.send_console(a.bytes);
      break;
  }
  board_.publish_world_action(a);
  if (applied) applied(a);
}

void EventSchedule::add(const Event& event) {
  Pending p;
  p.event = event;
  if (event.trigger.kind == Trigger::Kind::Console) {
    // Checked as the event was parsed.
    std::string error;
    p.pattern = Pattern::compile(event.trigger.pattern, error);
    if (!p.pattern)
      throw std::invalid_argument("bad pattern /" + event.trigger.pattern + "/: " + error);
  }
  events_.push_back(std::move(p));
}

// The cycle of the event's moment at the rates HCLK has run at so far.
Cycles EventSchedule::Pending::at(const World& world) const {
  return world.board().timebase().cycles_at(event.trigger.seconds);
}

void EventSchedule::fire(Pending& p) {
  p.done = true;
  ++fired_;
  world_.apply(p.event.action);
}

Cycles EventSchedule::next_time() const {
  Cycles next = kNever;
  for (const Pending& p : events_)
    if (!p.done && p.event.trigger.kind == Trigger::Kind::Time) next = std::min(next, p.at(world_));
  return next;
}

std::size_t EventSchedule::fire_times(Cycles now) {
  std::size_t n = 0;
  for (Pending& p : events_) {
    if (p.done || p.event.trigger.kind != Trigger::Kind::Time || p.at(world_) > now) continue;
    fire(p);
    ++n;
  }
  return n;
}

std::size_t EventSchedule::fire_frame(std::uint32_t beginning) {
  std::size_t n = 0;
  for (Pending& p : events_) {
    if (p.done || p.event.trigger.kind != Trigger::Kind::Frame || p.event.trigger.frame > beginning)
      continue;
    fire(p);
    ++n;
  }
  return n;
}

std::size_t EventSchedule::fire_console(const std::string& line) {
  std::size_t n = 0;
  for (Pending& p : events_) {
    if (p.done || p.event.trigger.kind != Trigger::Kind::Console || !p.pattern->search(line))
      continue;
    fire(p);
    ++n;
  }
  return n;
}

std::size_t EventSchedule::pending() const {
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [](const Pending& p) { return !p.done; }));
}

}  // namespace vboard
