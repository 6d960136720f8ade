// Scenario events and console expectations: the grammar and its errors, and
// events at a time, at a frame and on a console line changing what the
// firmware reads at that point and not before (the demo image on the board).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "scenario.h"
#include "session.h"

namespace vboard {
namespace {

// --- Grammar ---------------------------------------------------------------------

struct Line {
  const char* text;
  const char* error;  // nullptr: accepted; else a piece of the message
};

TEST(ScenarioGrammar, LinesAreSettingsOrEventsAndEveryFaultIsNamed) {
  const Line table[] = {
      {"ch3.voltage = 1.5", nullptr},
      {"ch1.count = -0x800000", nullptr},
      {"ch1.count = 0xFFFFFF", nullptr},
      {"id = 0xFFFFFFFF", nullptr},
      {"module = reset", nullptr},
      {"bus = running", nullptr},
      {"at 12.5 s: ch3.voltage = 1.0", nullptr},
      {"at 3: key0 = pressed", nullptr},
      {"at frame 40: bus = stalled", nullptr},
      {"at frame 4294967295: module = absent", nullptr},
      {"on console /^id: /: key0 = pressed", nullptr},
      {"on console /a\\/b#c/: key1 = released  # the '#' in the pattern stays", nullptr},
      {"  # only a comment", nullptr},
      {"ch9.voltage = 1", "channel must be 1..8"},
      {"ch3.voltage = nan", "not a finite number"},
      {"ch3.current = inf", "not a finite number"},
      {"ch3.voltage = 1e999", "not a finite number"},
      {"ch3.voltage = 1V", "not a number"},
      {"ch1.count = 0x1000000", "out of range"},
      {"ch1.count = -0x800001", "out of range"},
      {"id = 0x100000000", "out of range"},
      {"id = -1", "out of range"},
      {"id = 99999999999999999999999", "out of range"},
      {"status = 0x100", "out of range"},
      {"stall_at = nan", "not a finite number"},
      {"stall_at = -1", "out of range"},
      {"stall_at = 2e9", "out of range"},
      {"stall_frame = 4294967296", "out of range"},
      {"module = sideways", "module must be absent, present or reset"},
      {"bus = slow", "bus must be stalled or running"},
      {"colour = red", "unknown setting"},
      {"ch3.voltage", "expected key = value"},
      {"at 5 s ch3.voltage = 1", "needs ':'"},
      {"at nan s: key0 = pressed", "event time"},
      {"at -2 s: key0 = pressed", "event time"},
      {"at frame -1: key0 = pressed", "frame number"},
      {"at frame 4294967296: key0 = pressed", "frame number"},
      {"at 1 s: key2 = pressed", "unknown setting"},
      {"on console /x: key0 = pressed", "no closing '/'"},
      {"on console /(/: key0 = pressed", "bad pattern"},
      {"on console /x/ key0 = pressed", "needs ':' after its pattern"},
      {"on uart /x/: key0 = pressed", "on console"},
  };
  for (const Line& l : table) {
    Scenario s;
    const std::string error = s.add_line(l.text, "t:1");
    if (l.error == nullptr) {
      EXPECT_EQ(error, "") << l.text;
    } else {
      EXPECT_NE(error.find(l.error), std::string::npos) << l.text << " -> " << error;
    }
  }
}

TEST(ScenarioGrammar, EventsKeepTheirTriggerAndSettingsTheirOrder) {
  Scenario s;
  ASSERT_EQ(s.parse("ch2.voltage = 1\nch2.count = 0x10\nch2.current = 3\n"
                    "at 2.5 s: ch2.voltage = -1\nat frame 7: module = absent\n"
                    "on console /^id: /: key0 = pressed\n",
                    "t"),
            "");
  // A count replaces both units set before it; a later unit replaces the count's.
  EXPECT_FALSE(s.volts[1]);
  EXPECT_EQ(s.counts[1], 0x10);
  EXPECT_EQ(s.milliamps[1], 3.0);
  ASSERT_EQ(s.events.size(), 3U);
  EXPECT_EQ(s.events[0].trigger.kind, Trigger::Kind::Time);
  EXPECT_EQ(s.events[0].trigger.seconds, 2.5);
  EXPECT_EQ(s.events[0].origin, "t:4");
  EXPECT_EQ(s.events[1].trigger.kind, Trigger::Kind::Frame);
  EXPECT_EQ(s.events[1].trigger.frame, 7U);
  EXPECT_EQ(s.events[2].trigger.kind, Trigger::Kind::Console);
  EXPECT_EQ(s.events[2].trigger.pattern, "^id: ");
  // The 24-bit pattern of a negative count is that count.
  ASSERT_EQ(s.set("ch1.count=0xFFFFFF"), "");
  EXPECT_EQ(s.counts[0], -1);
  // The option form: "key=value@seconds".
  ASSERT_EQ(s.set("key1=pressed@0.25"), "");
  EXPECT_EQ(s.events.back().trigger.seconds, 0.25);
  EXPECT_NE(s.set("key1=pressed@inf").find("not a finite number"), std::string::npos);
}

TEST(ScenarioFiles, ErrorsNameTheFileTheLineAndWhy) {
  const std::string path = ::testing::TempDir() + "/bad.scenario";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("ch1.voltage = 1\n\nat 2 s: ch1.voltage = nan\n", f);
  std::fclose(f);
  Scenario s;
  const std::string error = s.load(path);
  EXPECT_EQ(error.rfind(path + ":3: ", 0), 0U) << error;
  EXPECT_NE(error.find("not a finite number"), std::string::npos) << error;

  struct NotAFile {
    const char* path;
    const char* says;
  };
  const NotAFile table[] = {
      {"/", "is a directory"},
      {"/dev/null", "is a device"},
      {"/proc/self/mem", "read error"},  // a regular file whose read fails (EIO)
      {"/nonexistent/x.scenario", "cannot open"},
  };
  for (const NotAFile& n : table) {
    Scenario other;
    const std::string e = other.load(n.path);
    EXPECT_NE(e.find(n.says), std::string::npos) << n.path << " -> " << e;
  }
}

// --- Events on the running demo --------------------------------------------------

constexpr std::uint8_t kReadCh3 = 0x82;  // read bit | CH3
constexpr std::int32_t kBefore = 0x000100, kAfter = 0x054321;

// Counts the module sent in each read of channel 3, with the frame numbers.
struct Ch3Read {
  std::size_t frame;
  std::int32_t count;
  Cycles select, deselect;
};

std::vector<Ch3Read> ch3_reads(const Board& board) {
  std::vector<Ch3Read> out;
  const auto& frames = board.frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& b = frames[i].bytes;
    if (b.size() != 4 || b[0].mosi != kReadCh3) continue;
    const std::uint32_t raw = b[1].miso | b[2].miso << 8 | b[3].miso << 16;
    const auto count = static_cast<std::int32_t>(raw << 8) >> 8;
    out.push_back({i, count, frames[i].select, frames[i].deselect});
  }
  return out;
}

std::unique_ptr<Session> demo(const std::vector<std::string>& lines) {
  Scenario s;
  EXPECT_EQ(s.set("ch3.count", std::to_string(kBefore)), "");
  for (const std::string& l : lines) EXPECT_EQ(s.add_line(l, "test"), "") << l;
  return std::make_unique<Session>(ElfImage::load(KOLVA_FIRMWARE_ELF), s);
}

// The first two reads of channel 3 (voltage pass, then current pass) of a
// run without events: the moments the events below are placed against.
const std::vector<Ch3Read>& baseline() {
  static const std::vector<Ch3Read> reads = [] {
    auto session = demo({});
    session->run_until(cycles_from_seconds(25.0));
    return ch3_reads(session->board());
  }();
  return reads;
}

TEST(Events, AtATimeShowInTheFirstReadAfterItAndNotBefore) {
  const auto& base = baseline();
  ASSERT_GE(base.size(), 2U);
  ASSERT_EQ(base[0].count, kBefore);
  // Just after the first read ends, and just before the second begins.
  for (const Cycles at : {base[0].deselect + 16, base[1].select - 16}) {
    char line[96];
    std::snprintf(line, sizeof line, "at %.7f s: ch3.count = %d", seconds_from_cycles(at), kAfter);
    auto session = demo({line});
    session->run_until(cycles_from_seconds(25.0));
    const auto reads = ch3_reads(session->board());
    ASSERT_GE(reads.size(), 2U);
    EXPECT_EQ(reads[0].count, kBefore) << line;
    EXPECT_EQ(reads[1].count, kAfter) << line;
  }
}

TEST(Events, AtAFrameShowInThatFrameAndNotTheOneBefore) {
  const auto& base = baseline();
  const std::size_t second = base[1].frame;
  auto session =
      demo({"at frame " + std::to_string(second) + ": ch3.count = " + std::to_string(kAfter)});
  session->run_until(cycles_from_seconds(25.0));
  const auto reads = ch3_reads(session->board());
  ASSERT_GE(reads.size(), 2U);
  EXPECT_EQ(reads[0].count, kBefore);
  EXPECT_EQ(reads[1].frame, second);
  EXPECT_EQ(reads[1].count, kAfter);
}

TEST(Events, OnAConsoleLineShowInTheNextReadAndNotInTheLinesRead) {
  // The line of channel 3 comes from the read before it: that read keeps the
  // old count, the next one (current pass) has the new.
  auto session = demo({"on console /^channel 3 voltage/: ch3.count = " + std::to_string(kAfter)});
  session->run_until(cycles_from_seconds(25.0));
  const auto reads = ch3_reads(session->board());
  ASSERT_GE(reads.size(), 2U);
  EXPECT_EQ(reads[0].count, kBefore);
  EXPECT_EQ(reads[1].count, kAfter);
}

TEST(Events, ModuleAndBusComeBackAndKeysChangeTheirPins) {
  // Unplugged from 3.5 s: reads give all ones; plugged back at 6.5 s it
  // powers on with the scenario's signals and answers again.
  auto session =
      demo({"at 3.5 s: module = absent", "at 6.5 s: module = present", "at 1 s: key1 = pressed"});
  EXPECT_TRUE(session->pin_level('C', 13));
  session->run_until(cycles_from_seconds(1.0));
  EXPECT_FALSE(session->pin_level('C', 13));
  session->run_until(cycles_from_seconds(12.0));
  const auto& frames = session->board().frames();
  bool absent_seen = false, answered_after = false;
  for (const BusFrame& f : frames) {
    if (f.bytes.size() != 4 || (f.bytes[0].mosi & 0x80U) == 0 || (f.bytes[0].mosi & 0x7FU) > 7)
      continue;
    const bool all_ones = f.bytes[1].miso == 0xFF && f.bytes[2].miso == 0xFF;
    if (f.select > cycles_from_seconds(3.5) && f.select < cycles_from_seconds(6.5))
      absent_seen = absent_seen || all_ones;
    if (f.select > cycles_from_seconds(6.5)) answered_after = answered_after || !all_ones;
  }
  EXPECT_TRUE(absent_seen);
  EXPECT_TRUE(answered_after);
}

TEST(Expectations, AreMetInOrderWithinTheirDeadline) {
  Scenario s;
  Session session(ElfImage::load(KOLVA_FIRMWARE_ELF), s);
  Expectations& e = session.expectations();
  ASSERT_EQ(e.add("App Start"), "");
  ASSERT_EQ(e.add("^id: (0x[0-9a-f]+)$"), "");
  ASSERT_EQ(e.add("App Start"), "");  // printed once only: never met
  e.set_timeout(cycles_from_seconds(2.0));
  EXPECT_EQ(session.run_until(cycles_from_seconds(35.0)), Session::Stop::ExpectationFailed);
  EXPECT_EQ(e.items()[0].state, Expectations::State::Met);
  EXPECT_EQ(e.items()[1].state, Expectations::State::Met);
  ASSERT_TRUE(e.failed());
  // The deadline counts from the previous match, in simulated time.
  EXPECT_EQ(session.board().cycles(), e.items()[1].at + cycles_from_seconds(2.0));
  const std::string report = e.failure_report();
  EXPECT_NE(report.find("expectation 3 of 3"), std::string::npos) << report;
  EXPECT_NE(report.find("| channel data update"), std::string::npos) << report;
  EXPECT_EQ(session.status(), RunStatus::ExpectationNotMet);
}

}  // namespace
}  // namespace vboard
