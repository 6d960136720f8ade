// The firmware image (acqdemo.elf) on the virtual board: what the console
// shows, what crosses the SPI bus and when, how the pins and peripherals
// are set up, the stack, and how faults end the demo. All times are
// simulated time on the 16 MHz core.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "scenario.h"
#include "vcd_writer.h"

namespace vboard {
namespace {

constexpr double kTwoPasses = 33.0;  // set-up (~2.8 s) and two passes (~14.8 s each)
constexpr Cycles kMicrosecond = 16;
constexpr Cycles kMillisecond = 16000;

// The scenario of the healthy runs: a distinct, exactly representable value
// per channel and unit, an identifier and a raised status flag.
Scenario healthy() {
  Scenario s;
  for (int ch = 1; ch <= 8; ++ch) {
    s.volts[static_cast<std::size_t>(ch - 1)] = 0.5 * ch - 2.25;
    s.milliamps[static_cast<std::size_t>(ch - 1)] = 20.0 - 3.125 * ch;
  }
  s.id = 0x1A2B;
  s.status = 0x01;  // sub addr error, besides the module's own channel data update
  return s;
}

std::unique_ptr<Board> make_board(const Scenario& scenario) {
  auto board = std::make_unique<Board>(ElfImage::load(KOLVA_FIRMWARE_ELF));
  apply(scenario, *board);
  return board;
}

// The value the driver computes from the count the module sends.
float engineering_value(double signal) {
  const auto count = static_cast<std::uint32_t>(sim::KolvaModule::to_count(signal)) & 0xFFFFFFU;
  if (count < 0x800000U) return static_cast<float>(count) / 131072.0f;
  return -(static_cast<float>(0x1000000U - count) / 131072.0f);
}

std::string value_line(bool current, int channel, float value) {
  char line[128];
  if (current) {
    std::snprintf(line, sizeof line, "channel %d anneter: %f mA\n", channel,
                  static_cast<double>(value));
  } else {
    std::snprintf(line, sizeof line, "channel %d voltage: %f V\n", channel,
                  static_cast<double>(value));
  }
  return line;
}

std::string pass_text(const Scenario& s, bool current) {
  std::string text = current ? "Current Anneter mode:\n" : "Current Voltage mode:\n";
  for (int ch = 1; ch <= 8; ++ch) {
    const auto i = static_cast<std::size_t>(ch - 1);
    text += value_line(current, ch, engineering_value(current ? *s.milliamps[i] : *s.volts[i]));
  }
  return text + "\n\n";
}

void expect_no_board_errors(const Board& board) {
  for (const BoardError& e : board.errors()) ADD_FAILURE() << e.text;
}

// One healthy run of two passes, shared by the tests that only look at it.
class HealthyRun : public ::testing::Test {
 protected:
  struct Route {
    Cycles when;
    std::optional<sim::CarrierBoard::Routing> routing;
  };

  static void SetUpTestSuite() {
    scenario_ = healthy();
    board_ = make_board(scenario_).release();
    board_->carrier().on_route = [](std::optional<sim::CarrierBoard::Routing> r, std::uint64_t ns) {
      routes_.push_back({ns * 2 / 125, r});
    };
    board_->run_for(kTwoPasses);
  }
  static void TearDownTestSuite() {
    delete board_;
    board_ = nullptr;
  }

  static Scenario scenario_;
  static Board* board_;
  static std::vector<Route> routes_;
};

Scenario HealthyRun::scenario_;
Board* HealthyRun::board_ = nullptr;
std::vector<HealthyRun::Route> HealthyRun::routes_;

TEST_F(HealthyRun, ConsoleShowsBannerIdStatusAndTwoPassesByteForByte) {
  const std::string expected = std::string("\r\nApp Start...\r\n") + "id: 0x1a2b\n" +
                               "sub addr error\n" + "channel data update\n" +
                               pass_text(scenario_, false) + pass_text(scenario_, true) +
                               "Current Voltage mode:\n";
  const std::string& console = board_->console();
  ASSERT_GE(console.size(), expected.size()) << console;
  EXPECT_EQ(console.substr(0, expected.size()), expected);
  // The banner comes after the one-second pause and the set-up.
  const auto& bytes = board_->console_bytes();
  ASSERT_FALSE(bytes.empty());
  EXPECT_GE(bytes.front().when, 1000 * kMillisecond);
  // Characters leave back to back inside a line: 10 bits of BRR = 139 clocks.
  Cycles closest = kNever;
  for (std::size_t i = 1; i < bytes.size(); ++i)
    closest = std::min(closest, bytes[i].when - bytes[i - 1].when);
  EXPECT_EQ(closest, 1390U);
  expect_no_board_errors(*board_);
}

TEST_F(HealthyRun, FramesOfSetUpAndPassesComeInOrder) {
  struct Expected {
    std::uint8_t address;
    std::vector<std::uint8_t> data;  // written bytes; for reads only the count matters
  };
  std::vector<Expected> expected = {
      {0x09, {0x00}}, {0x08, {0xFF}}, {0x8C, {0, 0, 0, 0}}, {0x8A, {0, 0, 0, 0}}};
  for (const std::uint8_t mode : {std::uint8_t{0x0F}, std::uint8_t{0x00}}) {
    for (std::uint8_t ch = 0; ch < 8; ++ch)
      expected.push_back({static_cast<std::uint8_t>(0x80 + ch), {0, 0, 0}});
    expected.push_back({0x09, {mode}});
  }
  const auto& frames = board_->spi3().bus().frames();
  ASSERT_GE(frames.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const BusFrame& f = frames[i];
    ASSERT_EQ(f.bytes.size(), 1 + expected[i].data.size()) << "frame " << i;
    EXPECT_EQ(f.bytes[0].mosi, expected[i].address) << "frame " << i;
    if ((expected[i].address & 0x80U) == 0) {
      for (std::size_t b = 0; b < expected[i].data.size(); ++b)
        EXPECT_EQ(f.bytes[1 + b].mosi, expected[i].data[b]) << "frame " << i << " byte " << b;
    }
  }
  // What the module answered to the identifier read, LSB first.
  const std::vector<std::uint8_t> id = {0x2B, 0x1A, 0x00, 0x00};
  for (std::size_t b = 0; b < 4; ++b) EXPECT_EQ(frames[2].bytes[1 + b].miso, id[b]);
}

// Part of every frame the driver waits for at least 100 us (50 us before
// raising CS after a write's data), in simulated time; every byte ends
// inside its frame; between frames CS stays high at least 100 us after a write.
TEST_F(HealthyRun, EveryFrameKeepsTheMinimumWaits) {
  const auto& frames = board_->spi3().bus().frames();
  ASSERT_GT(frames.size(), 20U);
  Cycles shortest[4] = {kNever, kNever, kNever, kNever};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const BusFrame& f = frames[i];
    if (f.deselect == kNever) continue;  // the run ended inside this frame
    ASSERT_NE(f.select, kNever) << "bytes clocked with CS high, frame " << i;
    ASSERT_EQ(f.bytes.size() >= 2, true) << "frame " << i;
    const bool write = (f.bytes[0].mosi & 0x80U) == 0;
    const Cycles waits[3] = {f.bytes[0].start - f.select, f.bytes[1].start - f.bytes[0].start,
                             f.deselect - f.bytes[1].start};
    EXPECT_GE(waits[0], 100 * kMicrosecond) << "frame " << i;
    EXPECT_GE(waits[1], 100 * kMicrosecond) << "frame " << i;
    EXPECT_GE(waits[2], (write ? 50 : 100) * kMicrosecond) << "frame " << i;
    for (int w = 0; w < 3; ++w) shortest[w] = std::min(shortest[w], waits[w]);
    for (const Spi::Byte& b : f.bytes) {
      EXPECT_EQ(b.end - b.start, 2 * kMicrosecond) << "frame " << i;  // 8 bits at 4 MHz
      EXPECT_LE(b.end, f.deselect) << "frame " << i;
    }
    if (write && i + 1 < frames.size()) {
      EXPECT_GE(frames[i + 1].select - f.deselect, 100 * kMicrosecond) << "after frame " << i;
      shortest[3] = std::min(shortest[3], frames[i + 1].select - f.deselect);
    }
  }
  std::printf(
      "shortest waits: CS low -> address %.1f us, address -> data %.1f us, "
      "data -> CS high %.1f us, CS high after a write -> next frame %.1f us\n",
      us_from_cycles(shortest[0]), us_from_cycles(shortest[1]), us_from_cycles(shortest[2]),
      us_from_cycles(shortest[3]));
}

TEST_F(HealthyRun, EachChannelIsRoutedAtLeast200msBeforeItsRead) {
  using Position = sim::CarrierBoard::Position;
  int reads = 0;
  bool current = false;
  for (const BusFrame& f : board_->spi3().bus().frames()) {
    if (f.bytes.empty()) continue;
    const std::uint8_t address = f.bytes[0].mosi;
    if (address == 0x09 && f.bytes.size() == 2 && reads > 0) current = f.bytes[1].mosi == 0x0F;
    if (address < 0x80 || address > 0x87) continue;
    ++reads;
    const Route* last = nullptr;
    for (const Route& r : routes_)
      if (r.when <= f.select) last = &r;
    ASSERT_NE(last, nullptr);
    ASSERT_TRUE(last->routing.has_value()) << "no channel routed at read " << reads;
    EXPECT_EQ(last->routing->channel, address - 0x80 + 1);
    EXPECT_EQ(last->routing->position, current ? Position::Current : Position::Voltage);
    EXPECT_GE(f.select - last->when, 200 * kMillisecond) << "read of channel " << address - 0x7F;
  }
  EXPECT_GE(reads, 16);
}

// The stack's deepest point over two passes, interrupts included.
TEST_F(HealthyRun, StackStaysInsideItsKilobyte) {
  const auto bottom = board_->image().address_of("__stack_bottom");
  const auto top = board_->image().address_of("__stack_top");
  ASSERT_TRUE(bottom && top);
  EXPECT_EQ(*top - *bottom, 1024U);
  // The painted stack's last word untouched: it never reached the bottom.
  const std::uint32_t mark = board_->stack_high_water();
  EXPECT_GT(mark, *bottom);
  EXPECT_LT(mark, *top);
  std::printf("stack high water over two passes: 0x%08x, %u of 1024 bytes used, %u to spare\n",
              mark, *top - mark, mark - *bottom);
  RecordProperty("stack_bytes_used", static_cast<int>(*top - mark));
}

// --- Set-up -------------------------------------------------------------------

struct PinSetup {
  char port;
  std::uint8_t pin;
  Gpio::Mode mode;
  std::optional<bool> level;  // for outputs
};

TEST(FirmwareSetUp, PinsAfterGpioInit) {
  auto board = make_board(healthy());
  std::vector<std::string> seen;
  board->on_return("MX_GPIO_Init", [&](Board& b) {
    const PinSetup table[] = {
        {'D', 13, Gpio::Mode::Output, true},  {'A', 8, Gpio::Mode::Output, true},
        {'B', 12, Gpio::Mode::Output, true},  {'B', 13, Gpio::Mode::Output, true},
        {'B', 14, Gpio::Mode::Output, true},  {'A', 1, Gpio::Mode::Output, false},
        {'A', 6, Gpio::Mode::Output, false},  {'A', 7, Gpio::Mode::Output, false},
        {'A', 11, Gpio::Mode::Output, false}, {'A', 12, Gpio::Mode::Output, false},
        {'I', 8, Gpio::Mode::Input, {}},      {'C', 13, Gpio::Mode::Input, {}},
        {'H', 14, Gpio::Mode::Input, {}},
    };
    for (const PinSetup& p : table) {
      Gpio& g = b.gpio(p.port);
      const std::string name = std::string("P") + p.port + std::to_string(p.pin);
      seen.push_back(name);
      EXPECT_EQ(g.mode(p.pin), p.mode) << name;
      EXPECT_EQ(g.pull(p.pin), Gpio::Pull::None) << name;
      if (p.level) {
        EXPECT_EQ(g.driven(p.pin), p.level) << name;
        EXPECT_FALSE(g.open_drain(p.pin)) << name;
        EXPECT_EQ(g.speed(p.pin), 0U) << name;  // low speed
      }
    }
    b.request_stop();
  });
  ASSERT_EQ(board->run_for(5.0), Board::Stop::Requested);
  EXPECT_EQ(seen.size(), 13U);
  expect_no_board_errors(*board);
}

TEST(FirmwareSetUp, ChipSelectNeverGoesLowBeforeTheFirstFrame) {
  auto board = make_board(healthy());
  bool demo_started = false;
  board->on_enter("kolva_demo_entry", [&](Board& b) {
    demo_started = true;
    b.request_stop();
  });
  ASSERT_EQ(board->run_for(5.0), Board::Stop::Requested);
  ASSERT_TRUE(demo_started);
  int pd13_events = 0;
  for (const PinEvent& e : board->pin_events()) {
    if (e.port != 'D' || e.pin != 13) continue;
    ++pd13_events;
    EXPECT_NE(e.driven, std::optional<bool>(false))
        << "PD13 low at " << seconds_from_cycles(e.when) << " s";
  }
  EXPECT_EQ(pd13_events, 1);  // driven high once, as it becomes an output
  EXPECT_TRUE(board->spi3().bus().frames().empty());
  expect_no_board_errors(*board);
}

TEST(FirmwareSetUp, PeripheralRegistersAfterEachStep) {
  auto board = make_board(healthy());
  const Nvic& nvic = board->scs().nvic();
  int checked = 0;
  board->on_return("HAL_Init", [&](Board& b) {
    EXPECT_EQ(b.scs().systick().reload(), 15999U);
    EXPECT_EQ(b.scs().systick().csr() & 7U, 7U);  // core clock, interrupt, enabled
    EXPECT_EQ(nvic.priority_byte(Nvic::SysTick), 0U);
    EXPECT_EQ(nvic.prigroup(), 3U);  // four bits of pre-emption priority, no subpriority
    ++checked;
  });
  board->on_return("SystemClock_Config", [&](Board& b) {
    const std::uint32_t acr = b.flash_interface().acr();
    EXPECT_EQ(acr & FlashInterface::ACR_LATENCY_Msk, 0U);
    EXPECT_EQ(
        acr & (FlashInterface::ACR_PRFTEN | FlashInterface::ACR_ICEN | FlashInterface::ACR_DCEN),
        FlashInterface::ACR_PRFTEN | FlashInterface::ACR_ICEN | FlashInterface::ACR_DCEN);
    EXPECT_EQ(b.pwr().vos(), 1U);            // scale 3
    EXPECT_EQ(b.rcc().sysclk_source(), 0U);  // HSI
    EXPECT_FALSE(b.rcc().pll_ready());
    EXPECT_EQ(b.scs().systick().reload(), 15999U);
    ++checked;
  });
  board->on_return("MX_SPI3_Init", [&](Board& b) {
    EXPECT_EQ(b.spi3().cr1(), 0x030DU);
    EXPECT_EQ(b.spi3().cr2(), 0U);
    EXPECT_TRUE(nvic.enabled(Nvic::Irq0 + kSpi3Irq));
    EXPECT_EQ(nvic.priority_byte(Nvic::Irq0 + kSpi3Irq), 0U);
    ++checked;
  });
  board->on_return("MX_USART1_UART_Init", [&](Board& b) {
    EXPECT_EQ(b.usart1().brr(), 0x8BU);
    EXPECT_EQ(b.usart1().cr1() &
                  (Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_RE | Usart::CR1_M | Usart::CR1_PCE),
              Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_RE);
    EXPECT_EQ(b.usart1().cr2() & (3U << 12), 0U);  // one stop bit
    EXPECT_TRUE(nvic.enabled(Nvic::Irq0 + kUsart1Irq));
    EXPECT_EQ(nvic.priority_byte(Nvic::Irq0 + kUsart1Irq), 0U);
    ++checked;
    b.request_stop();
  });
  ASSERT_EQ(board->run_for(5.0), Board::Stop::Requested);
  EXPECT_EQ(checked, 4);
  expect_no_board_errors(*board);
}

// --- Delays -------------------------------------------------------------------

// One unit of each busy wait, measured on the board: delay_ms's first call
// (the power-up pause, before any interrupt exists) and kolva_delay_us's
// first call (the 100-unit wait of the first frame, with the tick running).
TEST(FirmwareDelays, EachUnitLastsAtLeastItsNominalLength) {
  auto board = make_board(healthy());
  struct Measure {
    Cycles start = 0, length = 0;
    std::uint32_t units = 0;
    bool done = false;
  } ms, us;
  const auto watch = [&](const char* fn, Measure& m) {
    board->on_enter(fn, [&m](Board& b) {
      if (m.done || m.units != 0) return;
      m.start = b.cycles();
      m.units = b.reg(UC_ARM_REG_R0);
    });
    board->on_return(fn, [&m](Board& b) {
      if (m.done) return;
      m.length = b.cycles() - m.start;
      m.done = true;
    });
  };
  watch("delay_ms", ms);
  watch("kolva_delay_us", us);
  board->run_for(3.0);
  ASSERT_TRUE(ms.done && us.done);
  ASSERT_EQ(ms.units, 1000U);
  ASSERT_EQ(us.units, 100U);
  const double ms_unit = us_from_cycles(ms.length) / 1000.0 / ms.units;
  const double us_unit = us_from_cycles(us.length) / us.units;
  std::printf("delay_ms: one unit lasts %.4f ms; kolva_delay_us: one unit lasts %.4f us\n", ms_unit,
              us_unit);
  RecordProperty("delay_ms_unit_us", static_cast<int>(std::lround(ms_unit * 1000.0)));
  RecordProperty("kolva_delay_us_unit_ns", static_cast<int>(std::lround(us_unit * 1000.0)));
  EXPECT_GE(ms_unit, 1.0);
  EXPECT_GE(us_unit, 1.0);
  expect_no_board_errors(*board);
}

// --- Faults -------------------------------------------------------------------

TEST(FirmwareFaults, StalledBusEndsTheDemoAndMainReturns) {
  Scenario s = healthy();
  s.stall_frame = 8;  // the read of channel 5 in the first pass
  auto board = make_board(s);
  board->run_for(20.0);
  EXPECT_TRUE(board->main_has_returned());
  EXPECT_EQ(board->main_result(), -1);
  EXPECT_EQ(board->end_state().kind, EndKind::MainReturned) << board->end_state().where;
  // Nothing after the last complete line: channel 4 of the first pass.
  const std::string& console = board->console();
  const std::string last = value_line(false, 4, engineering_value(*s.volts[3]));
  ASSERT_GE(console.size(), last.size());
  EXPECT_EQ(console.substr(console.size() - last.size()), last);
  const Cycles last_byte = board->console_bytes().back().when;
  board->run_for(5.0);  // the defined end holds
  EXPECT_EQ(board->end_state().kind, EndKind::MainReturned);
  EXPECT_EQ(board->console_bytes().back().when, last_byte);
  expect_no_board_errors(*board);
}

TEST(FirmwareFaults, AbsentModuleReadsAllOnes) {
  Scenario s = healthy();
  s.module_absent = true;
  auto board = make_board(s);
  board->run_for(4.0);
  const std::string expected = std::string("\r\nApp Start...\r\n") + "id: 0xffffffff\n" +
                               "sub addr error\nregs error\nregs fail\nspi error\n"
                               "adc read error\nparameter error\nchannel data update\n"
                               "Current Voltage mode:\nchannel 1 voltage: -0.000008 V\n";
  EXPECT_EQ(board->console().substr(0, expected.size()), expected);
  expect_no_board_errors(*board);
}

// --- Observers ----------------------------------------------------------------

// Counts what the board publishes and stops the run at each console line.
struct LineStopper final : Observer {
  explicit LineStopper(Board& b) : board(b) {}
  void console_byte(std::uint8_t byte, Cycles) override {
    if (byte != '\n') return;
    ++lines;
    board.request_stop();
  }
  void frame_begin(const BusFrame&) override { ++begun; }
  void frame_end(const BusFrame& f) override {
    ++ended;
    if (f.address() == 0x8C && f.is_read()) id_reads.push_back(f.data());  // ID
  }
  void exception_entry(const ExceptionEntry&) override { ++exceptions; }
  void run_end(Cycles) override { ++runs; }
  Board& board;
  int lines = 0, begun = 0, ended = 0, runs = 0;
  std::uint64_t exceptions = 0;
  std::vector<std::vector<std::uint8_t>> id_reads;
};

// An observer sees every event and can stop the run from inside one; the
// stops leave the machine where a straight run passes, to the cycle.
TEST(Observers, StopAtEachConsoleLineAndResumeLikeAStraightRun) {
  const Cycles end = cycles_from_seconds(4.0);
  auto straight = make_board(healthy());
  straight->run_until(end);

  auto board = make_board(healthy());
  LineStopper watch(*board);
  board->add_observer(watch);
  int stops = 0;
  while (board->run_until(end) == Board::Stop::Requested) {
    ++stops;
    // Stopped at the boundary after the byte's block: the line is complete.
    EXPECT_EQ(board->console().back(), '\n');
  }
  board->remove_observer(watch);
  EXPECT_EQ(stops, watch.lines);
  EXPECT_GT(watch.lines, 5);
  EXPECT_EQ(watch.runs, stops + 1);
  EXPECT_EQ(watch.begun, static_cast<int>(board->spi3().bus().frames().size()));
  EXPECT_EQ(watch.ended, watch.begun);
  EXPECT_EQ(watch.exceptions, board->total_exceptions());
  ASSERT_EQ(watch.id_reads.size(), 1U);
  // The identifier goes least significant byte first.
  EXPECT_EQ(watch.id_reads[0], (std::vector<std::uint8_t>{0x2B, 0x1A, 0x00, 0x00}));
  EXPECT_EQ(board->console(), straight->console());
  EXPECT_EQ(board->cycles(), straight->cycles());
  EXPECT_EQ(board->instructions(), straight->instructions());
  EXPECT_EQ(board->pc(), straight->pc());
}

// A trace or waveform that cannot be written is a board error (the tool
// exits non-zero on one).
TEST(Observers, FailedTraceAndWaveformWritesAreReported) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full here";
  auto board = make_board(healthy());
  board->set_trace(full);
  auto vcd = std::make_unique<VcdWriter>("/dev/full");
  board->set_vcd(vcd.get());
  board->run_for(3.5);
  vcd->close(ns_from_cycles(board->cycles()));
  board->set_trace(nullptr);
  board->set_vcd(nullptr);
  std::fclose(full);
  const auto said = [&](const char* what) {
    return std::any_of(board->errors().begin(), board->errors().end(),
                       [&](const BoardError& e) { return e.text.find(what) != std::string::npos; });
  };
  EXPECT_TRUE(said("trace: write failed"));
  EXPECT_TRUE(said("/dev/full: write failed"));
}

}  // namespace
}  // namespace vboard
