// EXTI on its own, against RM0090's description: edges, the software
// trigger, PR's write-1-to-clear and the grouping of lines on interrupts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/exti.h"

#include "fake_bus.h"
namespace vboard {
namespace {

using test_support::FakeBus;

struct Fixture {
  FakeBus bus;
  Exti exti{bus};
  std::uint32_t pins = 0;  // line 0..15 levels
  Fixture() {
    exti.line_level = [this](int line) { return std::optional<bool>((pins >> line) & 1U); };
    exti.advance(0);  // the first sample: levels, no edge
  }
  void set(int line, bool level) {
    pins = level ? pins | (1U << line) : pins & ~(1U << line);
    exti.advance(0);
  }
  std::uint32_t pr() { return exti.read(Exti::PR, 4); }
};

TEST(Exti, SelectedEdgesOnEnabledLinesSetPending) {
  Fixture f;
  f.exti.write(Exti::RTSR, 1U << 8, 4);
  f.exti.write(Exti::FTSR, (1U << 8) | (1U << 13), 4);
  f.set(8, true);
  EXPECT_EQ(f.pr(), 0U) << "masked in IMR: no request";
  f.set(8, false);
  f.exti.write(Exti::IMR, (1U << 8) | (1U << 13), 4);
  f.set(3, true);
  EXPECT_EQ(f.pr(), 0U) << "no trigger selected on line 3";
  f.set(8, true);
  EXPECT_EQ(f.pr(), 1U << 8);
  f.set(13, true);
  EXPECT_EQ(f.pr(), 1U << 8) << "line 13 takes falling edges only";
  f.set(13, false);
  EXPECT_EQ(f.pr(), (1U << 8) | (1U << 13));
  EXPECT_EQ(f.exti.irq_levels(), (1U << 5) | (1U << 6)) << "EXTI9_5 and EXTI15_10";
  // rc_w1, through a byte lane: 1 clears, 0 leaves.
  f.exti.write(Exti::PR + 1, 0x01, 1);
  EXPECT_EQ(f.pr(), 1U << 13);
  f.exti.write(Exti::PR, 0, 4);
  EXPECT_EQ(f.pr(), 1U << 13);
  f.exti.write(Exti::PR, 0xFFFFFFFFU, 4);
  EXPECT_EQ(f.pr(), 0U);
  EXPECT_EQ(f.exti.irq_levels(), 0U);
}

TEST(Exti, EachOfLinesZeroToFourHasItsOwnInterrupt) {
  Fixture f;
  f.exti.write(Exti::RTSR, 0xFFFFU, 4);
  f.exti.write(Exti::IMR, 0x7FFFFFU, 4);
  for (int line = 0; line < 16; ++line) {
    f.set(line, true);
    const std::uint32_t want = line < 5 ? 1U << line : line < 10 ? 1U << 5 : 1U << 6;
    EXPECT_EQ(f.exti.irq_levels(), want) << line;
    f.exti.write(Exti::PR, 1U << line, 4);
  }
}

TEST(Exti, SoftwareTriggerOnEnabledLinesSetsPendingAndClearsWithIt) {
  Fixture f;
  f.exti.write(Exti::IMR, (1U << 2) | (1U << 22), 4);
  f.exti.write(Exti::SWIER, (1U << 1) | (1U << 2) | (1U << 22), 4);
  EXPECT_EQ(f.pr(), (1U << 2) | (1U << 22)) << "line 1 is masked";
  EXPECT_EQ(f.exti.irq_levels(), (1U << 2) | (1U << 13)) << "EXTI2 and RTC_WKUP";
  f.exti.write(Exti::PR, (1U << 1) | (1U << 22), 4);
  EXPECT_EQ(f.exti.read(Exti::SWIER, 4), 1U << 2) << "cleared with the pending bit";
  // Written 1 again while it is 1: nothing new.
  f.exti.write(Exti::PR, 1U << 2, 4);
  EXPECT_EQ(f.exti.read(Exti::SWIER, 4), 0U);
  f.exti.write(Exti::SWIER, 1U << 2, 4);
  EXPECT_EQ(f.pr(), 1U << 2) << "0 to 1 again: pending again";
  EXPECT_TRUE(f.bus.reports.empty());
  f.exti.write(Exti::EMR, 1U, 4);
  EXPECT_EQ(f.bus.reports, std::vector<std::string>{"EXTI+4"}) << "events are not modelled";
}

}  // namespace
}  // namespace vboard
