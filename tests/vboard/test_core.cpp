// The board's core on small ARM programs (tests/vboard/arm): cycle counts,
// exception entry and return, priorities, CPACR and bus errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "board.h"

namespace vboard {
namespace {

std::unique_ptr<Board> boot(const char* program, const std::vector<std::uint32_t>& params,
                            BoardOptions options = {}) {
  auto board = std::make_unique<Board>(
      ElfImage::load(std::string(VBOARD_TEST_PROGRAMS) + "/" + program + ".elf"), options);
  const std::uint32_t at = *board->image().address_of("params");
  for (std::size_t i = 0; i < params.size(); ++i)
    board->write_word(at + 4 * static_cast<std::uint32_t>(i), params[i]);
  board->on_enter("done", [](Board& b) { b.request_stop(); });
  return board;
}

std::uint32_t result(Board& board, std::uint32_t index) {
  return *board.read_word(*board.image().address_of("results") + 4 * index);
}

std::uint32_t symbol(Board& board, const char* name) {
  return *board.image().address_of(name);
}

// A word of the frame the running handler was entered with.
std::uint32_t stacked(Board& board, std::uint32_t word) {
  return *board.read_word(board.reg(UC_ARM_REG_SP) + 4 * word);
}

// --- Time -------------------------------------------------------------------

struct Countdown {
  std::uint32_t passes;
  bool fast_loops;
};

class CountdownCycles : public ::testing::TestWithParam<Countdown> {};

// nop (1) + subs (1) + bne (1, +P taken) per pass, the last not taken,
// then bx lr (1+P): 4 N + 1 cycles, 3 N + 1 instructions.
TEST_P(CountdownCycles, CostsFourCyclesPerPass) {
  BoardOptions options;
  options.fast_loops = GetParam().fast_loops;
  auto board = boot("cycles", {GetParam().passes, 0}, options);
  Cycles entered = 0, left = 0;
  std::uint64_t insn_entered = 0, insn_left = 0;
  board->on_enter("delay",
                  [&](Board& b) { entered = b.cycles(), insn_entered = b.instructions(); });
  board->on_return("delay", [&](Board& b) { left = b.cycles(), insn_left = b.instructions(); });
  ASSERT_EQ(board->run_for(1.0), Board::Stop::Requested);
  const std::uint64_t n = GetParam().passes;
  EXPECT_EQ(left - entered, 4 * n + 1);
  EXPECT_EQ(insn_left - insn_entered, 3 * n + 1);
  EXPECT_EQ(board->reg(UC_ARM_REG_R0), 0U);
  EXPECT_TRUE(board->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Passes, CountdownCycles,
                         ::testing::Values(Countdown{1, true}, Countdown{2, true},
                                           Countdown{1000, true}, Countdown{1000, false},
                                           Countdown{250000, true}, Countdown{250000, false}));

// Closed-form loops must leave every interrupt exactly where running pass by
// pass leaves it: same cycles, instructions and tick count at the end.
TEST(FastLoops, InterruptedCountdownMatchesPassByPass) {
  std::vector<std::uint64_t> figures[2];
  for (const bool fast : {true, false}) {
    BoardOptions options;
    options.fast_loops = fast;
    auto board = boot("cycles", {400000, 1}, options);
    ASSERT_EQ(board->run_for(1.0), Board::Stop::Requested);
    const std::uint32_t ticks = result(*board, 0);
    EXPECT_EQ(ticks, board->exceptions_taken()[Nvic::SysTick]);
    // 1 ms ticks over 1.6 M cycles of waiting plus the handlers.
    EXPECT_EQ(ticks, board->cycles() / 16000);
    figures[fast ? 0 : 1] = {board->cycles(), board->instructions(), ticks};
  }
  EXPECT_EQ(figures[0], figures[1]);
}

// WFI: time passes without instructions until the tick wakes the core.
TEST(Sleep, WfiWaitsForTheNextInterrupt) {
  auto board = boot("cycles", {0, 2});
  EXPECT_EQ(board->run_for(0.0105), Board::Stop::TimeReached);
  EXPECT_EQ(result(*board, 0), 10U);
  EXPECT_EQ(board->exceptions_taken()[Nvic::SysTick], 10U);
  EXPECT_LT(board->instructions(), 200U);
  EXPECT_TRUE(board->errors().empty());
}

// A probe set in the middle of a run sees code that ran before it was set
// (and so takes the fast path) as one set from the start does: the entries
// of a routine called every round, and the returns to its caller.
TEST(Probes, SetMidRunSeeWhatProbesSetAtTheStartSee) {
  constexpr Cycles kFrom = 3000;
  std::array<unsigned, 2> entries{}, returns{};
  for (const bool at_start : {true, false}) {
    auto board = boot("slices", {0, 200});
    unsigned& e = entries[at_start ? 0 : 1];
    unsigned& r = returns[at_start ? 0 : 1];
    const auto set = [&] {
      board->on_enter("delay", [&](Board& b) { e += b.cycles() >= kFrom ? 1U : 0U; });
      board->on_return("delay", [&](Board& b) { r += b.cycles() >= kFrom ? 1U : 0U; });
    };
    if (at_start) set();
    ASSERT_EQ(board->run_until(kFrom), Board::Stop::TimeReached);
    ASSERT_GT(board->reg(UC_ARM_REG_R5), 10U);  // rounds still to go
    if (!at_start) set();
    ASSERT_EQ(board->run_for(1.0), Board::Stop::Requested);
  }
  EXPECT_GT(entries[1], 10U);
  EXPECT_EQ(entries[1], entries[0]);
  // Every entry seen returns; probes set from the start also saw the entry
  // of a call that was under way at kFrom.
  EXPECT_EQ(returns[1], entries[1]);
  EXPECT_LE(returns[0] - returns[1], 1U);
}

// --- Exception entry and return ---------------------------------------------

struct Frame {
  bool floating_point;
  bool misaligned;
  std::uint32_t exc_return;
  std::uint32_t size;
  std::uint32_t handler_fp = 0;  // first FP instruction: 0 starts a block, 1 after a NOP, 2 none
  bool eager = false;            // FPCCR.LSPEN cleared: S0-S15 and FPSCR saved at entry
};

class ExceptionFrame : public ::testing::TestWithParam<Frame> {};

TEST_P(ExceptionFrame, IsPushedAlignedAndRestoredWhole) {
  const Frame f = GetParam();
  auto board = boot("frame", {f.floating_point, f.misaligned, 0, f.handler_fp, f.eager});
  ASSERT_EQ(board->run_for(0.01), Board::Stop::Requested);
  const std::uint32_t sp_before = *board->read_word(symbol(*board, "params") + 8);
  ASSERT_EQ(sp_before % 8, f.misaligned ? 4U : 0U);

  // What the handler saw.
  EXPECT_EQ(result(*board, 32), f.exc_return);
  const std::uint32_t frame = result(*board, 33);
  EXPECT_EQ(frame, sp_before - f.size - (f.misaligned ? 4U : 0U));
  EXPECT_EQ(frame % 8, 0U);
  EXPECT_EQ(result(*board, 34), symbol(*board, "after_pend"));
  EXPECT_EQ((result(*board, 35) >> 9) & 1U, f.misaligned ? 1U : 0U);  // stack-align bit
  EXPECT_EQ(result(*board, 35) & 0x1FFU, 0U);
  constexpr std::uint32_t kS0 = 0x3F800000U, kLspact = SystemControl::FPCCR_LSPACT,
                          kThread = SystemControl::FPCCR_THREAD,
                          kHfrdy = SystemControl::FPCCR_HFRDY;
  if (f.floating_point && f.eager) {
    EXPECT_EQ(result(*board, 36), kS0);  // saved at entry
    EXPECT_EQ(result(*board, 37) & kLspact, 0U);
    EXPECT_EQ(result(*board, 39), kS0);
  } else if (f.floating_point) {
    // Lazily: space reserved at FPCAR, S0-S15 and FPSCR saved there by the
    // handler's first floating-point instruction, if it has one.
    EXPECT_NE(result(*board, 36), kS0);
    EXPECT_EQ(result(*board, 37) & (kLspact | kThread | kHfrdy), kLspact | kThread | kHfrdy);
    EXPECT_EQ(result(*board, 38), frame + 0x20);
    EXPECT_EQ(result(*board, 39) == kS0, f.handler_fp != 2);
    EXPECT_EQ(result(*board, 40) & kLspact, f.handler_fp == 2 ? kLspact : 0U);
  } else {
    EXPECT_EQ(result(*board, 37) & kLspact, 0U);
  }

  // What the thread has after the return.
  if (f.floating_point) {
    for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(result(*board, i), kS0 + i) << "s" << i;
  }
  const std::uint32_t core[] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0xCCCCCCCC};
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(result(*board, 16 + i), core[i]);
  EXPECT_EQ((result(*board, 21) >> 2) & 1U, f.floating_point ? 1U : 0U);  // CONTROL.FPCA
  EXPECT_EQ(result(*board, 22), sp_before);
  EXPECT_EQ(result(*board, 23) & kLspact, 0U);
  EXPECT_EQ(board->exceptions_taken()[Nvic::SysTick], 1U);
  EXPECT_EQ(board->current_exception(), 0);
  EXPECT_TRUE(board->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Frames, ExceptionFrame,
                         ::testing::Values(Frame{true, true, 0xFFFFFFE9U, 0x68, 0},
                                           Frame{true, false, 0xFFFFFFE9U, 0x68, 1},
                                           Frame{true, false, 0xFFFFFFE9U, 0x68, 2},
                                           Frame{true, true, 0xFFFFFFE9U, 0x68, 0, true},
                                           Frame{true, false, 0xFFFFFFE9U, 0x68, 2, true},
                                           Frame{false, false, 0xFFFFFFF9U, 0x20},
                                           Frame{false, true, 0xFFFFFFF9U, 0x20}));

// A handler without floating point, pre-empted by one with it: the inner
// handler's first floating-point instruction saves the thread's registers
// into the space the outer entry reserved, and the outer return restores
// them from there.
TEST(LazyStacking, SavesIntoTheOuterFrameWhenANestedHandlerUsesFloatingPoint) {
  auto board = boot("lazy", {});
  ASSERT_EQ(board->run_for(0.01), Board::Stop::Requested);
  constexpr std::uint32_t kLspact = SystemControl::FPCCR_LSPACT;
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(result(*board, i), 0x40000000U + i) << "s" << i;
  EXPECT_EQ(result(*board, 16) & kLspact, kLspact);
  EXPECT_EQ(result(*board, 17) & kLspact, 0U);
  EXPECT_EQ(result(*board, 18), result(*board, 19) + 0x20);
  EXPECT_EQ(result(*board, 20), 0x40000000U);
  EXPECT_EQ(result(*board, 21) & kLspact, 0U);
  EXPECT_EQ(board->exceptions_taken()[Nvic::SysTick], 1U);
  EXPECT_EQ(board->exceptions_taken()[Nvic::Irq0], 1U);
  EXPECT_TRUE(board->errors().empty());
}

// Lazily or eagerly, the handler and the return take the same time: the
// save, made at the start of the block that needs it, is not charged.
TEST(LazyStacking, TakesTheTimeOfEagerStacking) {
  for (std::uint32_t handler_fp : {0U, 1U, 2U}) {
    std::vector<Cycles> spans;
    for (bool eager : {false, true}) {
      auto board = boot("frame", {1, 0, 0, handler_fp, eager});
      Cycles entered = 0, done = 0;
      board->on_enter("SysTick_Handler", [&](Board& b) { entered = b.cycles(); });
      board->on_enter("done", [&](Board& b) {
        done = b.cycles();
        b.request_stop();
      });
      ASSERT_EQ(board->run_for(0.01), Board::Stop::Requested);
      ASSERT_GT(done, entered);
      spans.push_back(done - entered);
    }
    EXPECT_EQ(spans[0], spans[1]) << "handler_fp " << handler_fp;
  }
}

// --- The stack's high-water mark --------------------------------------------

struct StackDepth {
  const char* name;
  std::uint32_t bytes;  // written by the thread below the initial SP
  bool floating_point;  // the exception then pushes the 26-word frame
  bool exception;
  std::uint32_t used;
};

class StackHighWater : public ::testing::TestWithParam<StackDepth> {};

// The stack is painted at reset; its mark is the deepest word written, by
// the program or by an exception entry.
TEST_P(StackHighWater, IsTheDeepestWordWritten) {
  const StackDepth d = GetParam();
  auto board = boot("stack", {d.bytes, d.floating_point, d.exception});
  ASSERT_EQ(board->run_for(0.01), Board::Stop::Requested);
  EXPECT_EQ(board->exceptions_taken()[Nvic::SysTick], d.exception ? 1U : 0U);
  EXPECT_EQ(symbol(*board, "__stack_top") - board->stack_high_water(), d.used);
  EXPECT_NE(board->summary().find(" " + std::to_string(d.used) + " of 1024 stack bytes used"),
            std::string::npos)
      << board->summary();
  EXPECT_EQ(board->summary().find("FULL") != std::string::npos, d.used == 1024U);
  // A reset paints the stack again.
  board->reset();
  EXPECT_EQ(board->stack_high_water(), symbol(*board, "__stack_top"));
}

INSTANTIATE_TEST_SUITE_P(
    Depths, StackHighWater,
    ::testing::Values(StackDepth{"untouched", 0, false, false, 0},
                      StackDepth{"pushes_only", 200, false, false, 200},
                      StackDepth{"basic_frame_below_pushes", 200, false, true, 200 + 0x20},
                      StackDepth{"fp_frame_below_pushes", 200, true, true, 200 + 0x68},
                      StackDepth{"whole_stack", 1024, false, false, 1024}),
    [](const ::testing::TestParamInfo<StackDepth>& p) { return std::string(p.param.name); });

// --- Priorities -------------------------------------------------------------

struct Priorities {
  std::uint32_t mode, prigroup, priority_a, priority_b;
  const char* log;
};

class InterruptOrder : public ::testing::TestWithParam<Priorities> {};

TEST_P(InterruptOrder, FollowsGroupPriorityThenSubpriorityThenNumber) {
  const Priorities p = GetParam();
  auto board = boot("nvic", {p.prigroup, p.priority_a, p.priority_b, p.mode});
  ASSERT_EQ(board->run_for(0.01), Board::Stop::Requested);
  std::string log;
  for (std::uint32_t at = symbol(*board, "results");; ++at) {
    const char c = static_cast<char>(*board->read_word(at) & 0xFFU);
    if (c == 0) break;
    log += c;
  }
  EXPECT_EQ(log, p.log);
  EXPECT_EQ(board->current_exception(), 0);
  EXPECT_TRUE(board->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterruptOrder,
    ::testing::Values(
        // A pends B from its handler: B pre-empts only with a better group.
        Priorities{0, 3, 0x80, 0x40, "ABaM"}, Priorities{0, 3, 0x40, 0x80, "AaBM"},
        Priorities{0, 3, 0x40, 0x40, "AaBM"},
        Priorities{0, 4, 0x60, 0x40, "ABaM"},  // groups [7:5]: 0x60 vs 0x40
        Priorities{0, 5, 0x60, 0x40, "AaBM"},  // groups [7:6]: both 0x40
        Priorities{0, 7, 0x80, 0x00, "AaBM"},  // no group bits at all
        // Both pending at once: lowest priority value first, then number.
        Priorities{1, 3, 0x80, 0x40, "BAaM"}, Priorities{1, 3, 0x40, 0x80, "AaBM"},
        Priorities{1, 3, 0x40, 0x40, "AaBM"}, Priorities{1, 7, 0x80, 0x40, "BAaM"},
        // SVC is taken at once and returns after the instruction.
        Priorities{2, 3, 0, 0, "SsM"}));

// --- Floating-point access ----------------------------------------------------

struct FpAccess {
  std::uint32_t mode;
  const char* faulting;      // symbol of the instruction that faults, or nullptr
  std::uint32_t set_before;  // register (r1 or r2) the block sets before it
  std::uint32_t value;
};

class FpAccessControl : public ::testing::TestWithParam<FpAccess> {};

TEST_P(FpAccessControl, DeniedCoprocessorIsAUsageFaultEscalated) {
  auto board = boot("cpacr", {GetParam().mode});
  const Board::Stop stop = board->run_for(0.01);
  if (GetParam().faulting == nullptr) {
    EXPECT_EQ(stop, Board::Stop::Requested);
    EXPECT_EQ(board->exceptions_taken()[Nvic::HardFault], 0U);
    return;
  }
  EXPECT_EQ(stop, Board::Stop::TimeReached);
  EXPECT_EQ(board->end_state().kind, EndKind::FaultHandler);
  EXPECT_EQ(board->current_exception(), Nvic::HardFault);
  EXPECT_NE(board->scs().cfsr() & SystemControl::CFSR_NOCP, 0U);
  EXPECT_NE(board->scs().hfsr() & SystemControl::HFSR_FORCED, 0U);
  EXPECT_EQ(stacked(*board, 6), symbol(*board, GetParam().faulting));  // the FP instruction
  // What ran before it in the same block did run.
  EXPECT_EQ(stacked(*board, GetParam().set_before), GetParam().value);
  EXPECT_TRUE(board->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, FpAccessControl,
                         ::testing::Values(FpAccess{0, "fp_insn", 1, 7}, FpAccess{1, nullptr, 0, 0},
                                           FpAccess{2, "fp_insn2", 2, 9},
                                           FpAccess{3, "fp_insn3", 1, 5},
                                           FpAccess{4, "fp_insn4", 2, 11}));

// --- Accesses no model covers -----------------------------------------------

struct BadAccess {
  std::uint32_t mode;
  bool faults;
  const char* says;
  const char* where;
};

class UncoveredAccess : public ::testing::TestWithParam<BadAccess> {};

TEST_P(UncoveredAccess, IsReportedWithTheCode) {
  const BadAccess a = GetParam();
  auto board = boot("bus", {a.mode});
  board->run_for(0.01);
  ASSERT_FALSE(board->errors().empty());
  const std::string& text = board->errors().front().text;
  EXPECT_NE(text.find(a.says), std::string::npos) << text;
  EXPECT_NE(text.find(a.where), std::string::npos) << text;
  EXPECT_EQ(board->errors().front().pc, symbol(*board, a.where));
  if (a.faults) {
    EXPECT_EQ(board->end_state().kind, EndKind::FaultHandler);
  } else {
    EXPECT_EQ(board->end_state().kind, EndKind::Running);  // parked on done
    EXPECT_EQ(board->exceptions_taken()[Nvic::HardFault], 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UncoveredAccess,
    ::testing::Values(BadAccess{0, true, "0x4000a000: no model covers", "bad_load"},
                      BadAccess{2, false, "RCC: read of 4 bytes at offset 0x090", "bad_load"},
                      BadAccess{3, false, "GPIOA at 0x40020000 while its clock is off",
                                "bad_store"},
                      BadAccess{4, true, "flash is not writable", "bad_store"}));

// The device's identity comes from units of the list outside peripheral
// space: system memory and the debug component on the PPB.
TEST(DeviceIdentity, ReadsAsTheFirmwareReadsIt) {
  auto board = boot("identity", {});
  EXPECT_EQ(board->run_for(0.01), Board::Stop::Requested);  // at done
  EXPECT_TRUE(board->errors().empty()) << board->errors().front().text;
  EXPECT_EQ(result(*board, 3), 2048U);            // Kbytes of flash
  EXPECT_EQ(result(*board, 4) & 0xFFFU, 0x419U);  // STM32F42x/43x
  EXPECT_EQ(result(*board, 4) >> 16, 0x2001U);    // revision 3
  EXPECT_EQ(result(*board, 5), 7U);
  for (std::uint32_t word = 0; word < 3; ++word)
    EXPECT_EQ(board->bus().peek(0x1FFF7A10 + 4 * word), result(*board, word));
  EXPECT_NE(result(*board, 0) | result(*board, 1) | result(*board, 2), 0U);
  EXPECT_EQ(board->bus().peek(0xE0042004), 7U);
}

// Nothing at all is mapped at 0x30000000: on the chip a load there is a
// precise BusFault, the firmware's to handle (no board error). The handler
// sees PRECISERR and BFARVALID, BFAR and the load stacked; the block that
// made it did not run past it.
TEST(UnmappedAccess, IsAPreciseBusFaultAtTheLoad) {
  auto board = boot("bus", {1});
  board->run_for(0.01);
  EXPECT_TRUE(board->errors().empty());
  EXPECT_EQ(board->end_state().kind, EndKind::FaultHandler);
  EXPECT_EQ(board->scs().cfsr(), SystemControl::CFSR_PRECISERR | SystemControl::CFSR_BFARVALID);
  EXPECT_EQ(board->scs().bfar(), 0x30000000U);
  EXPECT_EQ(stacked(*board, 6), symbol(*board, "bad_load"));
  EXPECT_NE(board->summary().find("CFSR 0x00008200 (PRECISERR BFARVALID), BFAR 0x30000000"),
            std::string::npos)
      << board->summary();
}

// A unit of the chip the board has no model for answers on the chip: no
// fault. The board stops there, naming unit and register, or reads zero,
// ignores the write and counts both.
TEST(UnmodelledUnit, StopsTheRunNamingTheRegisterWithoutAFault) {
  auto board = boot("bus", {5});
  EXPECT_EQ(board->run_for(0.01), Board::Stop::Ended);
  const EndState end = board->end_state();
  EXPECT_EQ(end.kind, EndKind::Unmodelled);
  EXPECT_EQ(end.where, "TIM8 ARR (0x4001042C): not modelled (read)");
  ASSERT_EQ(board->errors().size(), 1U);
  EXPECT_NE(board->errors()[0].text.find(end.where), std::string::npos);
  EXPECT_EQ(board->errors()[0].pc, symbol(*board, "unmodelled"));
  EXPECT_EQ(board->total_exceptions(), 0U);
  EXPECT_NE(board->summary().find("stopped at an unmodelled unit: TIM8 ARR"), std::string::npos);
}

TEST(UnmodelledUnit, WarnReadsZeroIgnoresWritesAndCountsPerRegister) {
  BoardOptions options;
  options.unmodelled = Unmodelled::Warn;
  auto board = boot("bus", {5}, options);
  board->set_reg(UC_ARM_REG_R3, 0xDEADBEEF);
  EXPECT_EQ(board->run_for(0.01), Board::Stop::Requested);  // at done
  EXPECT_EQ(board->reg(UC_ARM_REG_R3), 0U);
  EXPECT_TRUE(board->errors().empty());
  EXPECT_EQ(board->total_exceptions(), 0U);
  const Bus::UnmodelledCounts expected = {{0x4001042C, {2, 0}}, {0x50060800, {0, 1}}};
  EXPECT_EQ(board->bus().unmodelled_counts(), expected);
  EXPECT_NE(board->summary().find("unmodelled       TIM8 ARR (0x4001042C): 2 reads, 0 writes\n"
                                  "                 RNG CR (0x50060800): 0 reads, 1 writes\n"),
            std::string::npos)
      << board->summary();
}

// The MPU's registers are the chip's; its regions are not enforced. An
// enable is an unmodelled feature: the run stops there naming it, or the
// write is kept and counted and the regions stay unenforced (no fault).
TEST(UnmodelledUnit, MpuEnableIsAnUnmodelledFeatureUnderEitherPolicy) {
  for (const Unmodelled mode : {Unmodelled::Stop, Unmodelled::Warn}) {
    SCOPED_TRACE(mode == Unmodelled::Stop ? "stop" : "warn");
    BoardOptions options;
    options.unmodelled = mode;
    auto board = boot("bus", {6}, options);
    const Board::Stop stop = board->run_for(0.01);
    EXPECT_EQ(board->total_exceptions(), 0U);
    if (mode == Unmodelled::Stop) {
      EXPECT_EQ(stop, Board::Stop::Ended);
      EXPECT_EQ(board->end_state().kind, EndKind::Unmodelled);
      EXPECT_EQ(board->end_state().where,
                "MPU regions: not modelled (CTRL.ENABLE set, MPU CTRL (0xE000ED94))");
      EXPECT_EQ(board->errors().size(), 1U);
    } else {
      EXPECT_EQ(stop, Board::Stop::Requested);
      EXPECT_EQ(board->reg(UC_ARM_REG_R3), 5U);
      EXPECT_TRUE(board->errors().empty());
      const Bus::UnmodelledCounts expected = {{0xE000ED94, {0, 1}}};
      EXPECT_EQ(board->bus().unmodelled_counts(), expected);
      EXPECT_NE(board->summary().find("unmodelled       MPU CTRL (0xE000ED94): 0 reads, 1 writes"),
                std::string::npos)
          << board->summary();
    }
  }
}

// --- Pins between the peripherals and the outside world ------------------------

TEST(PinMux, PeripheralsReachTheBoardOnlyThroughTheirAlternateFunction) {
  for (const bool configured : {true, false}) {
    auto board = boot("pins", {configured});
    ASSERT_EQ(board->run_for(0.001), Board::Stop::Requested);  // at done
    board->run_for(0.001);  // the character needs 87 us on the line
    EXPECT_EQ(board->console(), configured ? "K" : "") << configured;
    ASSERT_EQ(board->spi3().bus().frames().size(), 1U);  // the byte is clocked either way (CS high)
    ASSERT_EQ(board->spi3().bus().frames()[0].bytes.size(), 1U);
    EXPECT_EQ(board->spi3().bus().frames()[0].bytes[0].mosi, 0x8CU);
    EXPECT_EQ(board->errors().size(), configured ? 0U : 2U);
    for (const BoardError& e : board->errors())
      EXPECT_NE(e.text.find("not in AF"), std::string::npos);
  }
}

// --- System reset ---------------------------------------------------------------

// SYSRESETREQ: the core starts again at the reset vector with its registers
// as at reset, SRAM as it was, RCC_CSR with the flags kept (cleared here by
// RMVF) and the cause added; time and counts go on.
TEST(SystemReset, RestartsFromTheVectorKeepingSramAndSaysWhy) {
  auto board = boot("reset", {0});
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* trace = open_memstream(&text, &size);
  board->set_trace(trace);
  ASSERT_EQ(board->run_for(0.01), Board::Stop::Requested);  // at done, second boot
  board->set_trace(nullptr);
  std::fclose(trace);
  const std::string traced = text != nullptr ? text : "";
  std::free(text);
  EXPECT_EQ(board->read_word(symbol(*board, "boots")), 2U);
  EXPECT_EQ(result(*board, 0), Rcc::CSR_PORRSTF | Rcc::CSR_PINRSTF | Rcc::CSR_BORRSTF);
  EXPECT_EQ(result(*board, 1), Rcc::CSR_SFTRSTF | Rcc::CSR_PINRSTF);
  EXPECT_EQ(board->reg(UC_ARM_REG_R5), 0U);  // set before the reset
  EXPECT_EQ(board->resets()[static_cast<std::size_t>(ResetCause::Software)], 1U);
  EXPECT_TRUE(board->errors().empty());
  EXPECT_EQ(board->end_kind(), EndKind::Running);
  EXPECT_NE(traced.find("] system reset (software)\n"), std::string::npos) << traced;
  EXPECT_NE(board->summary().find("\nresets           software 1\n"), std::string::npos);
}

// A reset from outside (NRST) at any point, and a snapshot taken before it:
// restored and run through the same reset, the board ends as it did.
TEST(SystemReset, FromThePinAndASnapshotSpansIt) {
  auto board = boot("reset", {1});
  ASSERT_EQ(board->run_for(0.001), Board::Stop::TimeReached);  // waiting, first boot
  const Board::Saved before = board->save();
  const auto through_reset = [&board] {
    board->request_reset(ResetCause::Pin);
    EXPECT_EQ(board->run_for(0.01), Board::Stop::Requested);
    return std::make_tuple(board->cycles(), board->instructions(), result(*board, 1),
                           board->read_word(symbol(*board, "boots")));
  };
  const auto straight = through_reset();
  EXPECT_EQ(std::get<2>(straight), Rcc::CSR_PINRSTF);
  EXPECT_EQ(std::get<3>(straight), 2U);
  board->restore(before);
  EXPECT_EQ(board->read_word(symbol(*board, "boots")), 1U);
  EXPECT_EQ(through_reset(), straight);
  EXPECT_EQ(board->resets()[static_cast<std::size_t>(ResetCause::Pin)], 1U);
}

// --- How a run ends ------------------------------------------------------------

struct Ending {
  std::uint32_t mode;
  EndKind kind;
  const char* where;
};

class RunEnd : public ::testing::TestWithParam<Ending> {};

TEST_P(RunEnd, IsToldFromWhereTheCoreSpins) {
  auto board = boot("ends", {GetParam().mode});
  EXPECT_EQ(board->run_for(0.01), Board::Stop::TimeReached);
  const EndState end = board->end_state();
  EXPECT_EQ(end.kind, GetParam().kind) << end.where;
  EXPECT_NE(end.where.find(GetParam().where), std::string::npos) << end.where;
  EXPECT_EQ(board->main_has_returned(), GetParam().kind == EndKind::MainReturned);
  if (board->main_has_returned()) {
    EXPECT_EQ(board->main_result(), -1);
  }
  EXPECT_TRUE(board->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, RunEnd,
                         ::testing::Values(Ending{0, EndKind::ErrorHandler, "Error_Handler"},
                                           Ending{1, EndKind::ErrorHandler, "interrupts masked"},
                                           Ending{2, EndKind::MainReturned, "main_returned"},
                                           Ending{3, EndKind::DefaultHandler, "IRQ 10"}));

// --- Images that cannot run ---------------------------------------------------

struct LoadSegment {
  std::uint32_t address;
  std::uint32_t memory_size;
  std::vector<std::uint8_t> bytes;
};

// A minimal ARM executable holding the given segments and no symbols.
ElfImage make_image(const std::vector<LoadSegment>& segments) {
  std::vector<std::uint8_t> f(52 + 32 * segments.size(), 0);
  const auto put16 = [&](std::size_t at, std::uint32_t v) {
    f[at] = static_cast<std::uint8_t>(v), f[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, v & 0xFFFFU), put16(at + 2, v >> 16);
  };
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::copy(std::begin(ident), std::end(ident), f.begin());
  put16(16, 2);   // executable
  put16(18, 40);  // ARM
  put32(20, 1);
  put32(28, 52);  // program headers
  put16(40, 52);
  put16(42, 32);
  put16(44, static_cast<std::uint32_t>(segments.size()));
  put16(46, 40);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::size_t ph = 52 + 32 * i;
    put32(ph, 1);  // PT_LOAD
    put32(ph + 4, static_cast<std::uint32_t>(f.size()));
    put32(ph + 8, segments[i].address);
    put32(ph + 12, segments[i].address);
    put32(ph + 16, static_cast<std::uint32_t>(segments[i].bytes.size()));
    put32(ph + 20, segments[i].memory_size);
    put32(ph + 24, 5);
    f.insert(f.end(), segments[i].bytes.begin(), segments[i].bytes.end());
  }
  return ElfImage::parse(f, "made.elf");
}

// Erased words where the core reads its initial SP and reset vector: the
// board says so and ends with the lockup counted, without running anything.
// The chip stays locked up: the firmware's end, not a board error.
TEST(BadImage, WithoutVectorTableLocksUpAtOnce) {
  Board board(make_image({{memory_map::kSram, 16, std::vector<std::uint8_t>(16, 0x55)}}));
  EXPECT_EQ(board.end_state().kind, EndKind::Lockup);
  EXPECT_EQ(board.run_for(0.01), Board::Stop::Ended);
  EXPECT_EQ(board.instructions(), 0U);
  EXPECT_EQ(board.lockups(), 1U);
  EXPECT_TRUE(board.errors().empty());
  EXPECT_NE(board.end_state().where.find("no vector table"), std::string::npos);
  EXPECT_NE(board.summary().find("lockup 1"), std::string::npos) << board.summary();
}

// Virtual size of this process in kB (Linux), or -1.
long virtual_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

// A segment reaching past the end of its memory is refused before anything
// is copied, and the engine opened for the board is closed again: an engine
// left open holds about 1 GB of address space, so a process that rejects
// many images would grow by that much each time.
TEST(BadImage, SegmentPastItsMemoryIsRefusedAndTheEngineFreed) {
  const std::uint32_t end_of_sram = memory_map::kSram + memory_map::kSramSize;
  const auto reject = [&] {
    EXPECT_THROW(Board(make_image({{end_of_sram - 8, 16, std::vector<std::uint8_t>(16, 1)}})),
                 std::runtime_error);
  };
  reject();
  const long before = virtual_kb();
  for (int i = 0; i < 20; ++i) reject();
  if (before > 0) {
    EXPECT_LT(virtual_kb() - before, 256L * 1024);
  }
  EXPECT_THROW(Board(make_image({{0x30000000U, 4, {1, 2, 3, 4}}})), std::runtime_error);
}

// Bytes beyond a segment's memory size are never copied.
TEST(BadImage, FileBytesBeyondTheMemorySizeStayOut) {
  std::vector<std::uint8_t> vectors(8, 0);
  vectors[3] = 0x20, vectors[4] = 0x09, vectors[7] = 0x08;  // SP 0x20000000, reset 0x08000009
  std::vector<std::uint8_t> code(16, 0xAA);
  try {
    Board board(
        make_image({{memory_map::kFlash, 8, vectors}, {memory_map::kSram + 0x100, 8, code}}));
    EXPECT_EQ(*board.read_word(memory_map::kSram + 0x104), 0xAAAAAAAAU);
    EXPECT_EQ(*board.read_word(memory_map::kSram + 0x108), 0U);
  } catch (const std::runtime_error&) {
    // A reader that refuses such a file outright is as good.
  }
}

// --- Runs cut into slices -----------------------------------------------------

// Everything a run leaves behind that a later instruction could see.
struct MachineState {
  std::vector<std::uint32_t> registers;
  std::uint64_t memory_checksum = 0;
  Cycles cycles = 0;
  std::uint64_t instructions = 0;
  std::vector<std::uint64_t> exceptions;
  std::size_t errors = 0;
  bool operator==(const MachineState& o) const {
    return registers == o.registers && memory_checksum == o.memory_checksum && cycles == o.cycles &&
           instructions == o.instructions && exceptions == o.exceptions && errors == o.errors;
  }
};

void PrintTo(const MachineState& s, std::ostream* os) {
  *os << "cycles " << s.cycles << ", instructions " << s.instructions << ", memory "
      << s.memory_checksum << ", pc " << std::hex << s.registers[15] << std::dec;
}

MachineState state_of(const Board& board) {
  MachineState s;
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) s.registers.push_back(board.reg(r));
  for (const int r : {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR,
                      UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FPSCR})
    s.registers.push_back(board.reg(r));
  for (int r = UC_ARM_REG_S0; r <= UC_ARM_REG_S31; ++r) s.registers.push_back(board.reg(r));
  std::uint64_t hash = 14695981039346656037ULL;
  for (std::uint32_t a = memory_map::kSram; a < memory_map::kSram + memory_map::kSramSize; a += 4)
    hash = (hash ^ *board.read_word(a)) * 1099511628211ULL;
  s.memory_checksum = hash;
  s.cycles = board.cycles();
  s.instructions = board.instructions();
  s.exceptions.assign(board.exceptions_taken().begin(), board.exceptions_taken().end());
  s.errors = board.errors().size();
  return s;
}

// A debugger's write to flash is undone by putting back a snapshot taken
// before it, and kept by one taken after it.
TEST(Snapshot, FlashComesBackAsLoadedOrAsSaved) {
  auto board = boot("cycles", {1, 0});
  const std::uint32_t at = symbol(*board, "done") & ~3U;
  const std::uint32_t loaded = *board->read_word(at);
  const Board::Saved clean = board->save();
  ASSERT_TRUE(board->write_word(at, ~loaded));
  const Board::Saved written = board->save();
  board->restore(clean);
  EXPECT_EQ(*board->read_word(at), loaded);
  board->restore(written);
  EXPECT_EQ(*board->read_word(at), ~loaded);
  board->restore(clean);
  EXPECT_EQ(*board->read_word(at), loaded);
}

struct SlicedProgram {
  const char* program;
  std::vector<std::uint32_t> params;
  const char* what;
};

void PrintTo(const SlicedProgram& p, std::ostream* os) {
  *os << p.program << ": " << p.what;
}

class SlicedRun : public ::testing::TestWithParam<SlicedProgram> {};

// One straight run and the same run cut into slices of any length, with and
// without closed-form loops, end in the very same machine state.
TEST_P(SlicedRun, EqualsOneStraightRun) {
  const Cycles end = cycles_from_seconds(0.005);
  const auto run = [&](bool fast, Cycles slice) {
    BoardOptions options;
    options.fast_loops = fast;
    auto board = std::make_unique<Board>(
        ElfImage::load(std::string(VBOARD_TEST_PROGRAMS) + "/" + GetParam().program + ".elf"),
        options);
    const std::uint32_t at = *board->image().address_of("params");
    for (std::size_t i = 0; i < GetParam().params.size(); ++i)
      board->write_word(at + 4 * static_cast<std::uint32_t>(i), GetParam().params[i]);
    while (board->cycles() < end)
      if (board->run_until(std::min(end, board->cycles() + slice)) == Board::Stop::Ended) break;
    return state_of(*board);
  };
  const MachineState straight = run(true, kNever);
  // The program got somewhere: the core ran and took its exceptions.
  EXPECT_GT(straight.instructions, 1000U) << GetParam().what;
  EXPECT_EQ(run(false, kNever), straight) << GetParam().what << ", instruction by instruction";
  for (const bool fast : {true, false}) {
    for (const Cycles slice :
         {Cycles{1}, Cycles{7}, Cycles{100}, Cycles{10'000}, cycles_from_seconds(2.0)}) {
      EXPECT_EQ(run(fast, slice), straight)
          << GetParam().what << ", slices of " << slice << " cycles, fast loops " << fast;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SlicedRun,
    ::testing::Values(
        SlicedProgram{"slices", {0, 1000}, "floating point under a floating-point SysTick"},
        SlicedProgram{"slices", {1, 40}, "WFI between ticks"},
        SlicedProgram{"cycles", {4000, 1}, "countdown under SysTick"},
        SlicedProgram{"cpacr", {0}, "denied floating point in mid-block"},
        SlicedProgram{"cpacr", {3}, "denied floating point at a block start"}));

// The time and instruction count the block hook adds a record to in one
// addition (Core::State::counts): against plain 64-bit counts, over runs of
// blocks the hook takes while its compare allows, and the slow path's work
// when it does not (the bases moved on, the block counted the plain way),
// with a branch refill taken off every third block. The hook's compare must
// agree with the time's compare with the deadline, and no count may carry
// or borrow across the halves: starts near 2^32 and far beyond, deadlines
// beyond the span, at the start and none, blocks of the largest cost.
struct CountsCase {
  Cycles start, check_at;
  std::uint32_t cycles, instructions;
  int blocks;
};
class Counts : public ::testing::TestWithParam<CountsCase> {};

TEST_P(Counts, AddUpAsPlainCountsAndMeetTheDeadlineAsTheTimeDoes) {
  const CountsCase& c = GetParam();
  Core::State s;
  s.set_cycles(c.start);
  s.set_check(c.check_at);
  Cycles time = c.start;
  std::uint64_t count = 0;
  const std::uint64_t cost = c.cycles | std::uint64_t{c.instructions} << 32;
  for (int i = 0; i < c.blocks; ++i) {
    const bool refill = i % 3 == 2;
    if (refill) --time;
    std::uint64_t counts = s.counts - (refill ? 1U : 0U);
    const bool fast = static_cast<std::uint32_t>(counts) < s.check_rel;
    if (time - s.cycles_base < Core::State::kSpan) {
      ASSERT_EQ(fast, time < c.check_at) << "block " << i;
    } else {
      ASSERT_FALSE(fast) << "block " << i;
    }
    if (fast) {
      s.counts = counts + cost;
    } else {
      if (refill) s.set_cycles(s.cycles() - 1);
      s.rebase(s.cycles());
      s.set_cycles(s.cycles() + c.cycles);
      s.add_instructions(c.instructions);
    }
    time += c.cycles;
    count += c.instructions;
    ASSERT_EQ(s.cycles(), time) << "block " << i;
    ASSERT_EQ(s.instructions(), count) << "block " << i;
  }
  // The slow path's own moves: back below the base (a block taken off
  // again) and far ahead (a countdown run in closed form).
  s.set_cycles(s.cycles() - 3 * Cycles{c.cycles});
  EXPECT_EQ(s.cycles(), time - 3 * Cycles{c.cycles});
  s.set_cycles(time + (Cycles{1} << 40));
  EXPECT_EQ(s.cycles(), time + (Cycles{1} << 40));
  EXPECT_EQ(s.instructions(), count);
}

INSTANTIATE_TEST_SUITE_P(
    Core, Counts,
    ::testing::Values(CountsCase{0, 1000, 3, 1, 500},
                      CountsCase{0, ~Cycles{0}, 0xFFFF, 0xFFFF, 40'000},  // past the span
                      CountsCase{(Cycles{1} << 32) - 100, (Cycles{1} << 32) + 50'000, 7, 2, 20'000},
                      CountsCase{Cycles{1} << 45, (Cycles{1} << 45) + 12'345, 5, 5, 5'000},
                      CountsCase{Cycles{1} << 45, 0, 4, 1, 50},  // attention asked for
                      CountsCase{10, 10, 1, 1, 10}));

}  // namespace
}  // namespace vboard
