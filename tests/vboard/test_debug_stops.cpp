// Debugger stops on the firmware image: a run stopped at breakpoints (at
// block starts and inside blocks), single-stepped and continued equals one
// straight run in console bytes, bus frames, cycles and instructions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board.h"

namespace vboard {
namespace {

constexpr double kSeconds = 3.5;  // set-up and the first readings

struct Outcome {
  std::string console;
  std::vector<std::vector<std::uint8_t>> frames;
  Cycles cycles;
  std::uint64_t instructions;
};

Outcome outcome(const Board& board) {
  Outcome o{board.console(), {}, board.cycles(), board.instructions()};
  for (const auto& frame : board.spi3().bus().frames()) {
    std::vector<std::uint8_t> bytes;
    for (const auto& b : frame.bytes) {
      bytes.push_back(b.mosi);
      bytes.push_back(b.miso);
    }
    o.frames.push_back(bytes);
  }
  return o;
}

std::unique_ptr<Board> make_board() {
  return std::make_unique<Board>(ElfImage::load(KOLVA_FIRMWARE_ELF));
}

struct Case {
  const char* name;
  const char* symbol;  // breakpoint at symbol + offset
  std::uint32_t offset;
  int hits;   // continue to it this many times
  int steps;  // then single steps
};

class DebugStops : public ::testing::TestWithParam<Case> {};

TEST_P(DebugStops, StoppedSteppedAndContinuedEqualsAStraightRun) {
  const Case& c = GetParam();
  auto straight = make_board();
  straight->run_for(kSeconds);
  const Cycles end = straight->cycles();

  auto board = make_board();
  const auto symbol = board->image().address_of(c.symbol);
  ASSERT_TRUE(symbol) << c.symbol;
  const std::uint32_t at = (*symbol & ~1U) + c.offset;
  board->set_breakpoints({at});
  for (int hit = 0; hit < c.hits; ++hit) {
    const auto stop = board->run_until(end);
    ASSERT_EQ(stop, Board::Stop::Requested)
        << "hit " << hit << " pc " << std::hex << board->pc() << " cycles " << std::dec
        << board->cycles() << " end " << end << " ended " << board->end_state().terminal();
    ASSERT_TRUE(board->at_debug_stop());
    ASSERT_EQ(board->pc(), at);
  }
  for (int step = 0; step < c.steps; ++step) {
    board->step_next_run();
    ASSERT_EQ(board->run_until(end), Board::Stop::Requested) << "step " << step;
    ASSERT_TRUE(board->at_debug_stop());
  }
  board->set_breakpoints({});
  ASSERT_EQ(board->run_until(end), Board::Stop::TimeReached);

  const Outcome a = outcome(*straight), b = outcome(*board);
  EXPECT_EQ(b.console, a.console);
  EXPECT_EQ(b.frames, a.frames);
  EXPECT_EQ(b.cycles, a.cycles);
  EXPECT_EQ(b.instructions, a.instructions);
}

INSTANTIATE_TEST_SUITE_P(Firmware, DebugStops,
                         ::testing::Values(Case{"entry", "kolva_get_id", 0, 1, 0},
                                           Case{"entry_then_steps", "kolva_get_id", 0, 1, 300},
                                           Case{"inside_a_block", "kolva_get_id", 4, 1, 40},
                                           Case{"every_delay", "delay_ms", 0, 3, 0},
                                           Case{"one_step", "kolva_get_id", 0, 1, 1},

                                           Case{"steps_in_the_delay_loop", "delay_ms", 0, 1, 2000},
                                           Case{"in_the_tick_handler", "HAL_IncTick", 2, 20, 10}),
                         [](const ::testing::TestParamInfo<Case>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace vboard
