#include "timeline.h"

#include <algorithm>
#include <iterator>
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
    board_.module().set_present(true);
    module.power_on();
    restore_signals();
    if (state_.status != 0) module.raise_status(state_.status);
  };
  const auto run_bus = [&] {
    board_.spi3().bus().stall_at(kNever);
    board_.spi3().bus().stall_at_frame(std::numeric_limits<unsigned>::max());
    board_.spi3().bus().set_stalled(false);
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
      board_.module().set_present(false);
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
      board_.spi3().bus().set_stalled(true);
      break;
    case Kind::BusRunning:
      run_bus();
      break;
    case Kind::StallAt:
      board_.spi3().bus().stall_at(board_.timebase().cycles_at(a.real));
      break;
    case Kind::StallFrame:
      board_.spi3().bus().stall_at_frame(a.integer);
      break;
    case Kind::Key:
      board_.set_key(a.index, a.flag);
      break;
    case Kind::Hse:
      board_.set_hse(a.integer);
      break;
    case Kind::Reset:
      board_.request_reset(ResetCause::Pin);
      break;
    case Kind::FaultNone:
      plug_in();
      run_bus();
      break;
    case Kind::Uart:
      board_.send_console(a.bytes);
      break;
    case Kind::MisoXor:
    case Kind::MisoByte:
      board_.spi3().bus().corrupt_miso(static_cast<unsigned>(a.index),
                                       static_cast<std::uint8_t>(a.integer),
                                       a.kind == Kind::MisoByte);
      break;
    case Kind::PinLevel:
      board_.set_pin_level(static_cast<char>('A' + a.index / 16), a.index % 16, a.flag);
      break;
    case Kind::AnalogInput:
      board_.analog().inputs[static_cast<std::size_t>(a.index)] = a.real;
      break;
    case Kind::Vref:
      board_.analog().vref = a.real;
      break;
    case Kind::Vbat:
      board_.analog().vbat = a.real;
      break;
    case Kind::Temperature:
      board_.analog().celsius = a.real;
      break;
  }
  board_.publish_world_action(a);
  if (applied) applied(a);
}

namespace {

bool earlier(const ActionQueue::Item& a, const ActionQueue::Item& b) {
  return a.when != b.when ? a.when < b.when : a.order < b.order;
}
// std::push_heap keeps the greatest on top: the latest is the greatest.
bool later(const ActionQueue::Item& a, const ActionQueue::Item& b) {
  return earlier(b, a);
}

}  // namespace

void ActionQueue::add(double when, Action action) {
  late_.push_back({when, order_++, std::move(action)});
  std::push_heap(late_.begin(), late_.end(), later);
  if (late_.size() * 4 > sorted_.size() - next_) fold();
}

void ActionQueue::fold() {
  sorted_.erase(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(next_));
  next_ = 0;
  std::sort_heap(late_.begin(), late_.end(), later);  // ascending by `later`: latest first
  const auto middle = static_cast<std::ptrdiff_t>(sorted_.size());
  sorted_.insert(sorted_.end(), std::make_move_iterator(late_.rbegin()),
                 std::make_move_iterator(late_.rend()));
  late_.clear();
  std::inplace_merge(sorted_.begin(), sorted_.begin() + middle, sorted_.end(), earlier);
}

double ActionQueue::next() const {
  if (next_ == sorted_.size()) return late_.front().when;
  return late_.empty() ? sorted_[next_].when : std::min(sorted_[next_].when, late_.front().when);
}

Action ActionQueue::take() {
  const bool from_late =
      next_ == sorted_.size() || (!late_.empty() && earlier(late_.front(), sorted_[next_]));
  if (from_late) {
    std::pop_heap(late_.begin(), late_.end(), later);
    Action a = std::move(late_.back().action);
    late_.pop_back();
    return a;
  }
  Action a = std::move(sorted_[next_].action);
  sorted_[next_].action = Action{};
  if (++next_ == sorted_.size()) {
    sorted_.clear();
    next_ = 0;
  }
  return a;
}

void EventSchedule::add(const Event& event) {
  switch (event.trigger.kind) {
    case Trigger::Kind::Time:
      times_.add(event.trigger.seconds, event.action);
      break;
    case Trigger::Kind::Frame:
      frames_.add(event.trigger.frame, event.action);
      break;
    case Trigger::Kind::Console: {
      // Checked as the event was parsed.
      std::string error;
      auto pattern = Pattern::compile(event.trigger.pattern, error);
      if (!pattern)
        throw std::invalid_argument("bad pattern /" + event.trigger.pattern + "/: " + error);
      console_.push_back({std::move(pattern), event.action});
      break;
    }
  }
}

// A time event's cycle: its moment at the rates HCLK has run at so far
// (the order of moments is the order of cycles, whatever the rates).
Cycles EventSchedule::next_time() const {
  return times_.empty() ? kNever : world_.board().timebase().cycles_at(times_.next());
}

std::size_t EventSchedule::fire_times(Cycles now) {
  std::size_t n = 0;
  for (; !times_.empty() && next_time() <= now; ++n) {
    ++fired_;
    world_.apply(times_.take());
  }
  return n;
}

std::size_t EventSchedule::fire_frame(std::uint32_t beginning) {
  std::size_t n = 0;
  for (; !frames_.empty() && frames_.next() <= beginning; ++n) {
    ++fired_;
    world_.apply(frames_.take());
  }
  return n;
}

std::size_t EventSchedule::fire_console(const std::string& line) {
  std::size_t n = 0, kept = 0;
  for (std::size_t i = 0; i < console_.size(); ++i) {
    if (console_[i].pattern->search(line)) {
      ++fired_;
      ++n;
      world_.apply(console_[i].action);
    } else {
      if (kept != i) console_[kept] = std::move(console_[i]);
      ++kept;
    }
  }
  console_.resize(kept);
  return n;
}

}  // namespace vboard
