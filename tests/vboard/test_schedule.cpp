// The events of a run in large numbers: a million time events, given in no
// particular order, each applied at its own moment in simulated time, in
// time order, at a cost of N log N (a test program prints "tick" every
// 10 ms all the while).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "session.h"

namespace vboard {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kEvents = 100000;  // the same, in the time a sanitized run takes
#else
constexpr std::size_t kEvents = 1000000;
#endif
constexpr Cycles kApart = cycles_from_seconds(5e-6);  // 80 cycles

Session console_session() {
  return Session(ElfImage::load(std::string(VBOARD_TEST_PROGRAMS) + "/console.elf"), Scenario{});
}

Event key_event(std::size_t i) {
  Event e;
  e.trigger.kind = Trigger::Kind::Time;
  e.trigger.seconds = seconds_from_cycles((i + 1) * kApart);
  e.action.kind = Action::Kind::Key;
  e.action.index = 0;
  e.action.flag = i % 2 == 0;  // pressed, released, pressed, ...
  return e;
}

double wall_seconds(Session& s, Cycles until) {
  const auto start = std::chrono::steady_clock::now();
  s.run_until(until);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Schedule, AMillionTimeEventsFireEachAtItsMomentInTimeOrder) {
  std::vector<std::size_t> order(kEvents);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(18));
  Session s = console_session();
  for (const std::size_t i : order) s.add_event(key_event(i));
  // When each took effect: the key's level as the world applied it.
  std::vector<std::pair<Cycles, bool>> applied;
  applied.reserve(kEvents);
  s.world().applied = [&](const Action& a) { applied.emplace_back(s.board().cycles(), a.flag); };
  const Cycles end = (kEvents + 1) * kApart;
  const double with_events = wall_seconds(s, end);
  ASSERT_EQ(applied.size(), kEvents);
  EXPECT_EQ(s.schedule().pending(), 0U);
  for (std::size_t i = 0; i < kEvents; ++i) {
    const Cycles at = (i + 1) * kApart;
    // At the block boundary at or after its moment, before the next event's.
    ASSERT_GE(applied[i].first, at) << i;
    ASSERT_LT(applied[i].first, at + kApart) << i;
    ASSERT_EQ(applied[i].second, i % 2 == 0) << i;
  }
  Session plain = console_session();
  const double without = wall_seconds(plain, end);
  std::printf("%zu time events over %.1f s simulated: %.3f s wall with them, %.3f s without\n",
              kEvents, seconds_from_cycles(end), with_events, without);
}

TEST(Schedule, EventsDueTogetherFireByTimeThenInTheOrderGiven) {
  Session s = console_session();
  std::vector<std::string> fired;
  s.world().applied = [&](const Action& a) { fired.push_back(a.text); };
  // Given after the moment they name, all four fire at the next look, by
  // their times, the two at the same time in the order given.
  s.run_until(cycles_from_seconds(0.01));
  for (const char* line : {"at 0.004 s: key0 = pressed", "at 0.002 s: key1 = pressed",
                           "at 0.004 s: key0 = released", "at 0.001 s: id = 7"})
    ASSERT_EQ(s.add_event(line), "") << line;
  EXPECT_EQ(s.schedule().next_time(), cycles_from_seconds(0.001));
  s.run_until(cycles_from_seconds(0.02));
  EXPECT_EQ(fired, (std::vector<std::string>{"id = 7", "key1 = pressed", "key0 = pressed",
                                             "key0 = released"}));
  EXPECT_EQ(s.schedule().next_time(), kNever);
}

}  // namespace
}  // namespace vboard

namespace vboard {
namespace {

// A run of simulated minutes with a window of records: what stays is the
// window (some 6 000 lines and their bytes), what went is counted,
// and the run goes on as without it.
TEST(History, ALongRunKeepsItsRecordsToTheWindow) {
  Session s = console_session();
  s.history = 100;
  ASSERT_EQ(s.expectations().add("never printed"), "");
  s.run_until(cycles_from_seconds(60.0));
  const Board& b = s.board();
  // Two lines first (20 000 characters, then 2 bytes), then a tick every 10 ms.
  EXPECT_GE(s.line_count(), 5900U);
  EXPECT_EQ(s.lines_dropped() + s.lines().size(), s.line_count());
  EXPECT_LE(s.lines().size(), 200U);
  EXPECT_EQ(s.lines().back().text, "tick");
  EXPECT_LE(b.console_bytes().size(), 200U);
  EXPECT_EQ(b.console().size(), b.console_bytes().size());
  EXPECT_EQ(b.console_count(), 20000 + 1 + 3 + 5 * (s.line_count() - 2));
  // The report of the expectation keeps the last lines of the wait.
  s.close_expectations("not met by the end of the run");
  const std::string report = s.expectations().failure_report();
  EXPECT_LE(s.expectations().since_last_match().size(), 2 * Expectations::kSinceKept);
  EXPECT_NE(report.find(" lines before these left out)"), std::string::npos);
  EXPECT_NE(report.rfind("    | tick\n"), std::string::npos);
}

}  // namespace
}  // namespace vboard
