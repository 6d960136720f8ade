// The demonstration end to end on the host bench: console transcript, bus
// frames and routing, and the way it stops.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bench.h"
#include "kolva_demo.h"
#include "main.h"

namespace {

using bench::WireFrame;

// Transfer starts: set-up takes 8, each pass 18 (eight reads, one write).
constexpr unsigned kSetupStarts = 8;
constexpr unsigned kPassStarts = 18;

class Demo : public ::testing::Test {
 protected:
  Demo() {
    huart1.Instance = USART1;
    huart1.gState = HAL_UART_STATE_READY;
    for (int ch = 1; ch <= 8; ++ch) {
      b.module.set_voltage(ch, ch - 4.25);
      b.module.set_current(ch, 3.0 * ch);
    }
  }
  ~Demo() override { huart1 = UART_HandleTypeDef{}; }

  // Runs the demo until the nth transfer start is refused.
  int run_until_start(unsigned nth) {
    host::refuse_spi_start(nth, HAL_ERROR);
    return kolva_demo_entry(&b.spi());
  }

  // Each routing call begins with a write of PA6; decode the lines it left.
  struct Route {
    int channel;
    int v_a;
    bool operator==(const Route& o) const { return channel == o.channel && v_a == o.v_a; }
  };
  static std::vector<Route> routes() {
    std::vector<Route> out;
    for (const auto& w : host::events_of<host::PinWrite>()) {
      if (w.port != host::Port::A) {
        continue;
      }
      if (w.pin == GPIO_PIN_6) {
        out.push_back({0, w.level == GPIO_PIN_SET ? 0 : 1});
      }
      if (!out.empty()) {
        const bool high = w.level == GPIO_PIN_SET;
        auto& r = out.back();
        if (w.pin == GPIO_PIN_12 && high) r.channel += 4;
        if (w.pin == GPIO_PIN_7 && high) r.channel += 2;
        if (w.pin == GPIO_PIN_8 && high) r.channel += 1;
      }
    }
    for (auto& r : out) {
      r.channel += 1;
    }
    return out;
  }

  bench::Bench b;
};

std::string pass_text(bool voltage, const std::vector<std::string>& values) {
  std::string s = voltage ? "Current Voltage mode:\n" : "Current Anneter mode:\n";
  for (std::size_t i = 0; i < values.size(); ++i) {
    s += "channel " + std::to_string(i + 1) + (voltage ? " voltage: " : " anneter: ") + values[i] +
         (voltage ? " V\n" : " mA\n");
  }
  return s;
}

TEST_F(Demo, HealthyStartTranscript) {
  b.module.set_identifier(0x1A2BU);
  b.module.raise_status(sim::KolvaModule::kSubAddrError);
  EXPECT_EQ(run_until_start(kSetupStarts + 2 * kPassStarts + 1), -1);
  const std::string expected =
      "id: 0x1a2b\n"
      "sub addr error\n"
      "channel data update\n" +
      pass_text(true, {"-3.250000", "-2.250000", "-1.250000", "-0.250000", "0.750000", "1.750000",
                       "2.750000", "3.750000"}) +
      "\n\n" +
      pass_text(false, {"3.000000", "6.000000", "9.000000", "12.000000", "15.000000", "18.000000",
                        "21.000000", "24.000000"}) +
      "\n\n"
      "Current Voltage mode:\n";
  EXPECT_EQ(host::console(), expected);
}

TEST_F(Demo, FramesOfSetUpAndTwoPasses) {
  run_until_start(kSetupStarts + 2 * kPassStarts + 1);
  std::vector<std::uint8_t> addresses;
  std::vector<std::uint8_t> mode_writes;
  for (const auto& f : b.wire()) {
    addresses.push_back(f.address);
    if (f.address == KOLVA_MODE) {
      mode_writes.push_back(f.data.at(0));
    }
  }
  std::vector<std::uint8_t> expected{0x09, 0x08, 0x8C, 0x8A};
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint8_t a = 0x80; a <= 0x87; ++a) expected.push_back(a);
    expected.push_back(0x09);
  }
  expected.push_back(0x00);  // the refused frame: chip-select pulsed, no address
  EXPECT_EQ(addresses, expected);
  EXPECT_EQ(mode_writes, (std::vector<std::uint8_t>{0x00, 0x0F, 0x00}));
  EXPECT_EQ(b.module.ch_enable(), 0xFF);
}

TEST_F(Demo, RoutingOfTwoPasses) {
  run_until_start(kSetupStarts + 2 * kPassStarts + 1);
  std::vector<Route> expected{{1, 0}};
  for (int pass = 0; pass < 2; ++pass) {
    const int v_a = pass;
    for (int ch = 2; ch <= 9; ++ch) {
      expected.push_back({ch == 9 ? 5 : ch, v_a});  // 9 routes like 5
    }
    expected.push_back({1, 1 - v_a});
  }
  EXPECT_EQ(routes(), expected);
}

TEST_F(Demo, ModeSwitchRoutesBeforeWritingTheModule) {
  run_until_start(kSetupStarts + kPassStarts + 1);
  const auto& log = host::events();
  std::size_t last_route = 0, mode_write = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (const auto* w = std::get_if<host::PinWrite>(&log[i]);
        w && w->port == host::Port::A && w->pin == GPIO_PIN_6 && w->level == GPIO_PIN_RESET) {
      last_route = i;
    }
    if (const auto* s = std::get_if<host::SpiStart>(&log[i]);
        s && s->out == std::vector<std::uint8_t>{0x09} && mode_write == 0 && last_route != 0) {
      mode_write = i;
    }
  }
  EXPECT_GT(last_route, 0U);
  EXPECT_GT(mode_write, last_route);
}

struct StopCase {
  const char* what;
  unsigned refused_start;
  std::string console;  // everything printed before the demo stopped
};

std::string first_pass_lines(int channels) {
  std::string s = "id: 0x4b0a0102\nchannel data update\nCurrent Voltage mode:\n";
  for (int ch = 1; ch <= channels; ++ch) {
    char value[16];
    std::snprintf(value, sizeof value, "%f", ch - 4.25);
    s += "channel " + std::to_string(ch) + " voltage: " + value + " V\n";
  }
  return s;
}

TEST_F(Demo, StopsSilentlyAtTheFirstFailure) {
  const StopCase cases[] = {
      {"mode write of kolva_init", 1, ""},
      {"enable write of kolva_init", 3, ""},
      {"identifier read", 5, ""},
      {"status read", 7, "id: 0x4b0a0102\n"},
      {"channel 1 read", kSetupStarts + 1,
       "id: 0x4b0a0102\nchannel data update\nCurrent Voltage mode:\n"},
      {"channel 5 read", kSetupStarts + 9, first_pass_lines(4)},
      {"mode switch", kSetupStarts + 17, first_pass_lines(8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bench::Bench fresh;
    for (int ch = 1; ch <= 8; ++ch) fresh.module.set_voltage(ch, ch - 4.25);
    huart1.gState = HAL_UART_STATE_READY;
    host::refuse_spi_start(c.refused_start, HAL_BUSY);
    EXPECT_EQ(kolva_demo_entry(&fresh.spi()), -1);
    EXPECT_EQ(host::console(), c.console);
  }
}

TEST_F(Demo, NumberFormatsAtTheExtremes) {
  const struct {
    std::int32_t count;
    const char* text;
  } cases[] = {
      {-0x800000, "-64.000000"}, {0x7FFFFF, "63.999992"}, {-1, "-0.000008"},
      {0x20000, "1.000000"},     {0, "0.000000"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    b.module.set_count(static_cast<int>(i) + 1, cases[i].count);
  }
  run_until_start(kSetupStarts + kPassStarts + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string line =
        "channel " + std::to_string(i + 1) + " voltage: " + cases[i].text + " V\n";
    EXPECT_NE(host::console().find(line), std::string::npos) << line;
  }
}

TEST_F(Demo, CurrentPassLine) {
  b.module.set_count(5, -1);  // 0xFFFFFF in both units
  run_until_start(kSetupStarts + 2 * kPassStarts + 1);
  EXPECT_NE(host::console().find("channel 5 anneter: -0.000008 mA\n"), std::string::npos);
}

TEST_F(Demo, IdentifierDigits) {
  for (const auto& [id, line] : {std::pair<std::uint32_t, const char*>{0U, "id: 0x0\n"},
                                 {0xFFFFFFFFU, "id: 0xffffffff\n"}}) {
    bench::Bench fresh;
    huart1.gState = HAL_UART_STATE_READY;
    fresh.module.set_identifier(id);
    host::refuse_spi_start(7, HAL_ERROR);
    kolva_demo_entry(&fresh.spi());
    EXPECT_EQ(host::console(), line);
  }
}

TEST_F(Demo, StatusLinesInBitOrder) {
  const struct {
    std::uint8_t status;
    const char* text;
  } cases[] = {
      {0x00, ""},
      {0x80, ""},
      {0x41, "sub addr error\nchannel data update\n"},
      {0x7F,
       "sub addr error\nregs error\nregs fail\nspi error\nadc read error\nparameter error\n"
       "channel data update\n"},
      {0x24, "regs fail\nparameter error\n"},
  };
  for (const auto& c : cases) {
    host::reset();
    huart1.gState = HAL_UART_STATE_READY;
    status_printf(c.status);
    EXPECT_EQ(host::console(), c.text) << int{c.status};
  }
}

}  // namespace
