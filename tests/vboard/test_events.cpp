// Scenario events and console expectations: events at a time, at a frame and on a console line
// changing what the firmware reads at that point and not before (the demo image on the board).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scenario.h"
#include "session.h"

namespace vboard {
namespace {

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
  const auto& frames = board.spi3().bus().frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& b = frames[i].bytes;
    if (b.size() != 4 || b[0].mosi != kReadCh3) continue;
    const std::uint32_t raw =
        std::uint32_t{b[1].miso} | std::uint32_t{b[2].miso} << 8 | std::uint32_t{b[3].miso} << 16;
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

// A corrupted MISO byte reaches the MCU once, in the frame it names: the
// driver reads the flipped count there, and the module's answer as it was
// in the reads after it.
TEST(Events, ACorruptedMisoByteReachesTheMcuInThatFrameOnly) {
  const auto& base = baseline();
  const std::size_t second = base[1].frame;
  auto session = demo({"at frame " + std::to_string(second) + ": miso byte 2 xor 0x10"});
  session->run_until(cycles_from_seconds(40.0));
  const auto reads = ch3_reads(session->board());
  ASSERT_GE(reads.size(), 3U);
  EXPECT_EQ(reads[0].count, kBefore);
  EXPECT_EQ(reads[1].frame, second);
  EXPECT_EQ(reads[1].count, kBefore ^ 0x1000);  // byte 2 is the count's middle byte
  EXPECT_EQ(reads[2].count, kBefore);
  // The current pass prints what the driver read: 0x001100 counts, 4352 / 131072.
  EXPECT_NE(session->board().console().find("channel 3 anneter: 0.033203 mA"), std::string::npos)
      << session->board().console();
}

// Fired while a frame is under way, the fault goes to that frame when its
// byte has not begun, else to the next frame.
TEST(Events, ACorruptedMisoByteMidFrameGoesToTheNextFrameOnceItsByteBegan) {
  const auto& base = baseline();
  auto plain = demo({});
  plain->run_until(cycles_from_seconds(25.0));
  const auto& frames = plain->board().spi3().bus().frames();
  const auto& read = frames[base[0].frame];
  ASSERT_EQ(read.bytes.size(), 4U);
  char line[96];
  std::snprintf(line, sizeof line, "at %.7f s: miso byte 1 = 0xAB",
                seconds_from_cycles(read.bytes[2].start + 16));  // byte 1 is past, 3 to come
  auto late = demo({line});
  late->run_until(cycles_from_seconds(25.0));
  const auto& hit = late->board().spi3().bus().frames();
  EXPECT_EQ(hit[base[0].frame].bytes[1].miso, read.bytes[1].miso);
  ASSERT_GT(hit.size(), base[0].frame + 1);
  ASSERT_GE(hit[base[0].frame + 1].bytes.size(), 2U);
  EXPECT_EQ(hit[base[0].frame + 1].bytes[1].miso, 0xAB);
  EXPECT_NE(frames[base[0].frame + 1].bytes[1].miso, 0xAB);

  std::snprintf(line, sizeof line, "at %.7f s: miso byte 3 = 0xAB",
                seconds_from_cycles(read.bytes[2].start + 16));
  auto early = demo({line});
  early->run_until(cycles_from_seconds(25.0));
  EXPECT_EQ(early->board().spi3().bus().frames()[base[0].frame].bytes[3].miso, 0xAB);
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
  const auto& frames = session->board().spi3().bus().frames();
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
  // The deadline counts from the previous match, in simulated time; the run
  // stops at the first block boundary at or after it.
  const Cycles deadline = e.items()[1].at + cycles_from_seconds(2.0);
  EXPECT_GE(session.board().cycles(), deadline);
  EXPECT_LT(session.board().cycles(), deadline + 64);
  const std::string report = e.failure_report();
  EXPECT_NE(report.find("expectation 3 of 3"), std::string::npos) << report;
  EXPECT_NE(report.find("| channel data update"), std::string::npos) << report;
  EXPECT_EQ(session.status(), RunStatus::ExpectationNotMet);
}

}  // namespace
}  // namespace vboard
