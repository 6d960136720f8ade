#include "gdb/board_replay.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

namespace vboard::gdb {

namespace {

// A point of the run: the whole machine there, or only its position (a
// point to run to from the snapshot before it).
class Point final : public Snapshot {
 public:
  explicit Point(std::uint64_t at) : at_(at) {}
  Point(std::uint64_t at, Board::Saved board, Scenario world, std::size_t cursor)
      : at_(at),
        whole_(std::make_unique<Whole>(Whole{std::move(board), std::move(world), cursor})) {}
  std::size_t bytes() const override {
    return sizeof *this + (whole_ == nullptr ? 0 : sizeof *whole_ + whole_->board.bytes());
  }
  std::uint64_t at() const { return at_; }

  struct Whole {
    Board::Saved board;
    Scenario world;
    std::size_t cursor;  // logged inputs applied
  };
  const Whole* whole() const { return whole_.get(); }

 private:
  std::uint64_t at_;
  std::unique_ptr<Whole> whole_;
};

Stop stepped() {
  return Stop{};
}

}  // namespace

BoardReplay::BoardReplay(Board& board, World& world, Runner& runner)
    : board_(board), world_(world), runner_(runner), power_on_(world.state()) {
  furthest_ = position();
  // Scenario settings and events change the world mid-run: inputs too.
  world_.applied = [this](const Action& action) {
    if (replaying_) return;
    record([this, action] { world_.apply(action); });
  };
}

BoardReplay::~BoardReplay() {
  world_.applied = nullptr;
}

std::unique_ptr<Snapshot> BoardReplay::save() const {
  return std::make_unique<Point>(position(), board_.save(), world_.state(), cursor_);
}

std::unique_ptr<Snapshot> BoardReplay::at(std::uint64_t position) const {
  return std::make_unique<Point>(position);
}

void BoardReplay::restore(const Snapshot& snapshot) {
  const auto& point = static_cast<const Point&>(snapshot);
  const Point* from = &point;
  if (from->whole() == nullptr && history_ != nullptr)
    from = static_cast<const Point*>(history_->snapshot_before(point.at()));
  // Points before the oldest snapshot are gone once inputs before it were
  // dropped: the oldest stands in for them.
  if ((from == nullptr || from->whole() == nullptr) && dropped_ != 0 && history_ != nullptr)
    from = static_cast<const Point*>(history_->oldest());
  if (from == nullptr || from->whole() == nullptr) {
    restore_from_reset(point.at());
    return;
  }
  // The scenario first: it sets the module's and the carrier's signals,
  // which the board's own state then puts back as they were.
  replaying_ = true;
  board_.mute_outputs(true);
  world_.restart(from->whole()->world);
  board_.restore(from->whole()->board);
  board_.mute_outputs(false);
  replaying_ = false;
  cursor_ = from->whole()->cursor;
  advance(point.at(), false, false, [] { return false; });
}

void BoardReplay::restore_from_reset(std::uint64_t position) {
  board_.reset();
  replaying_ = true;
  world_.restart(power_on_);
  replaying_ = false;
  cursor_ = dropped_;  // 0: nothing is dropped while the reset state is reachable
  advance(position, false, false, [] { return false; });
}

void BoardReplay::apply_inputs_here() {
  const std::uint64_t now = position();
  replaying_ = true;
  while (cursor_ < logged_end() && logged(cursor_).position <= now) logged(cursor_++).apply();
  replaying_ = false;
}

Stop BoardReplay::advance(std::uint64_t target, bool stops, bool start_counts,
                          const DebugTarget::HaltCheck& halt) {
  runner_.arm(stops);
  Stop result = stepped();
  for (bool first = true;; first = false) {
    apply_inputs_here();
    const std::uint64_t now = position();
    if (now >= target) break;
    if (stops && (start_counts || !first)) {
      if (const auto hit = runner_.breakpoint_here()) {
        result = *hit;
        break;
      }
    }
    // Legs: to the next logged input, and muted to the furthest point.
    std::uint64_t leg = target;
    if (cursor_ < logged_end()) leg = std::min(leg, logged(cursor_).position);
    const bool muted = now < furthest_;
    if (muted) leg = std::min(leg, furthest_);
    board_.mute_outputs(muted);
    board_.stop_at_instruction(leg);
    const Stop stop = runner_.run(halt);
    furthest_ = std::max(furthest_, position());
    // A watchpoint stops at the boundary after the accessing block, so one
    // that stops right at the target made its access before it: a hit.
    // (A stop the debugger reports stands before its access, see
    // BoardTarget::exact_watch, so the present is never such a boundary.)
    const bool leg_done = position() >= leg && (stop.kind == Stop::Kind::kStepped ||
                                                stop.kind == Stop::Kind::kBreakpoint);
    if (leg_done || stop.kind == Stop::Kind::kStepped) continue;
    result = stop;
    break;
  }
  board_.stop_at_instruction(Core::kNoLimit);
  board_.mute_outputs(false);
  if (!stops) runner_.arm(true);
  return result;
}

Stop BoardReplay::step(const DebugTarget::HaltCheck& halt) {
  apply_inputs_here();
  board_.mute_outputs(position() < furthest_);
  board_.step_next_run();
  Stop stop = runner_.run(halt);
  board_.mute_outputs(false);
  furthest_ = std::max(furthest_, position());
  apply_inputs_here();
  if (stop.kind == Stop::Kind::kBreakpoint) stop.kind = Stop::Kind::kStepped;
  return stop;
}

void BoardReplay::record(std::function<void()> apply, std::size_t bytes) {
  const std::uint64_t now = position();
  if (now < furthest_ || cursor_ < logged_end()) {
    // A new future from here: what was logged after this point, and the
    // outputs of that future, are gone.
    while (logged_end() > cursor_) {
      log_bytes_ -= log_.back().bytes;
      log_.pop_back();
    }
    furthest_ = now;
    if (history_ != nullptr) history_->forget_after(now);
  }
  bytes += sizeof(Input);
  log_.push_back({now, std::move(apply), bytes});
  log_bytes_ += bytes;
  cursor_ = logged_end();
}

void BoardReplay::input(std::function<void()> apply, std::size_t bytes) {
  replaying_ = true;  // a scenario setting given here is logged once, below
  apply();
  replaying_ = false;
  record(std::move(apply), bytes);
}

void BoardReplay::forget_before(const Snapshot& oldest) {
  const auto& point = static_cast<const Point&>(oldest);
  if (point.whole() == nullptr) return;
  board_.keep_records_from(point.whole()->board);
  const std::size_t keep_from = point.whole()->cursor;
  while (dropped_ < keep_from && !log_.empty()) {
    log_bytes_ -= log_.front().bytes;
    log_.pop_front();
    ++dropped_;
  }
}

void BoardReplay::reset_board() {
  board_.reset();
  power_on_ = world_.state();
  replaying_ = true;
  world_.restart(power_on_);
  replaying_ = false;
  std::deque<Input>().swap(log_);  // its memory too
  dropped_ = 0;
  log_bytes_ = 0;
  cursor_ = 0;
  furthest_ = 0;
}

}  // namespace vboard::gdb
