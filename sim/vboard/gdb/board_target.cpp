#include "gdb/board_target.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sstream>
#include <vector>

#include "coverage.h"
#include "observers.h"

namespace vboard::gdb {

namespace {

// A halt request is looked at between slices of simulated time, each
// sized to take a few wall milliseconds: short enough for Ctrl-C, long
// enough that starting a run costs nothing that shows.
constexpr Cycles kFirstSlice = 800000;        // 50 ms
constexpr Cycles kLongestSlice = 1600000000;  // 100 s
constexpr double kSliceWallSeconds = 0.005;

// Whole-board snapshots (gdb/board_replay.h), each about 260 KiB (SRAM and
// CCM, the CPU context, the models): one every simulated second keeps a
// reverse step to a re-run of at most a second, some 1.5 ms, and 256 MiB
// (BoardTarget::kHistoryBytes) hold the last thousand seconds or so; older
// ones give way.
constexpr Cycles kSnapshotInterval = 16000000;  // 1 s

// Halted time passes on a realtime board at a resume, and at any other
// request once a millisecond has gathered: a debugger's burst of reads at a
// stop is one input of the history, not dozens.
constexpr std::int64_t kHaltedQuantumNs = 1000000;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int uc_register(unsigned reg) {
  if (reg < 13) return UC_ARM_REG_R0 + static_cast<int>(reg);
  switch (reg) {
    case kSp:
      return UC_ARM_REG_SP;
    case kLr:
      return UC_ARM_REG_LR;
    case kPc:
      return UC_ARM_REG_PC;
    case kXpsr:
      return UC_ARM_REG_XPSR;
    case kFpscr:
      return UC_ARM_REG_FPSCR;
    case kMsp:
      return UC_ARM_REG_MSP;
    case kPsp:
      return UC_ARM_REG_PSP;
    case kPrimask:
      return UC_ARM_REG_PRIMASK;
    case kBasepri:
      return UC_ARM_REG_BASEPRI;
    case kFaultmask:
      return UC_ARM_REG_FAULTMASK;
    case kControl:
      return UC_ARM_REG_CONTROL;
    default:
      return UC_ARM_REG_INVALID;
  }
}

// Flash as GDB programs it: 2 MiB at 0x08000000 and at its boot alias 0,
// two banks of RM0090's sectors (four of 16 KiB, one of 64 KiB, seven of
// 128 KiB). The sector around `offset` (from the start of flash).
struct Sector {
  std::uint32_t start, end;
};
Sector flash_sector(std::uint32_t offset) {
  constexpr std::uint32_t kBank = 0x100000;
  const std::uint32_t bank = offset & ~(kBank - 1), in = offset & (kBank - 1);
  if (in < 0x10000) return {bank + (in & ~0x3FFFU), bank + (in & ~0x3FFFU) + 0x4000};
  if (in < 0x20000) return {bank + 0x10000, bank + 0x20000};
  return {bank + (in & ~0x1FFFFU), bank + (in & ~0x1FFFFU) + 0x20000};
}

// [address, address + length) inside flash or its alias: the base it lies
// at and the offsets from there.
std::optional<std::pair<std::uint32_t, Sector>> in_flash(std::uint32_t address,
                                                         std::uint64_t length) {
  namespace mm = memory_map;
  for (const std::uint32_t base : {mm::kFlash, 0U}) {
    if (address < base || address - base >= mm::kFlashSize) continue;
    const std::uint32_t offset = address - base;
    if (length > mm::kFlashSize - offset) return std::nullopt;
    return std::make_pair(base, Sector{offset, static_cast<std::uint32_t>(offset + length)});
  }
  return std::nullopt;
}

bool is_d(unsigned reg) {
  return reg >= kD0 && reg < kD0 + 16;
}
int s_low(unsigned reg) {
  return UC_ARM_REG_S0 + 2 * static_cast<int>(reg - kD0);
}

}  // namespace

BoardTarget::BoardTarget(Board& board, World& world, Cycles end, std::FILE* trace, bool realtime,
                         std::size_t history_bytes)
    : board_(board),
      world_(world),
      end_(end),
      trace_(trace),
      realtime_(realtime),
      replay_(board, world, *this),
      history_(history_bytes, kSnapshotInterval) {
  replay_.set_history(&history_);
  history_.restart(replay_);
  wall_ns = steady_ns;
}

void BoardTarget::pass_halted_time(bool all) {
  if (!realtime_ || finished_) return;
  const std::int64_t now = wall_ns();
  // Before the first client, and while the board stands in the past, no
  // time passes: the count starts again from here.
  if (!halted_since_ || replay_.position() < replay_.furthest()) {
    halted_since_ = now;
    return;
  }
  const std::int64_t halted = now - *halted_since_;
  if (halted <= 0 || (!all && halted < kHaltedQuantumNs)) return;
  const Cycles span = board_.timebase().after(0, static_cast<double>(halted) * 1e-9);
  if (span == 0) return;
  halted_since_ = now;
  const auto before = board_.resets();
  replay_.input([this, span] { board_.pass_halted(span); });
  logged();
  for (std::size_t cause = 0; cause < kResetCauses; ++cause)
    if (board_.resets()[cause] != before[cause])
      reset_while_halted_ = static_cast<ResetCause>(cause);
}

std::uint64_t BoardTarget::read_register(unsigned reg) {
  pass_halted_time(false);
  if (is_d(reg)) return board_.reg(s_low(reg)) | std::uint64_t{board_.reg(s_low(reg) + 1)} << 32;
  const int id = uc_register(reg);
  return id == UC_ARM_REG_INVALID ? 0 : board_.reg(id);
}

void BoardTarget::write_register(unsigned reg, std::uint64_t value) {
  pass_halted_time(false);
  replay_.input([this, reg, value] { write_register_now(reg, value); });
  logged();
}

void BoardTarget::write_register_now(unsigned reg, std::uint64_t value) {
  if (is_d(reg)) {
    board_.set_reg(s_low(reg), static_cast<std::uint32_t>(value));
    board_.set_reg(s_low(reg) + 1, static_cast<std::uint32_t>(value >> 32));
    return;
  }
  const int id = uc_register(reg);
  if (id == UC_ARM_REG_PC) value |= 1U;  // Thumb
  if (id != UC_ARM_REG_INVALID) board_.set_reg(id, static_cast<std::uint32_t>(value));
  // Unicorn's XPSR write leaves GE[3:0] alone: they go in through XPSR_NZCVQG.
  if (id == UC_ARM_REG_XPSR)
    board_.set_reg(UC_ARM_REG_XPSR_NZCVQG, static_cast<std::uint32_t>(value));
}

std::size_t BoardTarget::read_memory(std::uint32_t address, std::uint8_t* out, std::size_t length) {
  pass_halted_time(false);
  return board_.debug_read(address, out, length);
}

std::size_t BoardTarget::write_memory(std::uint32_t address, const std::uint8_t* data,
                                      std::size_t length) {
  pass_halted_time(false);
  if (length == 0) return 0;
  const std::size_t done = write_memory_now(address, data, length);
  if (done != 0) {
    std::vector<std::uint8_t> bytes(data, data + done);
    replay_.record(
        [this, address, bytes] { write_memory_now(address, bytes.data(), bytes.size()); }, done);
    logged();
  }
  return done;
}

std::size_t BoardTarget::write_memory_now(std::uint32_t address, const std::uint8_t* data,
                                          std::size_t length) {
  return board_.debug_write(address, data, length);
}

bool BoardTarget::erase_flash(std::uint32_t address, std::uint64_t length) {
  pass_halted_time(false);
  const auto range = in_flash(address, length);
  if (!range) return false;
  if (length == 0) return true;
  // The chip erases whole sectors.
  const std::uint32_t from = range->first + flash_sector(range->second.start).start;
  const std::uint32_t to = range->first + flash_sector(range->second.end - 1).end;
  erase_now(from, to);
  replay_.record([this, from, to] { erase_now(from, to); });
  logged();
  return true;
}

void BoardTarget::erase_now(std::uint32_t from, std::uint32_t to) {
  constexpr std::uint32_t kChunk = 0x4000;  // the smallest sector
  static const std::array<std::uint8_t, kChunk> kErased = [] {
    std::array<std::uint8_t, kChunk> bytes{};
    bytes.fill(0xFF);
    return bytes;
  }();
  for (std::uint32_t at = from; at < to; at += kChunk)
    board_.debug_write(at, kErased.data(), std::min(kChunk, to - at));
}

bool BoardTarget::write_flash(std::uint32_t address, const std::uint8_t* data, std::size_t length) {
  if (!in_flash(address, length)) return false;
  return write_memory(address, data, length) == length;
}

bool BoardTarget::add_breakpoint(Breakpoint kind, std::uint32_t address) {
  breakpoints_[address & ~1U] = kind;
  std::vector<std::uint32_t> all;
  for (const auto& [at, k] : breakpoints_) all.push_back(at);
  board_.set_breakpoints(std::move(all));
  return true;
}

bool BoardTarget::remove_breakpoint(Breakpoint, std::uint32_t address) {
  if (breakpoints_.erase(address & ~1U) == 0) return false;
  std::vector<std::uint32_t> all;
  for (const auto& [at, k] : breakpoints_) all.push_back(at);
  board_.set_breakpoints(std::move(all));
  return true;
}

bool BoardTarget::add_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length) {
  if (length == 0) return false;
  board_.add_watch(address, length, kind != Watch::kWrite, kind != Watch::kRead);
  return true;
}

bool BoardTarget::remove_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length) {
  return board_.remove_watch(address, length, kind != Watch::kWrite, kind != Watch::kRead);
}

void BoardTarget::set_session(Session* session, const Session::Until& until) {
  session_ = session;
  schedule_ = &session->schedule();
  session->begin(until);
}

// The run is over, as the tool would have ended it without a debugger.
Stop BoardTarget::finish(Session::Stop why) {
  finished_ = why;
  Stop stop;
  if (why == Session::Stop::Interrupted) {
    stop.kind = Stop::Kind::kTerminated;
    stop.signal = signal_number();
  } else {
    stop.kind = Stop::Kind::kExited;
    stop.code = static_cast<int>(session_->status());
  }
  std::string what;
  const std::string failure = session_->run_failure();
  switch (why) {
    case Session::Stop::FirmwareStopped:
      what = "the firmware stopped for good: " + (failure.empty() ? "main returned 0" : failure);
      break;
    case Session::Stop::BoardEnded:
      what = "the board ended the run: " + failure;
      break;
    case Session::Stop::ExpectationFailed:
      what = "an expectation was not met in time";
      break;
    case Session::Stop::ExpectationsMet:
      what = "every expectation was met";
      break;
    case Session::Stop::Interrupted:
      what = "the tool was sent signal " + std::to_string(stop.signal);
      break;
    case Session::Stop::OutputFailed:
      what = "an output could not be written";
      break;
    default:
      what = "the run reached its length";
      break;
  }
  char text[96];
  std::snprintf(text, sizeof text, " (at %.7f s); ", board_.seconds());
  why_ = "the run ended: " + what + text +
         (stop.kind == Stop::Kind::kExited ? "exit status " + std::to_string(stop.code)
                                           : std::string("ended by a signal"));
  end_stop_ = stop;
  return stop;
}

std::string BoardTarget::describe(const Stop& stop) const {
  char text[160];
  switch (stop.kind) {
    case Stop::Kind::kStepped:
      return "a single step";
    case Stop::Kind::kBreakpoint:
      std::snprintf(text, sizeof text, "a breakpoint at 0x%08x", stop.address);
      return text;
    case Stop::Kind::kWatchpoint:
      std::snprintf(text, sizeof text, "a %s watchpoint: the next instruction %s 0x%08x",
                    stop.watch == Watch::kWrite  ? "write"
                    : stop.watch == Watch::kRead ? "read"
                                                 : "access",
                    stop.watch == Watch::kWrite  ? "writes"
                    : stop.watch == Watch::kRead ? "reads"
                                                 : "accesses",
                    stop.address);
      return text;
    case Stop::Kind::kHalted:
      return "halted by the debugger (Ctrl-C)";
    case Stop::Kind::kHistoryBegin:
      return "a reverse run reached the oldest state kept";
    case Stop::Kind::kSignal:
      return "the firmware stopped for good: " + board_.end_state().where;
    case Stop::Kind::kReset:
    case Stop::Kind::kExited:
    case Stop::Kind::kTerminated:
      return why_;
  }
  return why_;
}

Stop BoardTarget::ended() const {
  Stop stop;
  if (board_.end_state().terminal()) {
    stop.kind = Stop::Kind::kSignal;
    stop.signal = 5;  // the firmware stopped for good: shown where it spins
  } else {
    stop.kind = Stop::Kind::kExited;
  }
  return stop;
}

void BoardTarget::arm(bool stops) {
  if (stops == armed_) return;
  armed_ = stops;
  std::vector<std::uint32_t> all;
  if (stops)
    for (const auto& [at, k] : breakpoints_) all.push_back(at);
  board_.set_breakpoints(std::move(all));
  board_.arm_watches(stops);
}

std::optional<Stop> BoardTarget::breakpoint_here() const {
  const auto bp = breakpoints_.find(board_.pc());
  if (bp == breakpoints_.end()) return std::nullopt;
  Stop hit;
  hit.kind = Stop::Kind::kBreakpoint;
  hit.address = bp->first;
  hit.breakpoint = bp->second;
  return hit;
}

Stop BoardTarget::run(const HaltCheck& halt) {
  if (finished_) return end_stop_;
  // Pacing starts again from now; a re-execution of the past is not paced.
  if (realtime_) board_.set_realtime(replay_.position() >= replay_.furthest());
  for (;;) {
    const bool live = session_ != nullptr && replay_.position() >= replay_.furthest();
    if (live) {
      if (const auto why = session_->look(end_)) return finish(*why);
    } else if (board_.cycles() >= end_) {
      return ended();
    }
    Cycles limit = end_ - board_.cycles() < slice_ ? end_ : board_.cycles() + slice_;
    // No slice longer than the snapshots' interval.
    limit = std::min<Cycles>(limit, board_.cycles() + kSnapshotInterval);
    if (live) {
      limit = std::min(limit, session_->next_look(end_));
    } else if (schedule_ != nullptr) {
      schedule_->fire_times(board_.cycles());
      limit = std::min<Cycles>(limit, schedule_->next_time());
    }
    const auto started = std::chrono::steady_clock::now();
    const Board::Stop stop = board_.run_until(limit);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (wall < kSliceWallSeconds / 2 && slice_ < kLongestSlice) slice_ *= 2;
    if (wall > kSliceWallSeconds * 2 && slice_ > kFirstSlice / 64) slice_ /= 2;
    if (const auto& hit = board_.watch_hit()) {
      Stop watched;
      watched.kind = Stop::Kind::kWatchpoint;
      watched.address = hit->address;
      watched.watch = hit->reads && hit->writes ? Watch::kAccess
                      : hit->writes             ? Watch::kWrite
                                                : Watch::kRead;
      board_.clear_watch_hit();
      return watched;
    }
    if (board_.at_debug_stop()) {
      Stop hit;
      const std::uint32_t pc = board_.pc();
      const auto bp = breakpoints_.find(pc);
      if (bp == breakpoints_.end()) return hit;  // a step
      hit.kind = Stop::Kind::kBreakpoint;
      hit.address = pc;
      hit.breakpoint = bp->second;
      return hit;
    }
    if (stop == Board::Stop::Ended) return live ? finish(session_->board_ended()) : ended();
    // Between slices the board stands between instructions, before any
    // input due here: a point for the history's snapshots.
    history_.note(replay_);
    if (halt()) {
      Stop halted;
      halted.kind = Stop::Kind::kHalted;
      return halted;
    }
  }
}

Stop BoardTarget::resume(Resume how, const HaltCheck& halt) {
  pass_halted_time(true);
  Stop stop;
  if (reset_while_halted_) {
    // Seen now: the core halted at the reset vector, as after a vector catch.
    stop.kind = Stop::Kind::kReset;
    why_ = std::string("the chip was reset (") + to_string(*reset_while_halted_) +
           ") while the core was halted; the core stands at the reset vector";
    reset_while_halted_.reset();
  } else {
    stop = resume_now(how, halt);
  }
  if (realtime_) halted_since_ = wall_ns();
  return stop;
}

Stop BoardTarget::resume_now(Resume how, const HaltCheck& halt) {
  Stop stop;
  const bool over_access = before_access_ == replay_.position();
  const auto step_over_access = [&] {
    arm(false);
    const Stop stepped = replay_.step(halt);
    arm(true);
    board_.clear_watch_hit();
    return stepped;
  };
  switch (how) {
    case Resume::kStep:
      stop = over_access ? step_over_access() : replay_.step(halt);
      break;
    case Resume::kContinue: {
      if (over_access) {
        stop = step_over_access();
        if (stop.kind != Stop::Kind::kStepped) break;
      }
      const std::uint64_t start_position = replay_.position();
      stop = replay_.advance(BoardReplay::kNoTarget, true, false, halt);
      if (stop.kind == Stop::Kind::kWatchpoint)
        stop = exact_watch(start_position, false, stop, halt);
      break;
    }
    case Resume::kReverseStep:
      stop = history_.reverse_step(replay_, halt);
      why_ = describe(stop);
      return stop;
    case Resume::kReverseContinue:
      stop = history_.reverse_continue(replay_, halt);
      if (stop.kind == Stop::Kind::kWatchpoint)
        stop = exact_watch(history_.oldest_position(), true, stop, halt);
      before_access_.reset();
      if (stop.kind == Stop::Kind::kWatchpoint) before_access_ = replay_.position();
      why_ = describe(stop);
      return stop;
  }
  before_access_.reset();
  if (stop.kind == Stop::Kind::kWatchpoint && how == Resume::kContinue)
    before_access_ = replay_.position();
  history_.note(replay_);
  why_ = describe(stop);
  return stop;
}

// The memory hook sees the access in the middle of a block, where the run
// cannot stop (it would replay the block's stores), so the run stops at the
// boundary after that block. The board is deterministic: run again from the
// start of this continue to shortly before that boundary and step, with the
// watchpoints armed, to the instruction that makes the access, then stand
// just before it. GDB on Arm expects that (its watchpoints are reported
// before the access): it steps the instruction itself and shows the stop
// right after the access, with the old and the new value. Should the access
// lie further back than the window (a block longer than it), the late stop
// stands.
Stop BoardTarget::exact_watch(std::uint64_t floor, bool last, const Stop& late,
                              const HaltCheck& halt) {
  constexpr std::uint64_t kWindow = 256;  // instructions: longer than any block
  const std::uint64_t end = replay_.position();
  const std::uint64_t from = end > floor + kWindow ? end - kWindow : floor;
  board_.clear_watch_hit();
  replay_.restore(*replay_.at(from));
  board_.clear_watch_hit();
  std::optional<std::pair<std::uint64_t, Stop>> found;
  while (replay_.position() < end) {
    const std::uint64_t before = replay_.position();
    const Stop step = replay_.step(halt);
    if (step.kind == Stop::Kind::kWatchpoint) {
      board_.clear_watch_hit();
      found.emplace(before, step);
      if (!last) break;
    } else if (step.kind != Stop::Kind::kStepped) {
      return step;
    }
  }
  if (!found) return late;
  replay_.restore(*replay_.at(found->first));
  board_.clear_watch_hit();
  return found->second;
}

std::string BoardTarget::monitor(const std::string& line) {
  pass_halted_time(false);
  std::istringstream in(line);
  std::string command;
  in >> command;
  char text[200];
  if (command == "reset") {
    std::string kind;
    in >> kind;
    if (kind == "system") {
      // NRST as a probe pulls it: a system reset at the next instruction,
      // SRAM kept, logged as an input so that re-execution makes it again.
      std::string error;
      const auto action = parse_action("reset", "pin", error);
      replay_.input([this, a = *action] { world_.apply(a); });
      logged();
      return "system reset: the core starts again from the reset vector, SRAM kept\n";
    }
    if (!kind.empty()) return "usage: monitor reset [system]\n";
    replay_.reset_board();
    history_.restart(replay_);
#ifdef __GLIBC__
    malloc_trim(0);  // the log's and the old snapshots' memory back to the system
#endif
    return "board reset: core at the reset vector, every model at its reset state\n";
  }
  if (command == "why") return "last stop: " + why_ + "\n";
  if (command == "time") {
    std::snprintf(text, sizeof text, "simulated time %.7f s, %llu cycles, %llu instructions\n",
                  board_.seconds(), static_cast<unsigned long long>(board_.cycles()),
                  static_cast<unsigned long long>(board_.instructions()));
    return text;
  }
  if (command == "frames") {
    std::size_t count = 10;
    in >> count;
    const auto& frames = board_.spi3().bus().frames();
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    if (out == nullptr) return "cannot format the frames\n";
    {
      TraceWriter writer(out, board_.timebase(), [](std::string) {});
      for (std::size_t i = frames.size() > count ? frames.size() - count : 0; i < frames.size();
           ++i)
        writer.frame_end(frames[i]);
    }
    std::fclose(out);
    std::string result = buffer != nullptr ? buffer : "";
    std::free(buffer);
    return result.empty() ? "no frames yet\n" : result;
  }
  if (command == "trace") {
    std::string state;
    in >> state;
    if (state == "on") {
      board_.set_trace(trace_);
      return "trace on\n";
    }
    if (state == "off") {
      board_.set_trace(nullptr);
      return "trace off\n";
    }
    return "usage: monitor trace on|off\n";
  }
  if (command == "set") {
    std::string assignment;
    in >> assignment;
    const std::size_t equals = assignment.find('=');
    if (equals == std::string::npos) return "usage: monitor set KEY=VALUE\n";
    std::string error;
    const auto action =
        parse_action(assignment.substr(0, equals), assignment.substr(equals + 1), error);
    if (!action) return error + "\n";
    replay_.input([this, a = *action] { world_.apply(a); });
    logged();
    return "set " + assignment + "\n";
  }
  if (command == "coverage") {
    std::string what;
    in >> what;
    if (what.empty()) return "usage: monitor coverage on|off|FILE\n";
    if (what == "on" || what == "off") {
      board_.set_coverage(what == "on");
      return "coverage " + what + "\n";
    }
    if (!board_.coverage_on())
      return "coverage is off: monitor coverage on (or vboard --coverage) counts from then on\n";
    std::string note;
    const std::string error = write_coverage(what, board_.image(), board_.executed(), note);
    if (!error.empty()) return error + "\n";
    return (note.empty() ? "" : note + "\n") + "coverage written to " + what + "\n";
  }
  return "monitor commands: reset, reset system, why, time, frames [N], trace on|off, set "
         "KEY=VALUE, "
         "coverage on|off|FILE\n";
}

}  // namespace vboard::gdb
