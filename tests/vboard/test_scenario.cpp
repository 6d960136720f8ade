// The scenario grammar and its errors: settings, events, numbers out of
// range, files that are not files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "scenario.h"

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
      {"at frame 7: miso byte 2 xor 0x10", nullptr},
      {"at 1 s: miso byte 0 = 0xFF", nullptr},
      {"on console /^id: /: miso byte 3=0", nullptr},
      {"miso byte 1 xor 0x80", nullptr},
      {"at frame 7: miso byte 2 xor 0", "a mask of 0 flips no bit"},
      {"at frame 7: miso byte 2 xor 0x100", "mask: '0x100' is out of range"},
      {"at frame 7: miso byte 256 xor 1", "byte of the frame: '256' is out of range"},
      {"at frame 7: miso byte -1 = 1", "byte of the frame"},
      {"at frame 7: miso byte 2 = 0x1FF", "byte value"},
      {"at frame 7: miso byte 2 or 0x10", "'miso byte N xor MASK' or 'miso byte N = VALUE'"},
      {"at frame 7: miso 2 xor 0x10", "'miso byte N xor MASK'"},
      {"at frame 7: miso byte 2 xor", "'miso byte N xor MASK'"},
      {"at frame 7: miso byte two xor 1", "not an integer"},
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
      {"pa0.voltage = 1.65", nullptr},
      {"at 2 s: pc5.voltage = -0.3", nullptr},
      {"pb1.voltage = 4", nullptr},
      {"vref = 3.0", nullptr},
      {"temperature = -40", nullptr},
      {"pa8.voltage = 1", "not an ADC input"},
      {"pb2.voltage = 1", "not an ADC input"},
      {"pa07.voltage = 1", "not an ADC input"},
      {"pa0.voltage = 4.1", "out of range -0.3..4 V"},
      {"vref = 5", "out of range 1.8..3.6 V"},
      {"vbat = 1", "out of range 1.65..3.6 V"},
      {"temperature = 200", "out of range -40..125 degrees C"},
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
  Scenario corrupted;
  const std::string bad = corrupted.parse("ch1.voltage = 1\nat frame 7: miso byte 2 xor 0\n", "c");
  EXPECT_EQ(bad.rfind("c:2: ", 0), 0U) << bad;
  EXPECT_NE(bad.find("a mask of 0 flips no bit in 'miso byte 2 xor 0'"), std::string::npos) << bad;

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

}  // namespace
}  // namespace vboard
