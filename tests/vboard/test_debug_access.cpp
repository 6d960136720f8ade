// The debugger's access to the board on the firmware image: reads of every
// modelled register change nothing (model state, interrupt lines, the run
// after them), reads where no model answers fail without touching the
// firmware, and code the debugger writes is the code that runs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "memory_map.h"
#include "system_control.h"

namespace vboard {
namespace {

namespace mm = memory_map;
constexpr double kSeconds = 3.0;  // set-up and the first readings

std::unique_ptr<Board> make_board() {
  return std::make_unique<Board>(ElfImage::load(KOLVA_FIRMWARE_ELF));
}

std::uint32_t symbol(const Board& board, const char* name) {
  const auto at = board.image().address_of(name);
  EXPECT_TRUE(at) << name;
  return at.value_or(0) & ~1U;
}

std::vector<std::uint32_t> register_words(const Board& board) {
  std::vector<std::uint32_t> words;
  for (const PeripheralRow& row : board.bus().table())
    for (std::uint32_t at = row.base; at < row.base + row.size; at += 4) words.push_back(at);
  for (std::uint32_t at = SystemControl::kBase; at < SystemControl::kBase + 0x1000; at += 4)
    words.push_back(at);
  return words;
}

// What the models show and do next, as one comparable value: every
// register's view, every interrupt line, the next timed event, the errors
// reported and a fault waiting for the firmware.
struct ModelState {
  std::vector<std::optional<std::uint32_t>> registers;
  std::vector<bool> lines;
  Cycles next_event;
  std::size_t errors;
  bool fault;
  bool operator==(const ModelState& o) const {
    return registers == o.registers && lines == o.lines && next_event == o.next_event &&
           errors == o.errors && fault == o.fault;
  }
};

ModelState model_state(const Board& board) {
  ModelState s{
      {}, {}, board.bus().next_event(), board.errors().size(), board.bus().pending_fault()};
  for (const std::uint32_t at : register_words(board)) s.registers.push_back(board.bus().peek(at));
  for (const PeripheralRow& row : board.bus().table()) s.lines.push_back(row.unit->irq_level());
  return s;
}

// Every word of every unit in the peripheral table, of the system control
// space, and the bit-band words of SPI3's and USART1's status and data
// registers; at widths 1, 2 and 4 where they line up.
std::size_t read_every_register(const Board& board) {
  std::vector<std::uint32_t> words = register_words(board);
  for (const std::uint32_t reg : {mm::kSpi3 + 0x08, mm::kSpi3 + 0x0C, mm::kUsart1, mm::kUsart1 + 4})
    for (std::uint32_t bit = 0; bit < 32; ++bit)
      words.push_back(mm::kPeripheralBitBand + (reg - mm::kPeripherals) * 32 + bit * 4);
  std::size_t answered = 0;
  std::uint8_t bytes[4];
  for (const std::uint32_t at : words) {
    answered += board.debug_read(at, bytes, 4) == 4;
    board.debug_read(at + 1, bytes, 1);
    board.debug_read(at + 2, bytes, 2);
  }
  return answered;
}

// At SPI3's interrupt (a received byte waiting in DR, RXNE set) and now and
// then in between: the reads leave the models as they were, and the run
// goes on as a straight run does.
TEST(DebugAccess, ReadingEveryRegisterChangesNothing) {
  auto straight = make_board();
  straight->run_for(kSeconds);

  auto board = make_board();
  const Cycles end = straight->cycles();
  board->set_breakpoints({symbol(*board, "SPI3_IRQHandler")});
  int with_rxne = 0;
  for (int stop = 0; stop < 400; ++stop) {
    const Cycles slice = board->cycles() + cycles_from_seconds(0.05);
    if (board->run_until(std::min(end, slice)) == Board::Stop::TimeReached &&
        board->cycles() >= end)
      break;
    const auto sr = board->read_word(mm::kSpi3 + 0x08);
    ASSERT_TRUE(sr);
    with_rxne += (*sr & 1U) != 0;
    const ModelState before = model_state(*board);
    ASSERT_GT(read_every_register(*board), 0U);
    EXPECT_TRUE(model_state(*board) == before) << "at stop " << stop << ", SR " << *sr;
  }
  EXPECT_GE(with_rxne, 3);
  board->set_breakpoints({});
  board->run_until(end);
  EXPECT_EQ(board->console(), straight->console());
  EXPECT_EQ(board->spi3().bus().frames().size(), straight->spi3().bus().frames().size());
  EXPECT_EQ(board->cycles(), straight->cycles());
  EXPECT_EQ(board->instructions(), straight->instructions());
  EXPECT_TRUE(board->errors().empty());
}

// Addresses no model covers: nothing read, nothing reported, no fault
// waiting for the firmware; a read that runs into one stops there.
TEST(DebugAccess, UnmappedAddressesAnswerNothingAndTouchNothing) {
  auto board = make_board();
  board->run_for(0.5);
  const ModelState before = model_state(*board);
  std::uint8_t bytes[8] = {};
  for (const std::uint32_t at :
       {0x40008000U, 0xE0001004U, 0x60000000U, 0xFFFFFFFCU, 0x2002FFFFU + 1, 0x22600000U})
    EXPECT_EQ(board->debug_read(at, bytes, 4), 0U) << std::hex << at;
  EXPECT_EQ(board->debug_write(0x40008000U, bytes, 4), 0U);
  EXPECT_EQ(board->debug_read(mm::kSram + mm::kSramSize - 2, bytes, 8), 2U);
  EXPECT_EQ(board->debug_read(0x40003FFCU, bytes, 8), 4U);  // SPI3's last word, then nothing
  EXPECT_TRUE(model_state(*board) == before);
  // The SRAM bit-band alias: one bit of SRAM a word.
  const std::uint32_t byte = mm::kSram + 0x100;
  const std::uint8_t pattern = 0xA5;
  ASSERT_EQ(board->debug_write(byte, &pattern, 1), 1U);
  for (std::uint32_t bit = 0; bit < 8; ++bit)
    EXPECT_EQ(board->read_word(0x22000000U + 0x100 * 32 + bit * 4), (pattern >> bit) & 1U);
  board->run_for(1.0);
  EXPECT_TRUE(board->errors().empty());
  EXPECT_FALSE(board->end_state().terminal());
}

// `b .` over HAL_IncTick's first instruction, in flash and at its boot
// alias: the tick stops counting (the old translation would count on).
TEST(DebugAccess, PatchedCodeRuns) {
  for (const std::uint32_t alias : {0U, mm::kFlash}) {
    auto board = make_board();
    board->run_for(2.0);  // SysTick counts from 1.25 s on
    const std::uint32_t tick = symbol(*board, "uwTick");
    const std::uint32_t inc = symbol(*board, "HAL_IncTick") - mm::kFlash + alias;
    const std::uint8_t spin[2] = {0xFE, 0xE7};
    ASSERT_EQ(board->debug_write(inc, spin, 2), 2U);
    std::uint8_t back[2];
    ASSERT_EQ(board->debug_read(inc - alias + mm::kFlash, back, 2), 2U);
    EXPECT_EQ(std::memcmp(back, spin, 2), 0);
    board->run_for(0.01);  // into the first tick's handler, which now spins
    const auto first = board->read_word(tick);
    ASSERT_TRUE(first);
    board->run_for(0.1);
    EXPECT_EQ(board->read_word(tick), first) << "written at " << std::hex << inc;
    EXPECT_EQ(board->pc(), inc - alias + mm::kFlash);
  }
}

// Watchpoints by address, length and kind. HAL_IncTick reads uwTick and
// then writes it: with a read and a write watchpoint on it the read hits
// first and says so; removing one kind leaves the other; a range that runs
// past the top of the address space covers up to it and nothing below its
// start.
TEST(DebugAccess, WatchpointsKeepTheirKindAndRange) {
  auto board = make_board();
  board->run_for(1.5);
  const std::uint32_t tick = symbol(*board, "uwTick");
  board->add_watch(tick, 4, false, true);
  board->add_watch(tick, 4, true, false);
  EXPECT_FALSE(board->remove_watch(tick, 4, true, true));  // no access watchpoint there
  ASSERT_EQ(board->run_for(0.01), Board::Stop::Requested);
  ASSERT_TRUE(board->watch_hit());
  EXPECT_EQ(board->watch_hit()->address, tick);
  EXPECT_FALSE(board->watch_hit()->write);
  EXPECT_TRUE(board->watch_hit()->reads);
  board->clear_watch_hit();
  EXPECT_TRUE(board->remove_watch(tick, 4, true, false));
  ASSERT_EQ(board->run_for(0.01), Board::Stop::Requested);
  ASSERT_TRUE(board->watch_hit());
  EXPECT_TRUE(board->watch_hit()->write);
  EXPECT_TRUE(board->watch_hit()->writes);
  board->clear_watch_hit();
  EXPECT_TRUE(board->remove_watch(tick, 4, false, true));
  EXPECT_EQ(board->memory_hooks(), 0U);

  // Peripheral space and above, with a length that passes 2^32: the
  // firmware reads code and SRAM all the time, and none of it hits.
  board->add_watch(mm::kPeripherals, 0xFFFFFFFFU, true, false);
  ASSERT_EQ(board->run_for(0.5), Board::Stop::Requested);
  ASSERT_TRUE(board->watch_hit());
  EXPECT_GE(board->watch_hit()->address, mm::kPeripherals);
  board->clear_watch_hit();
  EXPECT_TRUE(board->remove_watch(mm::kPeripherals, 0xFFFFFFFFU, true, false));
}

// Many watchpoints added and removed, some hit on the way: nothing stays
// behind, and the run afterwards equals a straight one.
TEST(DebugAccess, WatchpointsAddedAndRemovedLeaveNothingBehind) {
  auto straight = make_board();
  straight->run_for(kSeconds);
  auto board = make_board();
  board->run_for(1.5);
  const std::uint32_t tick = symbol(*board, "uwTick");
  for (int i = 0; i < 1000; ++i) {
    const auto at = tick + static_cast<std::uint32_t>(i % 4);
    board->add_watch(at, 1, i % 2 == 0, true);
    if (i % 100 == 0) {
      EXPECT_EQ(board->run_until(board->cycles() + cycles_from_seconds(0.01)),
                Board::Stop::Requested);
      board->clear_watch_hit();
    }
    EXPECT_TRUE(board->remove_watch(at, 1, i % 2 == 0, true));
  }
  EXPECT_EQ(board->memory_hooks(), 0U);
  board->run_until(straight->cycles());
  EXPECT_EQ(board->console(), straight->console());
  EXPECT_EQ(board->cycles(), straight->cycles());
  EXPECT_EQ(board->instructions(), straight->instructions());
}

}  // namespace
}  // namespace vboard
