#include "gdb/history.h"

#include <optional>
#include <utility>

namespace vboard::gdb {

namespace {

bool is_hit(const Stop& stop) {
  return stop.kind == Stop::Kind::kBreakpoint || stop.kind == Stop::Kind::kWatchpoint;
}

Stop history_begin() {
  Stop stop;
  stop.kind = Stop::Kind::kHistoryBegin;
  return stop;
}

}  // namespace

void History::take(Replayable& machine) {
  Entry entry{machine.position(), machine.clock(), machine.save()};
  bytes_ += entry.state->bytes();
  entries_.push_back(std::move(entry));
  evict(machine);
}

void History::evict(Replayable& machine) {
  bool dropped = false;
  while (bytes_ + machine.kept_bytes() > budget_ && entries_.size() > 1) {
    bytes_ -= entries_.front().state->bytes();
    entries_.pop_front();
    dropped = true;
  }
  if (dropped) machine.forget_before(*entries_.front().state);
}

void History::trim(Replayable& machine) {
  evict(machine);
  // The machine's share is kept to a quarter: beyond it (many large inputs
  // between two snapshots) the history begins again here.
  if (bytes_ + machine.kept_bytes() > budget_ || machine.kept_bytes() > budget_ / 4)
    restart(machine);
}

void History::note(Replayable& machine) {
  // After a reverse run the machine is in the past: the snapshots ahead of
  // it are still right (the run is deterministic), so nothing is taken
  // until it passes the newest.
  if (going_back_) return;
  if (entries_.empty() || (machine.position() > entries_.back().position &&
                           machine.clock() >= entries_.back().clock + interval_))
    take(machine);
}

void History::restart(Replayable& machine) {
  entries_.clear();
  bytes_ = 0;
  take(machine);
  machine.forget_before(*entries_.front().state);
}

void History::forget_after(std::uint64_t position) {
  while (entries_.size() > 1 && entries_.back().position > position) {
    bytes_ -= entries_.back().state->bytes();
    entries_.pop_back();
  }
}

std::uint64_t History::oldest_position() const {
  return entries_.empty() ? 0 : entries_.front().position;
}

const History::Entry* History::before(std::uint64_t position) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->position <= position) return &*it;
  return nullptr;
}

Stop History::go_to(Replayable& machine, std::uint64_t target, const DebugTarget::HaltCheck& halt) {
  const Entry* from = before(target);
  if (from == nullptr) {
    if (!entries_.empty()) machine.restore(*entries_.front().state);
    return history_begin();
  }
  machine.restore(*from->state);
  return machine.run_to(target, false, halt);
}

namespace {

// Set while the history replays the past.
class GoingBack {
 public:
  explicit GoingBack(bool& flag) : flag_(flag) { flag_ = true; }
  ~GoingBack() { flag_ = false; }
  GoingBack(const GoingBack&) = delete;
  GoingBack& operator=(const GoingBack&) = delete;

 private:
  bool& flag_;
};

}  // namespace

Stop History::reverse_step(Replayable& machine, const DebugTarget::HaltCheck& halt) {
  const GoingBack going_back(going_back_);
  const std::uint64_t now = machine.position();
  if (entries_.empty() || now <= oldest_position()) return history_begin();
  return go_to(machine, now - 1, halt);
}

Stop History::reverse_continue(Replayable& machine, const DebugTarget::HaltCheck& halt) {
  const GoingBack going_back(going_back_);
  std::uint64_t end = machine.position();
  // Each stretch [snapshot, end) is replayed, newest first; the last hit in
  // the newest stretch that has one is where the machine goes.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->position >= end) continue;
    machine.restore(*it->state);
    std::optional<std::pair<std::uint64_t, Stop>> last;
    for (;;) {
      const Stop stop = machine.run_to(end, true, halt);
      if (stop.kind == Stop::Kind::kStepped) break;
      if (!is_hit(stop)) return stop;
      const std::uint64_t at = machine.position();
      last.emplace(at, stop);
      const Stop past = machine.run_to(at + 1, false, halt);  // over the hit
      if (past.kind != Stop::Kind::kStepped) return past;
    }
    if (last) {
      machine.restore(*it->state);
      const Stop back = machine.run_to(last->first, false, halt);
      return back.kind == Stop::Kind::kStepped ? last->second : back;
    }
    end = it->position;
  }
  if (!entries_.empty()) machine.restore(*entries_.front().state);
  return history_begin();
}

}  // namespace vboard::gdb
