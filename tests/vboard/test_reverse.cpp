// The board run backwards through its debug target: re-execution lands on
// exact instruction counts (inside a closed-form countdown, inside a block,
// in an interrupt handler), and after reverse steps or a reverse continue
// the run forward is the straight run: instructions, cycles, console bytes
// (those that left the board too, each once), frames, exceptions. The
// whole board saved at a point and put back is the board that ran there.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gdb/board_target.h"
#include "memory_map.h"
#include "session.h"

namespace vboard {
namespace {

using gdb::BoardTarget;
using gdb::Resume;
using gdb::Stop;

const Cycles kEnd = cycles_from_seconds(6.0);  // set-up and the first channels
const gdb::DebugTarget::HaltCheck kNoHalt = [] { return false; };

struct Outcome {
  std::string console;
  std::string sent;  // what left the board through its console sink
  std::vector<std::vector<std::uint8_t>> frames;
  Cycles cycles;
  std::uint64_t instructions;
  std::array<std::uint64_t, Nvic::kExceptions> exceptions;
};

bool operator==(const Outcome& a, const Outcome& b) {
  return a.console == b.console && a.sent == b.sent && a.frames == b.frames &&
         a.cycles == b.cycles && a.instructions == b.instructions && a.exceptions == b.exceptions;
}

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << o.console.size() << " console bytes, " << o.sent.size() << " sent, "
             << o.frames.size() << " frames, " << o.cycles << " cycles, " << o.instructions
             << " instructions";
}

// A board as the tool runs it under the debugger.
struct Rig {
  Session session{ElfImage::load(KOLVA_FIRMWARE_ELF), Scenario{}};
  std::string sent;
  BoardTarget target{session.board(), session.world(), kEnd, nullptr, false};
  Rig() {
    session.console_out = [this](std::uint8_t byte) {
      sent += static_cast<char>(byte);
      return true;
    };
  }
  Board& board() { return session.board(); }
  std::uint32_t address(const char* symbol, std::uint32_t offset = 0) {
    const auto at = board().image().address_of(symbol);
    EXPECT_TRUE(at) << symbol;
    return (at.value_or(0) & ~1U) + offset;
  }
  std::vector<std::uint64_t> registers() {
    std::vector<std::uint64_t> r;
    for (unsigned reg = 0; reg < gdb::kRegCount; ++reg) r.push_back(target.read_register(reg));
    return r;
  }
  Outcome outcome() {
    Outcome o{board().console(),         sent, {}, board().cycles(), board().instructions(),
              board().exceptions_taken()};
    for (const auto& frame : board().spi3().bus().frames()) {
      std::vector<std::uint8_t> bytes;
      for (const auto& b : frame.bytes) {
        bytes.push_back(b.mosi);
        bytes.push_back(b.miso);
      }
      o.frames.push_back(bytes);
    }
    return o;
  }
  Stop resume(Resume how) { return target.resume(how, kNoHalt); }
};

Outcome straight_run() {
  Rig rig;
  EXPECT_EQ(rig.resume(Resume::kContinue).kind, Stop::Kind::kExited);
  return rig.outcome();
}

struct Point {
  const char* name;
  const char* symbol;  // a breakpoint at symbol + offset ...
  std::uint32_t offset;
  int hits;              // ... hit this many times,
  std::uint64_t onward;  // then this many instructions further,
  const char* in;        // where that is
  int exception;         // and the exception running there
};

class Reverse : public ::testing::TestWithParam<Point> {};

// Reverse steps from the point, one instruction each, then forward to the
// end: the straight run.
TEST_P(Reverse, StepsBackThenForwardEqualAStraightRun) {
  const Point& p = GetParam();
  static const Outcome straight = straight_run();
  Rig rig;
  const std::uint32_t at = rig.address(p.symbol, p.offset);
  rig.target.add_breakpoint(gdb::Breakpoint::kHardware, at);
  for (int hit = 0; hit < p.hits; ++hit) {
    const Stop stop = rig.resume(Resume::kContinue);
    ASSERT_EQ(stop.kind, Stop::Kind::kBreakpoint) << "hit " << hit;
    ASSERT_EQ(stop.address, at);
  }
  rig.target.remove_breakpoint(gdb::Breakpoint::kHardware, at);
  auto& replay = const_cast<gdb::BoardReplay&>(rig.target.replay());
  const std::uint64_t here = replay.position() + p.onward;
  ASSERT_EQ(replay.run_to(here, false, kNoHalt).kind, Stop::Kind::kStepped);
  ASSERT_EQ(replay.position(), here);
  EXPECT_NE(rig.board().image().describe(rig.board().pc()).find(p.in), std::string::npos);
  EXPECT_EQ(rig.board().current_exception(), p.exception);
  for (std::uint64_t back = 1; back <= 5; ++back) {
    ASSERT_EQ(rig.resume(Resume::kReverseStep).kind, Stop::Kind::kStepped);
    ASSERT_EQ(replay.position(), here - back);
  }
  EXPECT_EQ(rig.resume(Resume::kContinue).kind, Stop::Kind::kExited);
  EXPECT_EQ(rig.outcome(), straight);
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, Reverse,
    ::testing::Values(
        Point{"at_a_call", "kolva_get_id", 0, 1, 0, "kolva_get_id", 0},
        Point{"inside_a_block", "kolva_get_id", 4, 1, 3, "kolva_get_id+0xa", 0},
        // delay_ms+0xe: the countdown's loop, run in closed form
        Point{"inside_the_delay_countdown", "delay_ms", 0, 2, 20000, "delay_ms+0xe", 0},
        Point{"in_the_tick_handler", "HAL_IncTick", 2, 30, 1, "HAL_IncTick", Nvic::SysTick},
        Point{"after_channels", "kolva_ch_data_get", 0, 3, 100, "kolva_delay_us", 0}),
    [](const ::testing::TestParamInfo<Point>& p) { return std::string(p.param.name); });

// The board's whole state, saved at a point, run on from there and put
// back, runs on to the end as a straight run: the same registers at the
// point, and the same instructions, cycles, console bytes (those that left
// the board each once), frames, exceptions and registers at the end.
struct SavedAt {
  const char* name;
  const char* symbol;  // a breakpoint here hit this many times,
  int hits;
  std::uint64_t onward;  // then this many instructions further,
  const char* in;        // where that is,
  int exception;         // the exception running there,
  bool frame_open;       // and whether SPI3's frame is under way
};

class Snapshots : public ::testing::TestWithParam<SavedAt> {};

TEST_P(Snapshots, PutBackRunOnAsAStraightRun) {
  const SavedAt& p = GetParam();
  static const auto straight = [] {
    Rig rig;
    EXPECT_EQ(rig.resume(Resume::kContinue).kind, Stop::Kind::kExited);
    return std::make_pair(rig.outcome(), rig.registers());
  }();
  Rig rig;
  auto& replay = const_cast<gdb::BoardReplay&>(rig.target.replay());
  if (p.hits > 0) {
    const std::uint32_t at = rig.address(p.symbol);
    rig.target.add_breakpoint(gdb::Breakpoint::kHardware, at);
    for (int hit = 0; hit < p.hits; ++hit)
      ASSERT_EQ(rig.resume(Resume::kContinue).kind, Stop::Kind::kBreakpoint) << "hit " << hit;
    rig.target.remove_breakpoint(gdb::Breakpoint::kHardware, at);
  }
  const std::uint64_t here = replay.position() + p.onward;
  ASSERT_EQ(replay.run_to(here, false, kNoHalt).kind, Stop::Kind::kStepped);
  EXPECT_NE(rig.board().image().describe(rig.board().pc()).find(p.in), std::string::npos)
      << rig.board().image().describe(rig.board().pc());
  EXPECT_EQ(rig.board().current_exception(), p.exception);
  const auto& frames = rig.board().spi3().bus().frames();
  EXPECT_EQ(!frames.empty() && frames.back().select != kNever && frames.back().deselect == kNever,
            p.frame_open);

  const auto snapshot = replay.save();
  const auto registers = rig.registers();
  const Cycles cycles = rig.board().cycles();
  const auto taken = rig.board().exceptions_taken();
  const std::size_t frame_count = frames.size(), console = rig.board().console().size();
  ASSERT_EQ(replay.run_to(here + 400000, false, kNoHalt).kind, Stop::Kind::kStepped);
  replay.restore(*snapshot);
  EXPECT_EQ(replay.position(), here);
  EXPECT_EQ(rig.registers(), registers);
  EXPECT_EQ(rig.board().cycles(), cycles);
  EXPECT_EQ(rig.board().exceptions_taken(), taken);
  EXPECT_EQ(rig.board().spi3().bus().frames().size(), frame_count);
  EXPECT_EQ(rig.board().console().size(), console);
  // Every interrupt line at the level its unit's restored state gives.
  for (const PeripheralRow& row : rig.board().bus().table())
    for (const IrqLine& line : row.unit->irq_lines())
      EXPECT_EQ(line.level(), ((row.unit->irq_levels() >> line.bit()) & 1U) != 0) << row.name;

  EXPECT_EQ(rig.resume(Resume::kContinue).kind, Stop::Kind::kExited);
  EXPECT_EQ(rig.outcome(), straight.first);
  EXPECT_EQ(rig.registers(), straight.second);
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, Snapshots,
    ::testing::Values(
        SavedAt{"at_reset", "", 0, 0, "Reset_Handler", 0, false},
        // delay_ms+0xe: the countdown's loop, run in closed form
        SavedAt{"inside_the_delay_countdown", "delay_ms", 2, 20000, "delay_ms+0xe", 0, false},
        SavedAt{"in_the_tick_handler", "HAL_IncTick", 30, 3, "HAL_IncTick", Nvic::SysTick, false},
        // SPI3's interrupt (position 51) between two bytes of a frame
        SavedAt{"mid_frame_in_the_spi_interrupt", "SPI3_IRQHandler", 3, 4, "SPI_IRQHandler",
                Nvic::Irq0 + 51, true},
        // seconds in, waiting inside a frame between its bytes
        SavedAt{"mid_frame_seconds_in", "kolva_ch_data_get", 3, 100, "kolva_delay_us", 0, true}),
    [](const ::testing::TestParamInfo<SavedAt>& p) { return std::string(p.param.name); });

// The history keeps a snapshot every simulated second. An input given in
// the past begins another future and the snapshots of the one it replaces
// are dropped: a reverse step in the new future, and on to the end, is the
// run that gave the input going forward. (The console bytes that left the
// board are not compared: those of the future given up had left already.)
TEST(Reverse, AnInputInThePastDropsTheSnapshotsAfterIt) {
  const auto run = [](bool back_first) {
    Rig rig;
    const std::uint32_t at = rig.address("kolva_ch_data_get");
    rig.target.add_breakpoint(gdb::Breakpoint::kHardware, at);
    EXPECT_EQ(rig.resume(Resume::kContinue).kind, Stop::Kind::kBreakpoint);
    if (back_first) {
      for (int hit = 0; hit < 2; ++hit)
        EXPECT_EQ(rig.resume(Resume::kContinue).kind, Stop::Kind::kBreakpoint);
      EXPECT_GE(rig.target.history().snapshots(), 3U);
      for (int hit = 0; hit < 2; ++hit)
        EXPECT_EQ(rig.resume(Resume::kReverseContinue).kind, Stop::Kind::kBreakpoint);
    }
    rig.target.monitor("set ch1.voltage=2.5");
    if (back_first) {
      for (int hit = 0; hit < 2; ++hit)
        EXPECT_EQ(rig.resume(Resume::kContinue).kind, Stop::Kind::kBreakpoint);
      EXPECT_EQ(rig.resume(Resume::kReverseStep).kind, Stop::Kind::kStepped);
    }
    rig.target.remove_breakpoint(gdb::Breakpoint::kHardware, at);
    EXPECT_EQ(rig.resume(Resume::kContinue).kind, Stop::Kind::kExited);
    Outcome outcome = rig.outcome();
    outcome.sent.clear();
    return outcome;
  };
  const Outcome forward = run(false);
  EXPECT_NE(forward.console, straight_run().console);
  EXPECT_EQ(run(true), forward);
}

// Re-execution to a count equals stepping to it one instruction at a time,
// also where the count falls inside a countdown the board runs in closed
// form (stepping runs it pass by pass).
TEST(Reverse, RunToACountEqualsSteppingToIt) {
  Rig stepped, jumped;
  const std::uint32_t delay = stepped.address("delay_ms");
  stepped.target.add_breakpoint(gdb::Breakpoint::kHardware, delay);
  ASSERT_EQ(stepped.resume(Resume::kContinue).kind, Stop::Kind::kBreakpoint);
  stepped.target.remove_breakpoint(gdb::Breakpoint::kHardware, delay);
  auto& replay = const_cast<gdb::BoardReplay&>(stepped.target.replay());
  for (int i = 0; i < 3000; ++i)
    ASSERT_EQ(stepped.resume(Resume::kStep).kind, Stop::Kind::kStepped);
  auto& other = const_cast<gdb::BoardReplay&>(jumped.target.replay());
  ASSERT_EQ(other.run_to(replay.position(), false, kNoHalt).kind, Stop::Kind::kStepped);
  EXPECT_EQ(jumped.registers(), stepped.registers());
  EXPECT_EQ(jumped.board().cycles(), stepped.board().cycles());
  EXPECT_EQ(jumped.board().instructions(), stepped.board().instructions());
}

// A reverse continue stops at the previous hit, as it was going forward.
TEST(Reverse, ContinueLandsOnThePreviousHit) {
  Rig rig;
  const std::uint32_t at = rig.address("kolva_ch_data_get");
  rig.target.add_breakpoint(gdb::Breakpoint::kHardware, at);
  std::vector<std::vector<std::uint64_t>> registers;
  std::vector<Cycles> cycles;
  for (int hit = 0; hit < 3; ++hit) {
    ASSERT_EQ(rig.resume(Resume::kContinue).kind, Stop::Kind::kBreakpoint);
    registers.push_back(rig.registers());
    cycles.push_back(rig.board().cycles());
  }
  for (int hit = 1; hit >= 0; --hit) {
    const Stop stop = rig.resume(Resume::kReverseContinue);
    ASSERT_EQ(stop.kind, Stop::Kind::kBreakpoint);
    EXPECT_EQ(stop.address, at);
    EXPECT_EQ(rig.registers(), registers[static_cast<std::size_t>(hit)]);
    EXPECT_EQ(rig.board().cycles(), cycles[static_cast<std::size_t>(hit)]);
  }
  EXPECT_EQ(rig.resume(Resume::kReverseContinue).kind, Stop::Kind::kHistoryBegin);
  EXPECT_EQ(rig.board().instructions(), 0U);
  rig.target.remove_breakpoint(gdb::Breakpoint::kHardware, at);
  EXPECT_EQ(rig.resume(Resume::kContinue).kind, Stop::Kind::kExited);
  EXPECT_EQ(rig.outcome(), straight_run());
}

// Watchpoints too: a write to the tick counter (the first ones are the
// start-up's byte stores clearing it), hit going forward, is where a
// reverse continue stops, with the same registers.
TEST(Reverse, ContinueLandsOnThePreviousWatchpointHit) {
  Rig rig;
  const std::uint32_t tick = rig.address("uwTick");
  ASSERT_TRUE(rig.target.add_watchpoint(gdb::Watch::kWrite, tick, 4));
  std::vector<std::vector<std::uint64_t>> registers;
  std::vector<std::uint32_t> addresses;
  for (int hit = 0; hit < 3; ++hit) {
    const Stop stop = rig.resume(Resume::kContinue);
    ASSERT_EQ(stop.kind, Stop::Kind::kWatchpoint);
    addresses.push_back(stop.address);
    registers.push_back(rig.registers());
  }
  const Stop stop = rig.resume(Resume::kReverseContinue);
  ASSERT_EQ(stop.kind, Stop::Kind::kWatchpoint);
  EXPECT_EQ(stop.address, addresses[1]);
  EXPECT_EQ(rig.registers(), registers[1]);
  rig.target.remove_watchpoint(gdb::Watch::kWrite, tick, 4);
  EXPECT_EQ(rig.resume(Resume::kContinue).kind, Stop::Kind::kExited);
  EXPECT_EQ(rig.outcome(), straight_run());
}

// Debugger writes and scenario settings are inputs of the run: going back
// over them and forward again applies them where they were made.
TEST(Reverse, InputsAreAppliedAgainWhereTheyWereMade) {
  const auto run_with_inputs = [](int back) {
    Rig rig;
    const std::uint32_t at = rig.address("kolva_ch_data_get");
    rig.target.add_breakpoint(gdb::Breakpoint::kHardware, at);
    EXPECT_EQ(rig.resume(Resume::kContinue).kind, Stop::Kind::kBreakpoint);
    rig.target.monitor("set ch2.voltage=1.25");
    rig.target.write_register(1, 3);  // chan: channel 3 read in place of channel 1
    rig.target.remove_breakpoint(gdb::Breakpoint::kHardware, at);
    EXPECT_EQ(rig.resume(Resume::kStep).kind, Stop::Kind::kStepped);
    for (int i = 0; i < back; ++i)
      EXPECT_EQ(rig.resume(Resume::kReverseStep).kind, Stop::Kind::kStepped);
    EXPECT_EQ(rig.resume(Resume::kContinue).kind, Stop::Kind::kExited);
    return rig.outcome();
  };
  const Outcome forward = run_with_inputs(0);
  EXPECT_NE(forward.console, straight_run().console);
  EXPECT_EQ(run_with_inputs(1), forward);  // back to where they were given
  EXPECT_EQ(run_with_inputs(3), forward);  // back before it
}

// A patch of code that then ran (`b .` over HAL_IncTick), gone back over:
// the re-execution before it runs the old code as it was, not what was
// learnt from the patched one, and the run forward is the patched run.
TEST(Reverse, GoingBackOverAPatchRunsTheOldCode) {
  const auto run = [](bool back) {
    Rig rig;
    const std::uint32_t entry = rig.address("kolva_get_id");
    const std::uint32_t tick = rig.address("HAL_IncTick");
    rig.target.add_breakpoint(gdb::Breakpoint::kHardware, entry);
    EXPECT_EQ(rig.resume(Resume::kContinue).kind, Stop::Kind::kBreakpoint);
    const std::uint8_t spin[2] = {0xFE, 0xE7};
    EXPECT_EQ(rig.target.write_memory(tick, spin, 2), 2U);
    rig.target.add_breakpoint(gdb::Breakpoint::kHardware, tick);
    EXPECT_EQ(rig.resume(Resume::kContinue).kind, Stop::Kind::kBreakpoint);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(rig.resume(Resume::kStep).kind, Stop::Kind::kStepped);
    rig.target.remove_breakpoint(gdb::Breakpoint::kHardware, tick);
    if (back) {
      EXPECT_EQ(rig.resume(Resume::kReverseContinue).kind, Stop::Kind::kBreakpoint);  // the patch
      EXPECT_EQ(rig.resume(Resume::kReverseStep).kind, Stop::Kind::kStepped);
    }
    rig.target.remove_breakpoint(gdb::Breakpoint::kHardware, entry);
    EXPECT_EQ(rig.resume(Resume::kContinue).kind, Stop::Kind::kExited);
    return rig.outcome();
  };
  EXPECT_EQ(run(true), run(false));
}

// Flash programming as GDB's `load` does it: only inside flash or its boot
// alias (nothing happens elsewhere, a system reset request neither), whole
// sectors erased, a range longer than flash refused before anything is
// done.
TEST(Reverse, FlashProgrammingStaysInFlashAndErasesWholeSectors) {
  Rig rig;
  Board& board = rig.board();
  namespace mm = memory_map;
  const auto word = [&](std::uint32_t at) { return board.read_word(at).value_or(0xDEADBEEF); };
  const std::uint32_t sram = word(mm::kSram), sector1 = word(mm::kFlash + 0x4000);
  EXPECT_FALSE(rig.target.erase_flash(mm::kSram, 0x4000));
  EXPECT_FALSE(rig.target.erase_flash(mm::kFlash, 0xFFFFFFFFU));
  EXPECT_FALSE(rig.target.erase_flash(mm::kFlash + mm::kFlashSize - 4, 8));
  const std::uint8_t reset_request[4] = {0x04, 0x00, 0xFA, 0x05};  // AIRCR: VECTKEY, SYSRESETREQ
  EXPECT_FALSE(rig.target.write_flash(0xE000ED0CU, reset_request, 4));
  EXPECT_EQ(word(mm::kSram), sram);
  EXPECT_TRUE(board.errors().empty());
  // Four bytes in sector 0 (16 KiB, at its boot alias): the sector goes, the next stays.
  ASSERT_TRUE(rig.target.erase_flash(0x10, 4));
  for (const std::uint32_t at : {mm::kFlash, mm::kFlash + 0x3FFC, 0x2000U})
    EXPECT_EQ(word(at), 0xFFFFFFFFU) << std::hex << at;
  EXPECT_EQ(word(mm::kFlash + 0x4000), sector1);
  const std::uint8_t code[4] = {0x01, 0x02, 0x03, 0x04};
  ASSERT_TRUE(rig.target.write_flash(mm::kFlash + 0x100, code, 4));
  EXPECT_EQ(word(0x100), 0x04030201U);
}

// The log of debugger inputs counts in the history's budget: many large
// writes while halted never take it past the budget (older snapshots, and
// the inputs before the oldest kept, give way; at worst the history begins
// again where the board stands), the board keeps what was last written,
// going back stops at the oldest state kept, and `monitor reset` empties
// the log.
TEST(Reverse, TheInputLogStaysWithinTheHistorysBudget) {
  Session session{ElfImage::load(KOLVA_FIRMWARE_ELF), Scenario{}};
  constexpr std::size_t kBudget = std::size_t{4} << 20;
  BoardTarget target{session.board(), session.world(), kEnd, nullptr, false, kBudget};
  const auto at = *session.board().image().address_of("kolva_ch_data_get") & ~1U;
  target.add_breakpoint(gdb::Breakpoint::kHardware, at);
  ASSERT_EQ(target.resume(Resume::kContinue, kNoHalt).kind, Stop::Kind::kBreakpoint);
  std::vector<std::uint8_t> data(8000);
  const std::uint32_t ram = memory_map::kSram + 0x10000;
  for (int i = 0; i < 2000; ++i) {
    std::fill(data.begin(), data.end(), static_cast<std::uint8_t>(i));
    ASSERT_EQ(target.write_memory(ram, data.data(), data.size()), data.size());
    ASSERT_LE(target.history().bytes() + target.replay().kept_bytes(), kBudget) << "write " << i;
  }
  EXPECT_LT(target.replay().inputs(), 2000U);
  std::uint8_t back[8000];
  ASSERT_EQ(target.read_memory(ram, back, sizeof back), sizeof back);
  EXPECT_EQ(std::vector<std::uint8_t>(back, back + sizeof back), data);
  // Forward and back again: the writes stand, and the history ends where it begins.
  EXPECT_EQ(target.resume(Resume::kStep, kNoHalt).kind, Stop::Kind::kStepped);
  EXPECT_EQ(target.resume(Resume::kReverseStep, kNoHalt).kind, Stop::Kind::kStepped);
  EXPECT_EQ(target.resume(Resume::kReverseStep, kNoHalt).kind, Stop::Kind::kHistoryBegin);
  ASSERT_EQ(target.read_memory(ram, back, sizeof back), sizeof back);
  EXPECT_EQ(std::vector<std::uint8_t>(back, back + sizeof back), data);
  target.monitor("reset");
  EXPECT_EQ(target.replay().inputs(), 0U);
  EXPECT_EQ(target.replay().kept_bytes(), 0U);
}

// The records under a debugger keep a window too: a run far longer than its
// few snapshots reach keeps the last `history` console bytes, pin changes
// and frames and every one from the oldest snapshot kept on, never the
// whole run. Going back to the oldest snapshot finds the records as a run
// with all of them had them there, and the run on from it is that run.
TEST(Reverse, RecordsKeepAWindowBackToTheOldestSnapshot) {
  constexpr std::size_t kWindow = 4;
  constexpr std::size_t kBudget = std::size_t{1} << 20;  // three or four snapshots
  const Cycles end = cycles_from_seconds(30.0);
  const ElfImage image = ElfImage::load(KOLVA_FIRMWARE_ELF);
  Session session{image, Scenario{}};
  session.history = kWindow;
  BoardTarget target{session.board(), session.world(), end, nullptr, false, kBudget};
  target.set_session(&session, Session::Until{});
  // All its records, run alongside to the oldest snapshot.
  Session whole{image, Scenario{}};
  Board &board = session.board(), &all = whole.board();
  const auto to_oldest = [&] {
    const std::uint64_t oldest = target.history().oldest_position();
    ASSERT_GE(oldest, all.retired());
    if (oldest == all.retired()) return;
    all.stop_at_instruction(oldest);
    ASSERT_EQ(all.run_until(kNever), Board::Stop::Requested);
    ASSERT_EQ(all.retired(), oldest);
  };
  struct Kind {
    const char* name;
    std::uint64_t (*count)(const Board&);
    std::size_t (*kept)(const Board&);
  };
  const std::array<Kind, 3> kinds = {{
      {"console bytes", [](const Board& b) { return b.console_count(); },
       [](const Board& b) { return b.console_bytes().size(); }},
      {"pin changes", [](const Board& b) { return b.pin_event_count(); },
       [](const Board& b) { return b.pin_events().size(); }},
      {"frames", [](const Board& b) { return b.spi3().bus().frame_count(); },
       [](const Board& b) { return b.spi3().bus().frames().size(); }},
  }};
  // Each resume looks at the session first (which trims) and halts after
  // one slice: the window at a halt is the one the previous halt's oldest
  // snapshot set, and the slice's records on top.
  const auto every_slice = [] { return true; };
  std::array<std::uint64_t, 3> looked{}, floor{};
  int halts = 0;
  for (; halts < 1000 && board.seconds() < 20.0; ++halts) {
    ASSERT_EQ(target.resume(Resume::kContinue, every_slice).kind, Stop::Kind::kHalted);
    ASSERT_LE(target.history().bytes(), kBudget);
    for (std::size_t i = 0; i < 3; ++i) {
      const std::uint64_t count = kinds[i].count(board);
      EXPECT_LE(
          kinds[i].kept(board),
          std::max<std::uint64_t>(kWindow, looked[i] - floor[i]) * 3 / 2 + 1 + (count - looked[i]))
          << kinds[i].name << " at halt " << halts;
      looked[i] = count;
    }
    to_oldest();
    for (std::size_t i = 0; i < 3; ++i) {
      // Nothing from the oldest snapshot on is dropped.
      floor[i] = kinds[i].count(all);
      EXPECT_LE(looked[i] - kinds[i].kept(board), floor[i])
          << kinds[i].name << " at halt " << halts;
    }
  }
  EXPECT_GE(halts, 10);
  for (const Kind& k : kinds) EXPECT_LT(k.kept(board), k.count(board)) << k.name;

  // Back to the oldest snapshot, whose records are as they were there.
  ASSERT_EQ(target.resume(Resume::kReverseContinue, kNoHalt).kind, Stop::Kind::kHistoryBegin);
  ASSERT_EQ(board.retired(), all.retired());
  for (const Kind& k : kinds) EXPECT_EQ(k.count(board), k.count(all)) << k.name;
  const std::string& console = board.console();
  ASSERT_LE(console.size(), all.console().size());
  EXPECT_EQ(console, all.console().substr(all.console().size() - console.size()));
  ASSERT_FALSE(board.pin_events().empty());
  EXPECT_EQ(board.pin_events().back().when, all.pin_events().back().when);
  // On to the end: the run that kept everything.
  EXPECT_EQ(target.resume(Resume::kContinue, kNoHalt).kind, Stop::Kind::kExited);
  all.stop_at_instruction(Core::kNoLimit);
  whole.run_until(end);
  EXPECT_EQ(board.instructions(), all.instructions());
  EXPECT_EQ(board.cycles(), all.cycles());
  for (const Kind& k : kinds) EXPECT_EQ(k.count(board), k.count(all)) << k.name;
  EXPECT_EQ(board.console(), all.console().substr(all.console().size() - board.console().size()));
}

// Paced to the wall clock, the time the board sits halted passes on it
// with the core halted, and is part of the run's history: going back over
// the point where it passed and forward again passes it again, exactly;
// standing in the past, no time passes.
TEST(Reverse, HaltedTimeOfARealtimeRunIsPartOfItsHistory) {
  Session session{ElfImage::load(KOLVA_FIRMWARE_ELF), Scenario{}};
  BoardTarget target{session.board(), session.world(), kEnd, nullptr, true};
  std::int64_t wall = 0;
  target.wall_ns = [&wall] { return wall; };
  Board& board = session.board();
  const auto at = *board.image().address_of("main") & ~1U;
  target.add_breakpoint(gdb::Breakpoint::kHardware, at);
  ASSERT_EQ(target.resume(Resume::kContinue, kNoHalt).kind, Stop::Kind::kBreakpoint);
  const std::uint64_t here = board.retired();
  const Cycles before = board.cycles();
  wall += 300'000'000;  // 0.3 s at the breakpoint
  std::uint32_t word = 0;
  target.read_memory(memory_map::kSram, reinterpret_cast<std::uint8_t*>(&word), 4);
  const Cycles after = board.cycles();
  EXPECT_EQ(after - before, cycles_from_seconds(0.3));
  EXPECT_EQ(board.retired(), here);
  EXPECT_EQ(target.replay().inputs(), 1U);
  target.remove_breakpoint(gdb::Breakpoint::kHardware, at);
  ASSERT_EQ(target.resume(Resume::kStep, kNoHalt).kind, Stop::Kind::kStepped);
  for (int back = 0; back < 2; ++back)
    ASSERT_EQ(target.resume(Resume::kReverseStep, kNoHalt).kind, Stop::Kind::kStepped);
  EXPECT_EQ(board.retired(), here - 1);
  EXPECT_LE(board.cycles(), before);
  wall += 1'000'000'000;  // in the past: no time passes
  target.read_memory(memory_map::kSram, reinterpret_cast<std::uint8_t*>(&word), 4);
  ASSERT_EQ(target.resume(Resume::kStep, kNoHalt).kind, Stop::Kind::kStepped);
  EXPECT_EQ(board.retired(), here);
  EXPECT_EQ(board.cycles(), after);
  EXPECT_EQ(target.replay().inputs(), 1U);
}

}  // namespace
}  // namespace vboard
