// Carrier-board routing and keys against the carrier model.
#include <gtest/gtest.h>

#include "bench.h"
#include "tb_board.h"

namespace {

using Line = sim::CarrierBoard::Line;
using Position = sim::CarrierBoard::Position;

struct Write {
  std::uint16_t pin;
  bool high;
  bool operator==(const Write& o) const { return pin == o.pin && high == o.high; }
};

std::vector<Write> routing_writes() {
  std::vector<Write> out;
  for (const auto& w : host::events_of<host::PinWrite>()) {
    out.push_back({w.pin, w.level == GPIO_PIN_SET});
  }
  return out;
}

class TbBoard : public ::testing::Test {
 protected:
  bench::Bench b;
};

TEST_F(TbBoard, WritesEachLineInOrder) {
  const struct {
    std::uint8_t channel, v_a;
    std::vector<Write> writes;
  } cases[] = {
      // clang-format off
      {1, 0, {{GPIO_PIN_6, true}, {GPIO_PIN_11, true}, {GPIO_PIN_12, false}, {GPIO_PIN_7, false}, {GPIO_PIN_8, false}}},
      {8, 1, {{GPIO_PIN_6, false}, {GPIO_PIN_11, false}, {GPIO_PIN_12, true}, {GPIO_PIN_7, true}, {GPIO_PIN_8, true}}},
      {9, 0, {{GPIO_PIN_6, true}, {GPIO_PIN_11, false}, {GPIO_PIN_12, true}, {GPIO_PIN_7, false}, {GPIO_PIN_8, false}}},
      {3, 2, {{GPIO_PIN_6, false}, {GPIO_PIN_11, true}, {GPIO_PIN_12, false}, {GPIO_PIN_7, true}, {GPIO_PIN_8, false}}},
      {0, 0, {{GPIO_PIN_6, true}, {GPIO_PIN_11, true}, {GPIO_PIN_12, false}}},
      // clang-format on
  };
  for (const auto& c : cases) {
    host::clear_events();
    stm32_tb_channel_select(c.channel, c.v_a);
    EXPECT_EQ(routing_writes(), c.writes) << "channel " << int{c.channel};
  }
}

TEST_F(TbBoard, EveryChannelValueRoutesOneBank) {
  for (unsigned ch = 1; ch <= 255; ++ch) {
    stm32_tb_channel_select(static_cast<std::uint8_t>(ch), ch & 1U);
    const auto r = b.carrier.routing();
    ASSERT_TRUE(r.has_value()) << ch;
    const int expected = ch <= 4 ? static_cast<int>(ch) : 5 + static_cast<int>((ch - 1) % 4);
    EXPECT_EQ(r->channel, expected) << ch;
    EXPECT_EQ(r->position, (ch & 1U) ? Position::Current : Position::Voltage) << ch;
  }
}

TEST_F(TbBoard, ChannelZeroKeepsTheCodeLines) {
  stm32_tb_channel_select(8, 0);
  stm32_tb_channel_select(0, 0);
  EXPECT_TRUE(b.carrier.level(Line::CH1_4));
  EXPECT_FALSE(b.carrier.level(Line::CH5_8));
  EXPECT_TRUE(b.carrier.level(Line::CODE1));
  EXPECT_TRUE(b.carrier.level(Line::CODE0));
  EXPECT_EQ(b.carrier.routing()->channel, 4);
}

TEST_F(TbBoard, BankChangeOrder) {
  // 5 -> 4 raises the low bank before dropping the high one: both briefly on.
  stm32_tb_channel_select(5, 0);
  std::vector<std::optional<sim::CarrierBoard::Routing>> seen;
  b.carrier.on_route = [&](auto r, std::uint64_t) { seen.push_back(r); };
  stm32_tb_channel_select(4, 0);
  ASSERT_GE(seen.size(), 2U);
  EXPECT_FALSE(seen[0].has_value());
  EXPECT_TRUE(b.carrier.level(Line::CH1_4) && !b.carrier.level(Line::CH5_8));
}

// --- key_scan ------------------------------------------------------------

// A key script from per-read levels (true = pressed); past the end the key
// is released.
std::function<bool(int, unsigned)> script(std::vector<bool> key0, std::vector<bool> key1) {
  return [key0, key1](int key, unsigned i) {
    const auto& s = key == 0 ? key0 : key1;
    return i < s.size() && s[i];
  };
}

struct KeyCase {
  const char* what;
  std::vector<bool> key0, key1;
  std::uint8_t channel, v_a;
  std::uint8_t result, channel_after, v_a_after;
};

TEST_F(TbBoard, KeyScan) {
  const KeyCase cases[] = {
      {"no key", {}, {}, 3, 0, 0, 3, 0},
      {"bounce", {true, false}, {}, 3, 0, 0, 3, 0},
      {"key 0 steps the channel", {true, true}, {}, 3, 0, 1, 4, 0},
      {"8 wraps to 1", {true, true}, {}, 8, 0, 1, 1, 0},
      {"0 becomes 1", {true, true}, {}, 0, 0, 1, 1, 0},
      {"17 becomes 1", {true, true}, {}, 17, 0, 1, 1, 0},
      {"255 becomes 4", {true, true}, {}, 255, 0, 1, 4, 0},
      {"key 1 flips 0", {}, {true, true}, 3, 0, 1, 3, 1},
      {"key 1 flips 1", {}, {true, true}, 3, 1, 1, 3, 0},
      {"key 1 flips 5 to 0", {}, {true, true}, 3, 5, 1, 3, 0},
      {"both keys", {true, true}, {true, true}, 2, 0, 1, 3, 1},
      {"second reading decides", {false, true}, {true, false}, 2, 0, 1, 3, 0},
  };
  for (const auto& c : cases) {
    b.carrier = sim::CarrierBoard{};
    b.carrier.key_script = script(c.key0, c.key1);
    std::uint8_t channel = c.channel, v_a = c.v_a;
    EXPECT_EQ(key_scan(&channel, &v_a), c.result) << c.what;
    EXPECT_EQ(channel, c.channel_after) << c.what;
    EXPECT_EQ(v_a, c.v_a_after) << c.what;
  }
}

TEST_F(TbBoard, NoKeyCostsTwoReadsAndNoWait) {
  std::uint8_t channel = 1, v_a = 0;
  EXPECT_EQ(key_scan(&channel, &v_a), 0);
  EXPECT_EQ(host::events_of<host::PinRead>().size(), 2U);
  EXPECT_TRUE(host::events_of<host::PinWrite>().empty());
}

TEST_F(TbBoard, WaitsForKey0ThenKey1ReleasedBackToBack) {
  // Key 0 held for three more reads; key 1 released, then pressed again
  // once while key 0 is up, so the wait starts over with key 0.
  b.carrier.key_script = script({true, true, true, true, true}, {false, false, true});
  std::uint8_t channel = 1, v_a = 0;
  EXPECT_EQ(key_scan(&channel, &v_a), 1);
  EXPECT_EQ(channel, 2);
  std::vector<std::uint16_t> pins;
  for (const auto& r : host::events_of<host::PinRead>()) pins.push_back(r.pin);
  // two readings, key 0 until released (3 low + 1 high), key 1 low, key 0
  // high, key 1 high.
  const std::uint16_t k0 = GPIO_PIN_8, k1 = GPIO_PIN_13;
  EXPECT_EQ(pins, (std::vector<std::uint16_t>{k0, k1, k0, k1, k0, k0, k0, k0, k1, k0, k1}));
}

}  // namespace
