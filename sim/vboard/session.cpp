#include "session.h"

#include <algorithm>
#include <stdexcept>

#include "board_wiring.h"

namespace vboard {
namespace {

// How often the run looks whether the firmware has stopped for good: the
// core must be found spinning at the same place, with no console output in
// between, at two looks in a row (a handler may still print its last words,
// and the last character leaves USART1 after main has returned).
constexpr Cycles kLookEvery = cycles_from_seconds(0.05);

// A lockup is the firmware stopping for good (the chip stays there), not
// the board failing.
bool board_failure(EndKind kind) {
  return kind == EndKind::EmulatorError || kind == EndKind::Unmodelled;
}

}  // namespace

const char* to_string(Session::Stop stop) {
  switch (stop) {
    case Session::Stop::TimeReached:
      return "time reached";
    case Session::Stop::Line:
      return "console line";
    case Session::Stop::FrameDone:
      return "frame done";
    case Session::Stop::FirmwareStopped:
      return "firmware stopped";
    case Session::Stop::BoardEnded:
      return "board ended";
    case Session::Stop::ExpectationFailed:
      return "expectation failed";
    case Session::Stop::ExpectationsMet:
      return "expectations met";
    case Session::Stop::OutputFailed:
      return "output failed";
    case Session::Stop::Interrupted:
      return "interrupted";
    case Session::Stop::ConsoleByte:
      return "console byte";
    case Session::Stop::PinLevel:
      return "pin level";
  }
  return "?";
}

Session::Session(ElfImage image, const Scenario& scenario, BoardOptions options)
    : Session(std::make_unique<Board>(std::move(image), options), scenario, options) {}

std::unique_ptr<Board> Session::release_board() {
  board_->console_sink = nullptr;
  board_->pin_sink = nullptr;
  return std::move(board_);
}

Session::Session(std::unique_ptr<Board> board, const Scenario& scenario, BoardOptions options)
    : scenario_(scenario),
      options_(options),
      board_(std::move(board)),
      world_(std::make_unique<World>(*board_, scenario)),
      schedule_(*world_) {
  for (const Event& e : scenario.events) schedule_.add(e);
  board_->console_sink = [this](std::uint8_t byte) { on_console(byte); };
  board_->pin_sink = [this](const PinEvent& e) { on_pin(e); };
}

Session::Saved Session::save() const {
  return {board_->save(),  line_count(),     partial_,     partial_times_,
          world_->state(), schedule_.save(), cs_high_,     asleep_for_good_,
          next_check_,     spin_pc_,         spin_console_};
}

void Session::restore(const Saved& saved, bool other_board) {
  if (line_count() < saved.lines)
    throw std::logic_error("a snapshot restored onto the console of another run");
  board_->restore(saved.board, other_board);
  if (saved.lines >= lines_dropped_) {
    lines_.resize(static_cast<std::size_t>(saved.lines - lines_dropped_));
  } else {
    lines_.clear();
    lines_dropped_ = saved.lines;
  }
  partial_ = saved.partial;
  partial_times_ = saved.partial_times;
  world_->restore_state(saved.world);
  schedule_.restore(saved.schedule);
  cs_high_ = saved.cs_high;
  asleep_for_good_ = saved.asleep_for_good;
  next_check_ = saved.next_check;
  spin_pc_ = saved.spin_pc;
  spin_console_ = saved.spin_console;
  pending_stop_.reset();
}

std::unique_ptr<Session> Session::fork(const Saved& saved) const {
  auto other = std::make_unique<Session>(board_->image(), scenario_, options_);
  other->board_->copy_records(*board_);
  other->lines_ = lines_;
  other->lines_dropped_ = lines_dropped_;
  other->history = history;
  other->restore(saved, true);
  return other;
}

std::string Session::set(const std::string& key, const std::string& value) {
  std::string error;
  const auto action = parse_action(key, value, error);
  if (!action) return error;
  world_->apply(*action);
  return {};
}

std::string Session::add_event(const std::string& line) {
  std::string error;
  auto e = parse_event(line, error);
  if (!e) return error;
  e->origin = line;
  schedule_.add(*e);
  return {};
}

void Session::expectations_met(std::size_t met) {
  if (expectations_.forbidden_printed() != nullptr && !pending_stop_) {
    pending_stop_ = Stop::ExpectationFailed;  // at once, as the line printed it
    board_->request_stop();
  }
  if (met != 0 && expectations_.all_met() && until_.expectations_met && !stop_expected_ &&
      !pending_stop_) {
    pending_stop_ = Stop::ExpectationsMet;
    board_->request_stop();
  }
}

void Session::search_growing_line() {
  if (!expectations_.all_met() && !expectations_.failed())
    expectations_met(expectations_.on_growing(partial_, partial_times_));
}

void Session::on_console(std::uint8_t byte) {
  const Cycles when = board_->console_bytes().back().when;
  if (byte == '\n') {
    lines_.push_back({partial_, when});
    const std::string line = std::move(partial_);
    partial_.clear();
    schedule_.fire_console(line);
    expectations_met(expectations_.on_line(line, partial_times_, when));
    partial_times_.clear();
    if (until_.each_line && !pending_stop_) {
      pending_stop_ = Stop::Line;
      board_->request_stop();
    }
  } else if (byte != '\r' && partial_.size() < kMaxLine) {
    partial_ += static_cast<char>(byte);
    partial_times_.push_back(when);
    // A growing line is searched as it doubles in length: all the searches
    // of a line together cost at most twice its length.
    const std::size_t n = partial_.size();
    if ((n & (n - 1)) == 0) search_growing_line();
  }
  if (until_.each_byte && !pending_stop_) {
    pending_stop_ = Stop::ConsoleByte;
    board_->request_stop();
  }
  if (console_out && !console_out(byte) && !output_failed_) {
    output_failed_ = true;
    pending_stop_ = Stop::OutputFailed;
    board_->request_stop();
  }
}

// Chip-select of the module (PD13, pulled up when not driven): a frame
// begins as it falls and ends as it rises.
void Session::on_pin(const PinEvent& e) {
  if (until_.pin && until_.pin->port == e.port && until_.pin->pin == e.pin &&
      pin_level(e.port, e.pin) == until_.pin->level && !pending_stop_) {
    pending_stop_ = Stop::PinLevel;
    board_->request_stop();
  }
  if (e.port != 'D' || e.pin != 13) return;
  const bool high = e.driven.value_or(true);
  if (high == cs_high_) return;
  cs_high_ = high;
  if (!high) {
    // The board records the frame right after this; its number is the count so far.
    schedule_.fire_frame(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(board_->spi3().bus().frame_count(), UINT32_MAX)));
    return;
  }
  if (until_.frame_done && board_->spi3().bus().frame_count() != 0 &&
      board_->spi3().bus().frame_count() - 1 >= *until_.frame_done && !pending_stop_) {
    pending_stop_ = Stop::FrameDone;
    board_->request_stop();  // takes effect after the board has closed the frame
  }
}

bool Session::firmware_spins() {
  if (board_->end_kind() == EndKind::Running && !board_->main_has_returned()) {
    spin_pc_.reset();
    return false;
  }
  const std::uint32_t pc = board_->pc();
  const std::uint64_t console = board_->console_count();
  const bool same = spin_pc_ == pc && spin_console_ == console;
  spin_pc_ = pc;
  spin_console_ = console;
  return same;
}

void Session::begin(const Until& until) {
  until_ = until;
  pending_stop_.reset();
}

std::optional<Session::Stop> Session::look(Cycles limit) {
  const Cycles now = board_->cycles();
  schedule_.fire_times(now);
  const auto take_pending = [this] {
    const Stop s = *pending_stop_;
    pending_stop_.reset();
    return s;
  };
  if (pending_stop_) return take_pending();
  if (board_->interrupted() || (interrupted && interrupted())) return Stop::Interrupted;
  if (expectations_.deadline() <= now) search_growing_line();
  if (expectations_.deadline() <= now) {
    expectations_.fail(now, "not met within the timeout");
    return Stop::ExpectationFailed;
  }
  if (until_.frame_done && board_->spi3().bus().frame_count() > *until_.frame_done &&
      (board_->spi3().bus().frame(*until_.frame_done) == nullptr ||
       board_->spi3().bus().frame(*until_.frame_done)->deselect != kNever))
    return Stop::FrameDone;
  // Also a level the outside world puts on the pin (a key), which no driven
  // change reports: looked at between slices and events.
  if (until_.pin && pin_level(until_.pin->port, until_.pin->pin) == until_.pin->level)
    return Stop::PinLevel;
  if (until_.expectations_met && !stop_expected_ && !expectations_.empty() &&
      expectations_.all_met())
    return Stop::ExpectationsMet;
  if (now >= next_check_) {
    next_check_ = now + kLookEvery;
    // A line that stays unfinished (a prompt) is searched at every look.
    search_growing_line();
    if (pending_stop_) return take_pending();
    if (until_.firmware_end && firmware_spins()) return Stop::FirmwareStopped;
  }
  if (now >= limit) return Stop::TimeReached;
  if (history != 0) trim_records();  // the run goes on: a window of its records
  return std::nullopt;
}

Cycles Session::next_look(Cycles limit) const {
  return std::min({limit, schedule_.next_time(), expectations_.deadline(), next_check_});
}

Session::Stop Session::board_ended() {
  schedule_.fire_times(board_->cycles());
  const EndKind end = board_->end_kind();
  if (board_failure(end)) return Stop::BoardEnded;
  asleep_for_good_ = end == EndKind::Running && !board_->main_has_returned();
  return Stop::FirmwareStopped;
}

Session::Stop Session::run_until(Cycles limit, const Until& until) {
  begin(until);
  // The limit is a moment in time: when HCLK changes, it moves to the cycle
  // of that moment at the new rate.
  const Timebase& time = board_->timebase();
  const std::uint64_t limit_ps = time.ps(limit);
  std::size_t rate_changes = time.changes();
  for (;;) {
    if (time.changes() != rate_changes) {
      rate_changes = time.changes();
      limit = time.cycles_at_ps(limit_ps);
    }
    if (const auto stop = look(limit)) return *stop;
    const Cycles target = std::min(next_look(limit), board_->cycles() + std::max<Cycles>(slice, 1));
    if (board_->run_until(target) == Board::Stop::Ended) return board_ended();
  }
}

void Session::trim_records() {
  board_->trim_records(history);
  if (lines_.size() > history + history / 2 + 1) {
    const std::size_t n = lines_.size() - history;
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(n));
    lines_dropped_ += n;
  }
}

bool Session::pin_level(char port, int pin) const {
  if (port < 'A' || port > 'I' || pin < 0 || pin > 15) return false;
  const Board& b = *board_;
  if (const auto d = b.gpio(port).driven(pin)) return *d;
  if (const auto [held, high] = b.gpio(port).outside(); (held >> pin) & 1U)
    return (high >> pin) & 1U;  // a level held from outside (pXN.level)
  // What the outside world puts on an undriven line, from the wiring table
  // (the keys' levels without counting a read).
  using sim::wiring::Signal;
  if (const sim::wiring::Pin* wired = sim::wiring::find(port, pin)) {
    if (wired->signal == Signal::Key0) return b.carrier().key_level(0);
    if (wired->signal == Signal::Key1) return b.carrier().key_level(1);
    if (wired->signal == Signal::ChipSelect) return true;  // the module's pull-up
  }
  return b.gpio(port).pull(pin) == Gpio::Pull::Up;
}

std::string Session::run_failure() const {
  const EndState end = board_->end_state();
  if (!board_->errors().empty())
    return "board error: " + board_->errors().front().text +
           (board_->errors().size() > 1
                ? " (and " + std::to_string(board_->errors().size() - 1) + " more)"
                : "");
  if (board_failure(end.kind)) return std::string(to_string(end.kind)) + ": " + end.where;
  if (board_->main_has_returned()) {
    if (board_->main_result().value_or(0) != 0)
      return "main returned " + std::to_string(*board_->main_result());
    return {};
  }
  if (end.terminal()) return std::string(to_string(end.kind)) + ": " + end.where;
  if (asleep_for_good_) return "asleep in WFI with nothing left to wake the core: " + end.where;
  return {};
}

std::string Session::firmware_end() const {
  const EndState end = board_->end_state();
  if (!board_->errors().empty() || board_failure(end.kind)) return {};
  if (board_->main_has_returned())
    return "main returned " + std::to_string(board_->main_result().value_or(0));
  if (end.terminal()) return std::string(to_string(end.kind)) + ": " + end.where;
  if (asleep_for_good_) return "asleep in WFI with nothing left to wake the core: " + end.where;
  return {};
}

// The first that applies: a board error, then the firmware stopping for
// good (unless that was expected), then an expectation not met.
RunStatus Session::status() const {
  const EndState end = board_->end_state();
  if (!board_->errors().empty() || board_failure(end.kind)) return RunStatus::BoardError;
  if (stop_expected_) {
    if (firmware_end().empty()) return RunStatus::ExpectationNotMet;
  } else if (!run_failure().empty()) {
    return RunStatus::FirmwareStopped;
  }
  if (!expectations_.all_met() || expectations_.failed()) return RunStatus::ExpectationNotMet;
  return RunStatus::Completed;
}

void Session::close_expectations(const std::string& why) {
  search_growing_line();
  if (!expectations_.all_met() && !expectations_.failed())
    expectations_.fail(board_->cycles(), why);
}

}  // namespace vboard
