// The firmware's pin table and the simulation's wiring describe one board:
// every signal the simulation wires sits on the pin, and in the alternate
// function, that the firmware sets up for it.
#include <gtest/gtest.h>

#include <iterator>
#include <utility>
#include <vector>

#include "board_pins.h"
#include "board_wiring.h"

namespace {

using board_pins::Use;
using sim::wiring::Signal;

struct Same {
  Signal signal;
  Use use;
};

constexpr Same kSame[] = {
    {Signal::ChipSelect, Use::ChipSelect},
    {Signal::Sck, Use::Sck},
    {Signal::Miso, Use::Miso},
    {Signal::Mosi, Use::Mosi},
    {Signal::ConsoleTx, Use::ConsoleTx},
    {Signal::VA, Use::VA},
    {Signal::Code1, Use::Code1},
    {Signal::Code0, Use::Code0},
    {Signal::Ch1_4, Use::Ch1_4},
    {Signal::Ch5_8, Use::Ch5_8},
    {Signal::Key0, Use::Key0},
    {Signal::Key1, Use::Key1},
};

TEST(BoardPins, EverySimulatedSignalSitsWhereTheFirmwareSetsItUp) {
  ASSERT_EQ(std::size(kSame), std::size(sim::wiring::kPins)) << "a wired signal without its pair";
  for (const Same& s : kSame) {
    const sim::wiring::Pin& wired = sim::wiring::of(s.signal);
    const board_pins::Pin& set_up = board_pins::of(s.use);
    EXPECT_EQ(wired.port, set_up.letter()) << wired.name;
    EXPECT_EQ(wired.pin, set_up.number) << wired.name;
    const bool alternate = set_up.mode == GPIO_MODE_AF_PP;
    EXPECT_EQ(wired.alternate, alternate ? set_up.alternate : 0U) << wired.name;
  }
}

TEST(BoardPins, NoPinIsSetUpTwice) {
  std::vector<std::pair<board_pins::Port, int>> seen;
  const auto add = [&](const board_pins::Pin& p) {
    for (const auto& [port, number] : seen)
      EXPECT_FALSE(port == p.port && number == p.number) << p.letter() << int{p.number};
    seen.emplace_back(p.port, p.number);
  };
  for (const board_pins::Pin& p : board_pins::kGeneral) add(p);
  for (const board_pins::Pin& p : board_pins::kAlternate) add(p);
}

}  // namespace
