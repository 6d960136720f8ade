// The waveform as a logic analyzer samples it: in every SPI mode the data
// lines hold each bit at its capture edge and change only after the edge
// that launches it; USART1 TX carries start bit, data LSB first and stop
// bit at the USART's bit time; the keys show when they change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "memory_map.h"
#include "observers.h"
#include "vcd_writer.h"

namespace vboard {
namespace {

const Timebase kTime;  // 16 MHz throughout

// The changes of each signal, read back from the file.
struct Wave {
  std::map<std::string, std::vector<std::pair<std::uint64_t, bool>>> changes;
  std::map<std::string, bool> initial;

  // The level once every change at or before `ns` has happened: what a
  // sample taken at that instant holds.
  bool at(const std::string& name, std::uint64_t ns) const {
    bool level = initial.at(name);
    for (const auto& [t, v] : changes.at(name))
      if (t <= ns) level = v;
    return level;
  }
  std::vector<std::uint64_t> times(const std::string& name) const {
    std::vector<std::uint64_t> out;
    for (const auto& c : changes.at(name)) out.push_back(c.first);
    return out;
  }
};

Wave read_vcd(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, std::string> names;  // id -> name
  Wave w;
  std::string line;
  std::uint64_t now = 0;
  bool dumpvars = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "$var") {
      std::string type, width, id, name;
      words >> type >> width >> id >> name;
      names[id] = name;
      w.changes[name];
    } else if (first == "$dumpvars") {
      dumpvars = true;
    } else if (first == "$end") {
      dumpvars = false;
    } else if (!first.empty() && first[0] == '#') {
      now = std::stoull(first.substr(1));
    } else if (!first.empty() && (first[0] == '0' || first[0] == '1')) {
      const std::string& name = names.at(first.substr(1));
      if (dumpvars)
        w.initial[name] = first[0] == '1';
      else
        w.changes[name].emplace_back(now, first[0] == '1');
    }
  }
  return w;
}

class WaveformTest : public ::testing::Test {
 protected:
  // One file a test: CTest runs the tests of this file side by side.
  std::string path = ::testing::TempDir() + "waveform_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".vcd";
  void TearDown() override { std::remove(path.c_str()); }
};

struct Mode {
  bool cpol, cpha;
};

// Two bytes back to back, then one after a gap, in each mode: sampled at
// the capture edges the lines read the bytes; every data change falls
// after the edge before it and at least a quarter bit short of the next.
TEST_F(WaveformTest, SpiDataIsStableAtTheCaptureEdgeInEveryMode) {
  constexpr Cycles kBit = 4;  // PCLK1 / 4: 4 MHz from 16 MHz
  const std::uint8_t mosi[] = {0x8C, 0x5A, 0x01}, miso[] = {0x3C, 0xA5, 0x80};
  const Cycles starts[] = {1000, 1000 + 8 * kBit, 2000};
  for (const Mode mode :
       {Mode{false, false}, Mode{false, true}, Mode{true, false}, Mode{true, true}}) {
    SCOPED_TRACE(testing::Message() << "CPOL=" << mode.cpol << " CPHA=" << mode.cpha);
    {
      VcdWriter vcd(path);
      sim::wiring::Nets nets;
      WaveformWriter wave(vcd, kTime, nets);
      sim::Net& cs = nets[sim::wiring::Signal::ChipSelect];
      cs.drive(false);
      wave.net_change({900, &cs});
      for (int i = 0; i < 3; ++i) {
        const Spi::Byte byte{starts[i], starts[i] + 8 * kBit, mosi[i], miso[i], kBit, mode.cpol,
                             mode.cpha};
        wave.spi_byte(byte, false);
        wave.spi_byte(byte, true);
      }
      vcd.close(ns_from_cycles(3000));
    }
    const Wave w = read_vcd(path);
    // Capture edges: the leading edge (away from the idle level) with
    // CPHA=0, the trailing edge with CPHA=1.
    EXPECT_EQ(w.at("PB3_SCK", ns_from_cycles(starts[0]) - 1), mode.cpol) << "idle level";
    std::vector<std::uint64_t> capture, edges;
    for (const std::uint64_t t : w.times("PB3_SCK"))
      if (t >= ns_from_cycles(starts[0])) edges.push_back(t);
    ASSERT_EQ(edges.size(), 48U);
    for (std::size_t i = mode.cpha ? 1 : 0; i < edges.size(); i += 2) capture.push_back(edges[i]);
    for (const char* line : {"PB5_MOSI", "PB4_MISO"}) {
      const std::uint8_t* want = line[2] == '5' ? mosi : miso;
      for (int i = 0; i < 3; ++i) {
        unsigned got = 0;
        for (int bit = 0; bit < 8; ++bit)
          got = got << 1 | (w.at(line, capture[static_cast<std::size_t>(i * 8 + bit)]) ? 1U : 0U);
        EXPECT_EQ(got, want[i]) << line << " byte " << i;
      }
      const std::uint64_t quarter = ns_from_cycles(kBit) / 4;
      for (const std::uint64_t t : w.times(line)) {
        const auto next = std::upper_bound(edges.begin(), edges.end(), t);
        ASSERT_NE(next, edges.end());
        EXPECT_NE(std::find(capture.begin(), capture.end(), *next), capture.end())
            << line << " changes at " << t << " ns, before a launching edge";
        EXPECT_GE(*next - t, std::min<std::uint64_t>(quarter, 60)) << line << " at " << t;
        EXPECT_TRUE(next == edges.begin() || *(next - 1) < t) << line << " on an edge at " << t;
      }
    }
  }
}

// 'K' (0x4B) at BRR 139 of a 16 MHz PCLK2, then the same byte back to back:
// sampled in the middle of each bit, as a UART receiver does.
TEST_F(WaveformTest, TxCarriesStartDataLsbFirstAndStop) {
  constexpr Cycles kBit = 139;
  {
    VcdWriter vcd(path);
    sim::wiring::Nets nets;
    WaveformWriter wave(vcd, kTime, nets);
    for (Cycles start : {Cycles{5000}, Cycles{5000 + 10 * kBit}})
      wave.console_character({0x4B, start, start + 10 * kBit, kBit, 8, 1});
    vcd.close(ns_from_cycles(10000));
  }
  const Wave w = read_vcd(path);
  EXPECT_TRUE(w.at("PA9_TX", ns_from_cycles(4999)));
  for (Cycles start : {Cycles{5000}, Cycles{5000 + 10 * kBit}}) {
    std::string bits;
    for (Cycles bit = 0; bit < 10; ++bit)
      bits += w.at("PA9_TX", ns_from_cycles(start + bit * kBit + kBit / 2)) ? '1' : '0';
    EXPECT_EQ(bits, "0110100101");  // start, 0x4B from bit 0, stop
  }
  EXPECT_TRUE(w.at("PA9_TX", ns_from_cycles(9000)));
}

// The nets' channels start at their levels, a floating routing line low
// as the carrier reads it, and follow each change of level.
TEST_F(WaveformTest, NetsStartAtTheirLevelAndFollowTheirChanges) {
  using sim::wiring::Signal;
  {
    VcdWriter vcd(path);
    sim::wiring::Nets nets;
    nets[Signal::Key1].drive(false);  // KEY1 held from the start
    nets[Signal::VA].drive(true);
    WaveformWriter wave(vcd, kTime, nets);
    const auto change = [&](double seconds, Signal s, std::optional<bool> level) {
      nets[s].drive(level);
      wave.net_change({cycles_from_seconds(seconds), &nets[s]});
    };
    change(2.0, Signal::Key0, false);
    change(2.5, Signal::Key0, std::nullopt);  // released: the pull-up
    change(2.6, Signal::VA, std::nullopt);    // floating: low
    change(2.7, Signal::Ch1_4, false);        // low already: no change
    vcd.close(ns_from_cycles(cycles_from_seconds(3.0)));
  }
  const Wave w = read_vcd(path);
  EXPECT_EQ(w.initial.at("PI8_KEY0"), true);
  EXPECT_EQ(w.initial.at("PC13_KEY1"), false);
  EXPECT_EQ(w.initial.at("PA6_V_A"), true);
  EXPECT_EQ(w.initial.at("PA11_CH1_4"), false);
  const std::vector<std::pair<std::uint64_t, bool>> key0 = {{2'000'000'000, false},
                                                            {2'500'000'000, true}};
  const std::vector<std::pair<std::uint64_t, bool>> va = {{2'600'000'000, false}};
  EXPECT_EQ(w.changes.at("PI8_KEY0"), key0);
  EXPECT_EQ(w.changes.at("PA6_V_A"), va);
  EXPECT_TRUE(w.changes.at("PC13_KEY1").empty());
  EXPECT_TRUE(w.changes.at("PA11_CH1_4").empty());
}

}  // namespace
}  // namespace vboard
