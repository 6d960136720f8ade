// The peripheral models and the cycle table on their own, without a core.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "models/clock_tree.h"
#include "models/dma.h"
#include "models/flash_interface.h"
#include "models/gpio.h"
#include "models/iwdg.h"
#include "models/pwr.h"
#include "models/rcc.h"
#include "models/spi.h"
#include "models/syscfg.h"
#include "models/system_memory.h"
#include "models/timer.h"
#include "models/usart.h"
#include "models/wwdg.h"
#include "register_names.h"
#include "scenario.h"
#include "systick.h"
#include "thumb_timing.h"
#include "timebase.h"

#include "fake_bus.h"
namespace vboard {
namespace {

using test_support::FakeBus;

// --- Reset values (RM0090) -------------------------------------------------

struct ResetValue {
  const char* unit;
  std::uint32_t offset;
  std::uint32_t value;
};

TEST(ResetValues, MatchTheReferenceManual) {
  FakeBus bus;
  Rcc rcc(bus);
  Pwr pwr(bus, [] { return false; });
  Spi spi(bus, "SPI3", [] { return 1U; });
  Usart usart(bus, "USART1", [] { return 1U; });
  Gpio a(bus, 0), b(bus, 1), d(bus, 3);
  const auto read = [&](const std::string& unit, std::uint32_t offset) -> std::uint32_t {
    if (unit == "RCC") return rcc.read(offset, 4);
    if (unit == "PWR") return pwr.read(offset, 4);
    if (unit == "SPI") return spi.read(offset, 4);
    if (unit == "USART") return usart.read(offset, 4);
    if (unit == "GPIOA") return a.read(offset, 4);
    if (unit == "GPIOB") return b.read(offset, 4);
    return d.read(offset, 4);
  };
  const ResetValue table[] = {
      {"RCC", Rcc::CR, 0x00000083},
      {"RCC", Rcc::PLLCFGR, 0x24003010},
      {"RCC", Rcc::CFGR, 0},
      {"RCC", Rcc::AHB1ENR, 0x00100000},
      {"RCC", Rcc::APB1ENR, 0},
      {"PWR", Pwr::CR, 0x0000C000},
      {"PWR", Pwr::CSR, 0},
      {"SPI", Spi::SR, 0x0002},
      {"SPI", Spi::CR1, 0},
      {"SPI", Spi::CRCPR, 0x0007},
      {"USART", Usart::SR, 0x00C0},
      {"USART", Usart::BRR, 0},
      {"GPIOA", Gpio::MODER, 0xA8000000},
      {"GPIOA", Gpio::OSPEEDR, 0x0C000000},
      {"GPIOA", Gpio::PUPDR, 0x64000000},
      {"GPIOB", Gpio::MODER, 0x00000280},
      {"GPIOB", Gpio::OSPEEDR, 0x000000C0},
      {"GPIOB", Gpio::PUPDR, 0x00000100},
      {"GPIOD", Gpio::MODER, 0},
      {"GPIOD", Gpio::ODR, 0},
  };
  for (const ResetValue& r : table)
    EXPECT_EQ(read(r.unit, r.offset), r.value) << r.unit << " offset 0x" << std::hex << r.offset;
  EXPECT_TRUE(bus.reports.empty());
}

// --- Registers as data ----------------------------------------------------

// One of each model, for what every register file must do alike.
struct AllModels {
  FakeBus bus;
  Rcc rcc{bus};
  Pwr pwr{bus, [] { return false; }};
  FlashInterface flash{bus};
  Syscfg syscfg{bus};
  Gpio a{bus, 0}, b{bus, 1}, d{bus, 3};
  Spi spi{bus, "SPI3", [] { return 1U; }};
  Usart usart{bus, "USART1", [] { return 1U; }};
  DeviceSignature signature{bus};
  Dbgmcu dbgmcu{bus};
  Dma dma1{bus, 1}, dma2{bus, 2};

  template <class F>
  void each(F f) {
    f(rcc), f(pwr), f(flash), f(syscfg), f(a), f(b), f(d), f(spi), f(usart), f(signature),
        f(dbgmcu), f(dma1), f(dma2);
  }
  // Every bit of every register written to 1, by words and by bytes.
  template <class Unit>
  static void scribble(Unit& unit) {
    for (const auto& r : unit.rows()) {
      unit.write(r.offset, 0xFFFFFFFFU, 4);
      for (std::uint32_t lane = 0; lane < 4; ++lane) unit.write(r.offset + lane, 0xFF, 1);
    }
  }
  template <class Unit>
  static std::vector<std::uint32_t> peeks(const Unit& unit) {
    std::vector<std::uint32_t> v;
    for (const auto& r : unit.rows()) v.push_back(unit.peek(r.offset));
    return v;
  }
};

// An input register shows the pins, not a stored value.
bool shows_inputs(const char* name) {
  return std::string(name) == "IDR";
}

TEST(Registers, ResetBringsEveryRegisterBackToItsDeclaredValue) {
  AllModels m;
  m.each([](auto& unit) {
    AllModels::scribble(unit);
    unit.reset();
    for (const auto& r : unit.rows()) {
      if (shows_inputs(r.name)) continue;
      EXPECT_EQ(unit.peek(r.offset), r.reset) << unit.name() << " " << r.name;
      EXPECT_EQ(unit.read(r.offset, 4), r.reset) << unit.name() << " " << r.name;
    }
  });
}

TEST(Registers, RestoreBringsBackWhatWasSaved) {
  AllModels m;
  m.each([](auto& unit) {
    unit.write(unit.rows().begin()->offset, 0x5A5A5A5AU, 4);
    const auto saved = unit.save();
    const auto before = AllModels::peeks(unit);
    AllModels::scribble(unit);
    unit.restore(saved);
    EXPECT_EQ(AllModels::peeks(unit), before) << unit.name();
  });
}

TEST(Registers, WritesKeepTheirLanesAndWritableBitsAndReportWhatIsNotModelled) {
  struct Case {
    const char* what;
    Peripheral& unit;
    std::uint32_t offset, value;
    unsigned size;
    std::uint32_t word;  // the register's word afterwards
    bool reported;
  };
  AllModels m;
  const Case cases[] = {
      {"byte in the second lane", m.usart, Usart::BRR + 1, 0x12, 1, 0x1200, false},
      {"halfword in reserved upper lanes", m.usart, Usart::BRR + 2, 0x3456, 2, 0x1200, false},
      {"reserved bits stay clear", m.pwr, Pwr::CR, 0xFFFFFFFFU, 4, 0x000FCFFFU, false},
      {"modelled bits only", m.spi, Spi::CR2, Spi::CR2_TXEIE, 4, Spi::CR2_TXEIE, false},
      {"a bit not modelled is kept and reported", m.spi, Spi::CR2, Spi::CR2_FRF, 4, Spi::CR2_FRF,
       true},
      {"read-only status ignores writes", m.spi, Spi::SR, 0, 4, Spi::SR_TXE, false},
      {"a register not modelled keeps its value", m.rcc, Rcc::BDCR, 1, 4, 0, true},
      {"RMVF clears the reset flags, the LSI is ready once on", m.rcc, Rcc::CSR,
       Rcc::CSR_RMVF | Rcc::CSR_LSION, 4, Rcc::CSR_LSION | Rcc::CSR_LSIRDY, false},
      {"constant registers stay", m.flash, FlashInterface::CR, 0, 4, 0x80000000U, true},
      {"the compensation cell is ready once powered", m.syscfg, Syscfg::CMPCR, 0xFFFFFFFFU, 4,
       Syscfg::CMPCR_CMP_PD | Syscfg::CMPCR_READY, false},
      {"PMC keeps MII_RMII_SEL", m.syscfg, Syscfg::PMC, 0xFFFFFFFFU, 4, 0x00800000U, false},
      {"EXTICR keeps four 4-bit fields", m.syscfg, Syscfg::EXTICR2, 0xFFFFFFFFU, 4, 0xFFFFU, false},
      {"a memory remap is reported", m.syscfg, Syscfg::MEMRMP, 1, 4, 1, true},
  };
  for (const Case& c : cases) {
    m.bus.reports.clear();
    c.unit.write(c.offset, c.value, c.size);
    EXPECT_EQ(c.unit.peek(c.offset & ~3U), c.word) << c.what;
    EXPECT_EQ(!m.bus.reports.empty(), c.reported) << c.what;
  }
  EXPECT_EQ(m.usart.read(Usart::BRR + 1, 1), 0x12U);
  EXPECT_EQ(m.usart.read(Usart::BRR, 2), 0x1200U);
}

TEST(Registers, PeekOfAnInputShowsThePinWithoutCountingARead) {
  FakeBus bus;
  Gpio c(bus, 2);
  sim::Net key("KEY1");
  int reads = 0;
  key.drive_on_read(
      [&] {
        ++reads;
        return false;
      },
      [] { return false; });
  c.connect(13, key);
  EXPECT_EQ(c.peek(Gpio::IDR) & (1U << 13), 0U);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(c.read(Gpio::IDR, 4) & (1U << 13), 0U);
  EXPECT_EQ(reads, 1);
}

TEST(Rcc, ClockSwitchStatusFollowsTheSwitchOnceTheSourceIsReady) {
  FakeBus bus;
  Rcc rcc(bus);
  rcc.write(Rcc::CFGR, 2, 4);  // PLL, not running
  EXPECT_EQ(rcc.read(Rcc::CFGR, 4) & 0xCU, 0U);
  rcc.write(Rcc::CR, Rcc::HSION | Rcc::PLLON, 4);
  rcc.write(Rcc::CFGR, 2, 4);
  EXPECT_EQ(rcc.read(Rcc::CFGR, 4) & 0xCU, 0x8U);
  EXPECT_NE(rcc.read(Rcc::CR, 4) & Rcc::PLLRDY, 0U);
  rcc.write(Rcc::CFGR, 0, 4);
  EXPECT_EQ(rcc.read(Rcc::CFGR, 4), 0U);
}

// An HSE the board does not have never becomes ready, nor does a PLL fed
// from it or set up outside its ranges; the clock in use stays switched on.
TEST(Rcc, OscillatorsAndThePllAreReadyOnlyWhenTheyCanRun) {
  FakeBus bus;
  Rcc rcc(bus);
  constexpr std::uint32_t kPllHse = 8U | (336U << 6) | (1U << 22) | (7U << 24);  // 168 MHz
  rcc.set_hse(0);
  rcc.write(Rcc::PLLCFGR, kPllHse, 4);
  rcc.write(Rcc::CR, Rcc::HSION | Rcc::HSEON | Rcc::PLLON, 4);
  rcc.write(Rcc::CFGR, 1, 4);  // SW = HSE
  EXPECT_EQ(rcc.read(Rcc::CR, 4) & (Rcc::HSERDY | Rcc::PLLRDY), 0U);
  EXPECT_EQ(rcc.read(Rcc::CFGR, 4) & 0xCU, 0U);  // still on the HSI
  rcc.set_hse(8'000'000);                        // fitted: both lock
  EXPECT_EQ(rcc.read(Rcc::CR, 4) & (Rcc::HSERDY | Rcc::PLLRDY), Rcc::HSERDY | Rcc::PLLRDY);
  EXPECT_EQ(rcc.read(Rcc::CFGR, 4) & 0xCU, 0x4U);
  rcc.write(Rcc::CFGR, 2, 4);         // SW = PLL
  rcc.write(Rcc::CR, Rcc::HSEON, 4);  // the PLL in use cannot be switched off
  EXPECT_NE(rcc.read(Rcc::CR, 4) & Rcc::PLLRDY, 0U);
  EXPECT_EQ(rcc.read(Rcc::CR, 4) & Rcc::HSION, 0U);
  rcc.write(Rcc::CFGR, 0, 4);
  rcc.write(Rcc::CR, Rcc::HSION, 4);
  rcc.write(Rcc::PLLCFGR, (kPllHse & ~(0x1FFU << 6)) | (20U << 6), 4);  // PLLN 20
  rcc.write(Rcc::CR, Rcc::HSION | Rcc::HSEON | Rcc::PLLON, 4);
  EXPECT_EQ(rcc.read(Rcc::CR, 4) & Rcc::PLLRDY, 0U);
  EXPECT_EQ(rcc.pll_error(), "PLLN = 20, outside 50..432");
}

// The PLL's ranges (RM0090 6.3.2): PLLM 2..63, PLLN 50..432, PLLQ 2..15,
// VCO input 0.95..2.1 MHz, VCO output 100..432 MHz, P output up to 180 MHz.
TEST(ClockTree, PllRangesFollowTheReferenceManual) {
  const auto cfg = [](std::uint32_t m, std::uint32_t n, std::uint32_t p_bits, std::uint32_t q) {
    return m | (n << 6) | (p_bits << 16) | (q << 24);
  };
  const struct {
    std::uint32_t pllcfgr, source_hz;
    const char* error;
  } cases[] = {
      {cfg(16, 336, 0, 7), 16'000'000, ""},
      {cfg(8, 360, 0, 7), 8'000'000, ""},  // 180 MHz
      {cfg(25, 432, 1, 9), 25'000'000, ""},
      {cfg(1, 336, 0, 7), 16'000'000, "PLLM = 1, outside 2..63"},
      {cfg(16, 49, 0, 7), 16'000'000, "PLLN = 49, outside 50..432"},
      {cfg(16, 433, 0, 7), 16'000'000, "PLLN = 433, outside 50..432"},
      {cfg(16, 336, 0, 1), 16'000'000, "PLLQ = 1, outside 2..15"},
      {cfg(4, 200, 0, 7), 16'000'000,
       "the VCO's input 4 MHz (16 MHz / PLLM 4) is outside 0.95..2.1 MHz"},
      {cfg(16, 90, 0, 7), 16'000'000, "the VCO at 90 MHz (PLLN 90) is outside 100..432 MHz"},
      {cfg(8, 384, 0, 8), 8'000'000, "the PLL's output 192 MHz (PLLP 2) is above 180 MHz"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clock_tree::pll_error(c.pllcfgr, c.source_hz), c.error) << std::hex << c.pllcfgr;
}

TEST(ClockTree, BusAndTimerClocksFollowTheSwitchAndThePrescalers) {
  const std::uint32_t pll168 = 16U | (336U << 6) | (7U << 24);
  const struct {
    std::uint32_t pllcfgr, cfgr, hse;
    clock_tree::Clocks want;
  } cases[] = {
      {0x24003010U,
       0,
       8'000'000,
       {16'000'000, 16'000'000, 16'000'000, 16'000'000, 16'000'000, 16'000'000}},
      // PLL, APB1 /4, APB2 /2: timers at twice their bus clock.
      {pll168,
       0xA | (5U << 10) | (4U << 13),
       8'000'000,
       {168'000'000, 168'000'000, 42'000'000, 84'000'000, 84'000'000, 168'000'000}},
      // HSE, AHB /2 (HPRE 1000), APB2 /1.
      {0x24003010U,
       0x5 | (8U << 4),
       25'000'000,
       {25'000'000, 12'500'000, 12'500'000, 12'500'000, 12'500'000, 12'500'000}},
      // PLL from the HSE (8 / 8 * 360 / 2 = 180), AHB /512.
      {8U | (360U << 6) | (1U << 22) | (7U << 24),
       0xA | (15U << 4),
       8'000'000,
       {180'000'000, 351'562, 351'562, 351'562, 351'562, 351'562}},
  };
  for (const auto& c : cases) {
    clock_tree::Inputs in;
    in.pllcfgr = c.pllcfgr;
    in.cfgr = c.cfgr;
    in.hse_hz = c.hse;
    const clock_tree::Clocks got = clock_tree::clocks(in);
    EXPECT_EQ(got.sysclk, c.want.sysclk) << std::hex << c.cfgr;
    EXPECT_EQ(got.hclk, c.want.hclk) << std::hex << c.cfgr;
    EXPECT_EQ(got.pclk1, c.want.pclk1) << std::hex << c.cfgr;
    EXPECT_EQ(got.pclk2, c.want.pclk2) << std::hex << c.cfgr;
    EXPECT_EQ(got.tim_apb1, c.want.tim_apb1) << std::hex << c.cfgr;
    EXPECT_EQ(got.tim_apb2, c.want.tim_apb2) << std::hex << c.cfgr;
  }
}

// HCLK's limits: 120/144/168 MHz in voltage scales 3/2/1 (168/180 with
// over-drive in scales 2/1); one flash wait state per 30 MHz at 2.7-3.6 V.
TEST(ClockTree, LimitsOfTheVoltageScaleAndTheFlashWaitStates) {
  constexpr std::uint32_t kOverDrive = (1U << 16) | (1U << 17);
  const struct {
    std::uint32_t hclk, pwr_cr, latency;
    bool pll_on;
    const char* error;
  } cases[] = {
      {16'000'000, 0xC000, 0, false, ""},
      {30'000'000, 0xC000, 0, false, ""},
      {30'000'001, 0xC000, 0, false,
       "HCLK at 30000001 Hz needs 1 flash wait states at 2.7-3.6 V; FLASH_ACR.LATENCY is 0 (at "
       "most 30 MHz)"},
      {168'000'000, 0xC000, 5, true, ""},
      {168'000'000, 0xC000, 4, true,
       "HCLK at 168 MHz needs 5 flash wait states at 2.7-3.6 V; FLASH_ACR.LATENCY is 4 (at most "
       "150 MHz)"},
      {180'000'000, 0xC000, 5, true,
       "HCLK at 180 MHz is above 168 MHz, the most in voltage scale 1 without over-drive"},
      {180'000'000, 0xC000 | kOverDrive, 5, true, ""},
      {168'000'000, 0x8000, 5, true,
       "HCLK at 168 MHz is above 144 MHz, the most in voltage scale 2 without over-drive"},
      {168'000'000, 0x8000 | kOverDrive, 5, true, ""},
      {120'000'000, 0x4000, 3, true, ""},
      {121'000'000, 0x4000, 4, true,
       "HCLK at 121 MHz is above 120 MHz, the most in voltage scale 3 without over-drive"},
  };
  for (const auto& c : cases) {
    clock_tree::Inputs in;
    in.pwr_cr = c.pwr_cr;
    in.flash_acr = c.latency;
    in.pll_on = c.pll_on;
    clock_tree::Clocks clocks;
    clocks.hclk = c.hclk;
    EXPECT_EQ(clock_tree::limit_error(in, clocks), c.error) << c.hclk;
  }
}

// Until HCLK changes, time is the 16 MHz one exactly; after a change, a
// cycle's time is the change's plus the cycles since at the new rate.
TEST(Timebase, ConvertsAtEachRateFromTheChangeOn) {
  Timebase t;
  for (const Cycles c : {Cycles{0}, Cycles{1}, Cycles{7}, Cycles{1'234'567'891}}) {
    EXPECT_EQ(t.seconds(c), seconds_from_cycles(c));
    EXPECT_EQ(t.ns(c), ns_from_cycles(c));
    EXPECT_EQ(t.cycles_at_ps(t.ps(c)), c);
  }
  for (const double s : {0.0, 1e-7, 0.5, 12.5, 35.0})
    EXPECT_EQ(t.cycles_at(s), cycles_from_seconds(s));
  t.change(16'000'000, 168'000'000);  // at 1 s
  EXPECT_EQ(t.changes(), 1U);
  EXPECT_EQ(t.seconds(8'000'000), 0.5);
  EXPECT_EQ(t.ns(16'000'000 + 168), 1'000'001'000U);
  EXPECT_DOUBLE_EQ(t.seconds(16'000'000 + 84'000'000), 1.5);
  EXPECT_EQ(t.cycles_at(1.5), 16'000'000U + 84'000'000U);
  EXPECT_EQ(t.cycles_at(0.5), 8'000'000U);
  EXPECT_EQ(t.cycles_at_ps(2'000'000'000'000ULL), 16'000'000U + 168'000'000U);
  EXPECT_EQ(t.ns_span(16'000'000, 168), 1000U);
  EXPECT_EQ(t.ns_span(0, 16), 1000U);
  EXPECT_DOUBLE_EQ(t.us(16'000'000 - 16, 16'000'000 + 168), 2.0);
  t.change(100'000'000, 168'000'000);  // the same rate: no change
  EXPECT_EQ(t.changes(), 1U);
}

TEST(Models, UnknownOffsetsAreReportedNotFaked) {
  FakeBus bus;
  Rcc rcc(bus);
  Spi spi(bus, "SPI3", [] { return 1U; });
  EXPECT_EQ(rcc.read(0x90, 4), 0U);
  spi.write(0x24, 1, 4);
  ASSERT_EQ(bus.reports.size(), 2U);
  EXPECT_EQ(bus.reports[0], "RCC+144");
  EXPECT_EQ(bus.reports[1], "SPI3+36");
}

// --- GPIO -----------------------------------------------------------------

// Names of units and registers the board has no model for, from the
// reference manual's memory map; reserved space has none.
TEST(RegisterNames, FollowTheMemoryMap) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0x4001042C, "TIM8 ARR (0x4001042C)"},
      {0x40000050, "TIM2 OR (0x40000050)"},
      {0x4000142C, "TIM7 ARR (0x4000142C)"},
      {0x40001430, "TIM7 +0x030 (0x40001430)"},
      {0x40005414, "I2C1 SR1 (0x40005414)"},
      {0x4001214C, "ADC2 DR (0x4001214C)"},
      {0x40012304, "ADC CCR (0x40012304)"},
      {0x400264CC, "DMA2 S7FCR (0x400264CC)"},
      {0x40026010, "DMA1 S0CR (0x40026010)"},
      {0x4000671C, "CAN1 F27R2 (0x4000671C)"},
      {0x4000289C, "RTC BKP19R (0x4000289C)"},
      {0x40003002, "IWDG KR (0x40003002)"},
      {0x40013C14, "EXTI PR (0x40013C14)"},
      {0x50000800, "OTG_FS +0x800 (0x50000800)"},
      {0xE0001004, "DWT CYCCNT (0xE0001004)"},
      {0xE0001048, "DWT FUNCTION2 (0xE0001048)"},
      {0xE0042000, "DBGMCU IDCODE (0xE0042000)"},
      {0x4000A000, "0x4000A000"},
      {0x40012400, "0x40012400"},
      {0x40007FFC, "UART8 +0x3FC (0x40007FFC)"},
  };
  for (const auto& [address, name] : cases) EXPECT_EQ(describe_address(address), name);
  EXPECT_FALSE(register_at(0x3FFFFFFC));
  EXPECT_FALSE(register_at(0xE0043000));
}

TEST(Gpio, LevelWrittenBeforeTheModeAppearsWithoutAGlitch) {
  FakeBus bus;
  Gpio d(bus, 3);
  struct Changes final : Gpio::Watcher {
    void pin_change(const PinEvent& e) override { seen.emplace_back(e.pin, e.driven); }
    std::vector<std::pair<int, std::optional<bool>>> seen;
  } watcher;
  d.watch(watcher);
  const auto& changes = watcher.seen;
  d.write(Gpio::BSRR, 1U << 13, 4);  // PD13 high, still an input
  EXPECT_TRUE(changes.empty());
  d.write(Gpio::MODER, 1U << 26, 4);                // PD13 output
  d.write(Gpio::BSRR, 1U << (13 + 16), 4);          // reset half
  d.write(Gpio::BSRR + 2, 1U << 13, 2);             // reset half written on its own
  d.write(Gpio::BSRR, (1U << 13) | (1U << 29), 4);  // both: set wins
  const std::vector<std::pair<int, std::optional<bool>>> expected = {
      {13, true}, {13, false}, {13, true}};
  // The halfword write to the reset half finds the pin low already: no change.
  EXPECT_EQ(changes, expected);
}

// A debugger's peek of IDR shows what a read shows, without sampling the
// net's driver; a floating net leaves the pin to its pull.
TEST(Gpio, InputsReadTheirNetOrPull) {
  FakeBus bus;
  Gpio c(bus, 2);
  sim::Net key("KEY1"), pulled("CS", true), floating("V_A");
  bool pressed = false;
  int reads = 0;
  key.drive_on_read(
      [&] {
        ++reads;
        return !pressed;
      },
      [&] { return !pressed; });
  c.connect(13, key);
  c.connect(2, pulled);
  c.connect(1, floating);
  c.write(Gpio::PUPDR, 1U << 2, 4);  // PC1 pull-up
  const std::uint32_t high = (1U << 13) | (1U << 2) | (1U << 1);
  EXPECT_EQ(c.peek(Gpio::IDR), high);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(c.read(Gpio::IDR, 4), high);
  pressed = true;
  EXPECT_EQ(c.peek(Gpio::IDR), high & ~(1U << 13));
  EXPECT_EQ(c.read(Gpio::IDR, 4), high & ~(1U << 13));
  c.write(Gpio::MODER, 3U << 2, 4);  // PC1 analog: input buffer off
  EXPECT_EQ(c.peek(Gpio::IDR), 1U << 2);
  EXPECT_EQ(c.read(Gpio::IDR, 4), 1U << 2);
  EXPECT_EQ(reads, 3);
}

// The pin drives its net; the net's readers hear each change of its level
// once, in order, and a released net goes back to its pull.
TEST(Gpio, PinDrivesItsNet) {
  FakeBus bus;
  Gpio d(bus, 3);
  sim::Net cs("CS", true), line("V_A");
  std::vector<std::optional<bool>> cs_seen, line_seen;
  cs.listen([&](const sim::Net& n) { cs_seen.push_back(n.level()); });
  line.listen([&](const sim::Net& n) { line_seen.push_back(n.level()); });
  d.connect(13, cs);
  d.connect(6, line);
  d.write(Gpio::BSRR, (1U << 13) | (1U << 6), 4);    // high before the mode: no change
  d.write(Gpio::MODER, (1U << 26) | (1U << 12), 4);  // both outputs, high
  d.write(Gpio::BSRR, (1U << 29) | (1U << 22), 4);   // both low
  d.write(Gpio::OTYPER, 1U << 13, 4);                // open drain: low stays driven
  d.write(Gpio::BSRR, (1U << 13) | (1U << 6), 4);    // released CS goes to its pull-up
  d.write(Gpio::MODER, 0, 4);                        // V_A released: floats
  const std::vector<std::optional<bool>> cs_expected = {false, true};
  const std::vector<std::optional<bool>> line_expected = {true, false, true, std::nullopt};
  EXPECT_EQ(cs_seen, cs_expected);
  EXPECT_EQ(line_seen, line_expected);
  EXPECT_EQ(cs.driven(), std::nullopt);
  EXPECT_EQ(cs.level(), true);
}

// --- SPI ------------------------------------------------------------------

// A device that answers base + its count of bytes, selected or not.
struct CountingDevice final : sim::SpiDevice {
  explicit CountingDevice(std::uint8_t first = 0xA0) : base(first) {}
  std::uint8_t exchange(std::uint8_t mosi) override {
    sent.push_back(mosi);
    return static_cast<std::uint8_t>(base + sent.size());
  }
  std::uint8_t base;
  std::vector<std::uint8_t> sent;
};

class SpiTest : public ::testing::Test {
 protected:
  SpiTest() {
    spi.bus().attach(device, select);
    // Master, software NSS held high, mode 1, PCLK / 4.
    spi.write(Spi::CR1, 0x030D, 4);
    spi.write(Spi::CR1, 0x034D, 4);
  }
  void at(Cycles t) {
    bus.time = t;
    spi.advance(t);
  }
  std::uint32_t sr() { return spi.read(Spi::SR, 4); }

  FakeBus bus;
  Spi spi{bus, "SPI3", [] { return 1U; }};
  sim::Net select{"CS", true};
  CountingDevice device;
  std::vector<std::uint8_t>& sent = device.sent;
};

TEST_F(SpiTest, ByteTakesEightBitClocksAndSetsRxne) {
  ASSERT_EQ(spi.bit_cycles(), 4U);  // BR = 001: PCLK / 4
  spi.write(Spi::DR, 0x8C, 1);
  EXPECT_EQ(sr(), Spi::SR_TXE | Spi::SR_BSY);  // moved on into the shift register
  at(31);
  EXPECT_EQ(sr() & Spi::SR_RXNE, 0U);
  at(32);
  EXPECT_EQ(sr(), Spi::SR_TXE | Spi::SR_RXNE);
  EXPECT_EQ(spi.read(Spi::DR, 1), 0xA1U);
  EXPECT_EQ(sr(), Spi::SR_TXE);
  EXPECT_EQ(sent, std::vector<std::uint8_t>{0x8C});
}

TEST_F(SpiTest, SecondByteWaitsInTheBufferAndFollowsBackToBack) {
  spi.write(Spi::DR, 1, 1);
  spi.write(Spi::DR, 2, 1);
  EXPECT_EQ(sr(), Spi::SR_BSY);  // TXE low: the buffer holds the second byte
  at(32);
  EXPECT_EQ(sr(), Spi::SR_TXE | Spi::SR_BSY | Spi::SR_RXNE);
  EXPECT_EQ(spi.next_event(), 64U);
  at(64);
  // The first byte was never read: the second is lost and OVR set.
  EXPECT_EQ(sr() & (Spi::SR_OVR | Spi::SR_BSY), Spi::SR_OVR);
  EXPECT_EQ(spi.read(Spi::DR, 1), 0xA1U);
  EXPECT_NE(sr() & Spi::SR_OVR, 0U);  // this SR read clears it
  EXPECT_EQ(sr() & Spi::SR_OVR, 0U);
}

TEST_F(SpiTest, InterruptLineFollowsEnabledFlags) {
  EXPECT_FALSE(spi.irq_level());
  spi.write(Spi::CR2, Spi::CR2_TXEIE, 4);
  EXPECT_TRUE(spi.irq_level());
  spi.write(Spi::CR2, Spi::CR2_RXNEIE, 4);
  EXPECT_FALSE(spi.irq_level());
  spi.write(Spi::DR, 1, 1);
  at(32);
  EXPECT_TRUE(spi.irq_level());
  spi.read(Spi::DR, 1);
  EXPECT_FALSE(spi.irq_level());
}

TEST_F(SpiTest, StalledBusNeverFinishesAByte) {
  spi.bus().set_stalled(true);
  spi.write(Spi::DR, 1, 1);
  spi.write(Spi::DR, 2, 1);
  at(1'000'000);
  EXPECT_EQ(sr(), Spi::SR_BSY);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(spi.next_event(), kNever);
}

// The bus frames its bytes by the select nets and hears MISO as the AND of
// its devices' answers.
TEST_F(SpiTest, BusFramesBytesBySelectAndAndsTheDevicesAnswers) {
  sim::Net second_select("CS2", true);
  CountingDevice second(0x1F);
  spi.bus().attach(second, second_select);
  const auto byte = [&](std::uint8_t mosi, Cycles start) {
    spi.write(Spi::DR, mosi, 1);
    at(start + 32);
    return static_cast<std::uint8_t>(spi.read(Spi::DR, 1));
  };
  EXPECT_EQ(byte(0x11, 0), 0xA1U & 0x20U);  // with no select low: a frame without one
  bus.time = 100;
  select.drive(false);
  EXPECT_TRUE(spi.bus().selected());
  EXPECT_EQ(byte(0x22, 100), 0xA2U & 0x21U);
  second_select.drive(false);  // both low: one frame goes on
  bus.time = 200;
  select.drive(true);
  second_select.drive(std::nullopt);  // released: the pull-up ends the frame
  EXPECT_FALSE(spi.bus().selected());
  const auto& frames = spi.bus().frames();
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(frames[0].select, kNever);
  EXPECT_EQ(frames[0].bytes.at(0).mosi, 0x11U);
  EXPECT_EQ(frames[1].select, 100U);
  EXPECT_EQ(frames[1].deselect, 200U);
  ASSERT_EQ(frames[1].bytes.size(), 1U);
  EXPECT_EQ(frames[1].bytes[0].miso, 0x20U);
  EXPECT_EQ(frames[1].bytes[0].end, 132U);
  EXPECT_EQ(spi.bus().frame(1), &frames[1]);
  EXPECT_EQ(spi.bus().frame(2), nullptr);
}

// A corruption goes to its byte of the frame under way, or of the next one
// once that byte has begun; a stall set for a frame takes it as it opens.
TEST_F(SpiTest, BusCorruptsItsByteOnceAndStallsAtItsFrame) {
  struct Case {
    const char* what;
    unsigned byte;
    std::uint8_t value;
    bool replace;
    std::vector<std::uint8_t> first, second;  // MISO of the two frames' two bytes
  };
  const std::vector<Case> cases = {
      {"flip byte 1 of the frame under way", 1, 0x0F, false, {0xA1, 0xAD}, {0xA3, 0xA4}},
      {"replace byte 0: begun, so the next frame's", 0, 0x55, true, {0xA1, 0xA2}, {0x55, 0xA4}},
  };
  for (const Case& c : cases) {
    device.sent.clear();
    spi.bus().reset();
    Cycles t = 1000;
    const auto frame = [&](bool corrupt_after_first) {
      std::vector<std::uint8_t> miso;
      bus.time = t;
      select.drive(false);
      for (int i = 0; i < 2; ++i) {
        spi.write(Spi::DR, 0, 1);
        if (corrupt_after_first && i == 0) spi.bus().corrupt_miso(c.byte, c.value, c.replace);
        at(t += 32);
        miso.push_back(static_cast<std::uint8_t>(spi.read(Spi::DR, 1)));
      }
      select.drive(true);
      return miso;
    };
    EXPECT_EQ(frame(true), c.first) << c.what;
    EXPECT_EQ(frame(false), c.second) << c.what;
  }
  spi.bus().stall_at_frame(static_cast<unsigned>(spi.bus().frame_count()));
  select.drive(false);
  EXPECT_TRUE(spi.bus().stalled());
  spi.bus().set_stalled(false);
}

// SCK and MOSI reach the wires only in their alternate function, MISO in
// any mode but analog: a byte clocked without them is reported once and
// reaches no device.
TEST_F(SpiTest, BusReachesItsDevicesOnlyThroughRoutedPins) {
  Gpio b(bus, 1);
  spi.bus().route({&b, 3, 6, "SCK"}, {&b, 4, 6, "MISO"}, {&b, 5, 6, "MOSI"});
  for (const Cycles end : {32U, 64U}) {
    spi.write(Spi::DR, 0x42, 1);
    at(end);
    EXPECT_EQ(spi.read(Spi::DR, 1), 0xFFU);
  }
  EXPECT_TRUE(sent.empty());
  ASSERT_EQ(bus.reports.size(), 1U);
  EXPECT_NE(bus.reports[0].find("PB3 (SCK), PB5 (MOSI) are not in AF6"), std::string::npos);
  b.write(Gpio::MODER, (2U << 6) | (3U << 8) | (2U << 10), 4);  // PB4 analog
  b.write(Gpio::AFRL, 0x666U << 12, 4);
  spi.write(Spi::DR, 0x42, 1);
  at(96);
  EXPECT_TRUE(sent.empty());
  b.write(Gpio::MODER, (2U << 6) | (2U << 10), 4);  // PB4 an input: MISO reads
  spi.write(Spi::DR, 0x43, 1);
  at(128);
  EXPECT_EQ(sent, std::vector<std::uint8_t>{0x43});
  EXPECT_EQ(bus.reports.size(), 1U);
}

// --- USART ----------------------------------------------------------------

// TX reaches the line only through PA9 in AF7: without it a character is
// reported once and nobody sees it.
TEST(Usart, TxLineCarriesCharactersOnlyThroughItsPin) {
  FakeBus bus;
  Usart u(bus, "USART1", [] { return 1U; });
  Gpio a(bus, 0);
  struct Line final : SerialLine::Watcher {
    void console_character(const Usart::Character& c) override { seen.push_back(c.byte); }
    std::vector<std::uint8_t> seen;
  } line;
  u.tx_line().route({&a, 9, 7, "TX"});
  u.tx_line().watch(line);
  u.write(Usart::BRR, 0x10, 4);
  u.write(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE, 4);
  Cycles t = 0;
  const auto send = [&](char c) {
    u.write(Usart::DR, static_cast<std::uint8_t>(c), 1);
    u.advance(t += u.character_cycles());
  };
  send('a');
  send('b');
  EXPECT_TRUE(line.seen.empty());
  ASSERT_EQ(bus.reports.size(), 1U);
  EXPECT_EQ(bus.reports[0],
            "USART1 sends while PA9 (TX) is not in AF7: nothing reaches the console");
  a.write(Gpio::MODER, 0xA8000000U | (2U << 18), 4);  // PA9 alternate
  a.write(Gpio::AFRH, 7U << 4, 4);                    // AF7
  send('c');
  EXPECT_EQ(line.seen, std::vector<std::uint8_t>{'c'});
  EXPECT_EQ(bus.reports.size(), 1U);
}

TEST(Usart, CharacterTimeFollowsBrrAndTcSetsAfterTheLast) {
  FakeBus bus;
  Usart u(bus, "USART1", [] { return 1U; });
  struct Line final : SerialLine::Watcher {
    void console_character(const Usart::Character& c) override {
      out.emplace_back(static_cast<char>(c.byte), c.end);
      start_and_bit.emplace_back(c.start, c.bit_cycles);
    }
    std::vector<std::pair<char, Cycles>> out;
    std::vector<std::pair<Cycles, Cycles>> start_and_bit;
  } line;
  u.tx_line().watch(line);
  auto& out = line.out;
  auto& start_and_bit = line.start_and_bit;
  u.write(Usart::BRR, 0x8B, 4);
  u.write(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_RE, 4);
  ASSERT_EQ(u.character_cycles(), 1390U);  // 10 bits of 139 clocks
  u.write(Usart::DR, 'o', 1);
  u.write(Usart::DR, 'k', 1);
  EXPECT_EQ(u.read(Usart::SR, 4), 0U);  // TXE low (second byte waits), TC low
  u.advance(1389);
  EXPECT_TRUE(out.empty());
  u.advance(1390);
  EXPECT_EQ(u.read(Usart::SR, 4), Usart::SR_TXE);
  u.advance(2780);
  const std::vector<std::pair<char, Cycles>> expected = {{'o', 1390}, {'k', 2780}};
  EXPECT_EQ(out, expected);
  // The second starts as the first leaves: back to back on the line.
  const std::vector<std::pair<Cycles, Cycles>> bits = {{0, 139}, {1390, 139}};
  EXPECT_EQ(start_and_bit, bits);
  EXPECT_EQ(u.read(Usart::SR, 4), Usart::SR_TXE | Usart::SR_TC);
}

TEST(Usart, ReceivedByteSetsRxneInTheStopBitAndRaisesTheLineWithRxneie) {
  FakeBus bus;
  Usart u(bus, "USART1", [] { return 1U; });
  u.write(Usart::BRR, 0x8B, 4);
  u.write(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE | Usart::CR1_RE | Usart::CR1_RXNEIE, 4);
  u.send_to_rx("hi", 139, 100);
  // The middle of the stop bit: 9.5 bits after the start bit's edge.
  EXPECT_EQ(u.next_event(), 100U + 139 * 19 / 2);
  u.advance(u.next_event() - 1);
  EXPECT_EQ(u.read(Usart::SR, 4) & Usart::SR_RXNE, 0U);
  EXPECT_FALSE(u.irq_level());
  u.advance(u.next_event());
  EXPECT_TRUE(u.irq_level());
  EXPECT_EQ(u.peek(Usart::DR), std::uint32_t{'h'});  // a debugger's look clears nothing
  EXPECT_NE(u.read(Usart::SR, 4) & Usart::SR_RXNE, 0U);
  EXPECT_EQ(u.read(Usart::DR, 4), std::uint32_t{'h'});
  EXPECT_EQ(u.read(Usart::SR, 4) & Usart::SR_RXNE, 0U);
  EXPECT_FALSE(u.irq_level());
  // The second follows back to back: its start bit at the first's end.
  EXPECT_EQ(u.next_event(), 100U + 1390 + 139 * 19 / 2);
  u.advance(100 + 2 * 1390);
  EXPECT_EQ(u.read(Usart::DR, 1), std::uint32_t{'i'});
  EXPECT_EQ(u.next_event(), kNever);
  EXPECT_EQ(u.rx_line_pending(), 0U);
}

TEST(Usart, UnreadByteOverrunsAndTheSrThenDrSequenceClearsOre) {
  FakeBus bus;
  Usart u(bus, "USART1", [] { return 1U; });
  u.write(Usart::BRR, 0x8B, 4);
  u.write(Usart::CR1, Usart::CR1_UE | Usart::CR1_RE | Usart::CR1_RXNEIE, 4);
  u.send_to_rx("abc", 139, 0);
  u.advance(3 * 1390);
  EXPECT_EQ(u.peek(Usart::SR) & (Usart::SR_RXNE | Usart::SR_ORE), Usart::SR_RXNE | Usart::SR_ORE);
  EXPECT_EQ(u.read(Usart::DR, 4), std::uint32_t{'a'});  // the later bytes were lost
  // Without an SR read first, the DR read leaves ORE set, and the line up.
  EXPECT_NE(u.peek(Usart::SR) & Usart::SR_ORE, 0U);
  EXPECT_TRUE(u.irq_level());
  u.read(Usart::SR, 4);
  u.read(Usart::DR, 4);
  EXPECT_EQ(u.peek(Usart::SR) & Usart::SR_ORE, 0U);
  EXPECT_FALSE(u.irq_level());
  // Writing 0 to RXNE clears it as a DR read would.
  u.send_to_rx("d", 139, 3 * 1390);
  u.advance(4 * 1390);
  u.write(Usart::SR, ~Usart::SR_RXNE, 4);
  EXPECT_EQ(u.peek(Usart::SR) & Usart::SR_RXNE, 0U);
}

TEST(Usart, CharacterIsLostWhileTheReceiverIsOff) {
  FakeBus bus;
  Usart u(bus, "USART1", [] { return 1U; });
  u.write(Usart::BRR, 0x8B, 4);
  u.write(Usart::CR1, Usart::CR1_UE | Usart::CR1_TE, 4);  // RE clear
  u.send_to_rx("x", 139, 0);
  u.advance(1390);
  EXPECT_EQ(u.peek(Usart::SR) & Usart::SR_RXNE, 0U);
  EXPECT_EQ(u.next_event(), kNever);
}

// The receiver samples each bit in its middle at its own bit time: within a
// few percent of the sender's it reads the byte sent; far off, other bits
// and a stop bit found low.
TEST(Usart, ReceiverSamplesAtItsOwnBaudRate) {
  struct Case {
    Cycles sender, receiver;
    std::uint8_t sent, read;
    bool stop_ok;
  };
  const Case cases[] = {
      {139, 139, 'A', 'A', true},     {139, 135, 0x55, 0x55, true},  // 3 % fast
      {139, 143, 0xA5, 0xA5, true},                                  // 3 % slow
      {139, 1667, 'A', 0xFF, true},    // 9600 baud reads 115200: only the start bit
      {1667, 139, 0x00, 0x00, false},  // 115200 reads 9600: a break, no stop bit
      {139, 278, 0x0F, 0xF9, true},    // half the rate: every other bit
      {139, 70, 0xF0, 0x00, false},    // twice the rate: the first half, twice
  };
  for (const Case& c : cases) {
    bool stop_ok = !c.stop_ok;
    EXPECT_EQ(Usart::sample(c.sent, c.sender, c.receiver, stop_ok), c.read)
        << c.sender << " against " << c.receiver;
    EXPECT_EQ(stop_ok, c.stop_ok) << c.sender << " against " << c.receiver;
  }
}

// --- SysTick --------------------------------------------------------------

TEST(SysTick, PeriodIsReloadPlusOneAndCountflagClearsOnRead) {
  FakeBus bus;
  int pends = 0;
  SysTick st(bus, [&] { ++pends; });
  st.write(SysTick::RVR, 999, 4);
  st.write(SysTick::CVR, 0, 4);
  st.write(SysTick::CSR, SysTick::CSR_ENABLE | SysTick::CSR_TICKINT | SysTick::CSR_CLKSOURCE, 4);
  EXPECT_EQ(st.next_event(), 1000U);
  st.advance(999);
  EXPECT_EQ(pends, 0);
  st.advance(1000);
  EXPECT_EQ(pends, 1);
  EXPECT_EQ(st.current(1001), 999U);
  st.advance(5000);
  EXPECT_EQ(pends, 5);
  EXPECT_NE(st.read(SysTick::CSR, 4) & SysTick::CSR_COUNTFLAG, 0U);
  EXPECT_EQ(st.read(SysTick::CSR, 4) & SysTick::CSR_COUNTFLAG, 0U);
  // External reference: the core clock / 8.
  bus.time = 5000;
  st.write(SysTick::CSR, SysTick::CSR_ENABLE, 4);
  EXPECT_EQ(st.next_event(), 5000U + 1000U * 8U);
}

// --- Units held while the core is halted (DBGMCU's freeze bits) --------------

// A unit held for a span at some point goes on after it from where it
// stood: its counter there reads as at the point, its next event comes the
// span later; and the freeze bits name the units they stop.
TEST(Hold, AHeldUnitGoesOnWhereItStood) {
  struct Unit {
    const char* name;
    std::uint32_t counter;  // the register that shows the count (peek)
    std::function<void(Peripheral&)> start;
  };
  FakeBus bus;
  Timebase time;
  Timer tim(bus, "TIM3", Timer::Kind::General16, [] { return 1U; });
  Wwdg wwdg(
      bus, [] { return 1U; }, nullptr);
  Iwdg iwdg(bus, time, nullptr);
  SysTick systick(bus, [] {});
  const auto write = [](Peripheral& p, std::uint32_t offset, std::uint32_t value) {
    p.write(offset, value, 4);
  };
  const std::vector<std::pair<Unit, Peripheral*>> units = {
      {{"TIM3", Timer::CNT,
        [&](Peripheral& p) {
          write(p, Timer::PSC, 6);
          write(p, Timer::EGR, Timer::EGR_UG);
          write(p, Timer::CR1, Timer::CR1_CEN);
        }},
       &tim},
      {{"WWDG", Wwdg::CR, [&](Peripheral& p) { write(p, Wwdg::CR, Wwdg::CR_WDGA | 0x7F); }}, &wwdg},
      {{"IWDG", Iwdg::SR, [&](Peripheral& p) { write(p, Iwdg::KR, Iwdg::KR_START); }}, &iwdg},
      {{"SysTick", SysTick::CVR,
        [&](Peripheral& p) {
          write(p, SysTick::RVR, 99999);
          write(p, SysTick::CSR, SysTick::CSR_ENABLE | SysTick::CSR_CLKSOURCE);
        }},
       &systick},
  };
  constexpr Cycles kSpan = 12'345'678;
  for (const auto& [unit, p] : units) {
    bus.time = 1000;
    unit.start(*p);
    bus.time = 5'003;  // inside a count, off every boundary
    p->advance(bus.time);
    const std::uint32_t count = p->peek(unit.counter);
    const Cycles next = p->next_event();
    ASSERT_NE(next, kNever) << unit.name;
    p->hold(kSpan);
    EXPECT_EQ(p->next_event(), next + kSpan) << unit.name;
    bus.time += kSpan;
    p->advance(bus.time);
    EXPECT_EQ(p->peek(unit.counter), count) << unit.name;
  }
  FakeBus dbg_bus;
  Dbgmcu dbgmcu(dbg_bus);
  dbgmcu.write(Dbgmcu::APB1_FZ, (1U << 1) | (1U << 12), 4);  // DBG_TIM3_STOP, DBG_IWDG_STOP
  for (const char* unit : {"TIM2", "TIM3", "TIM7", "WWDG", "IWDG", "SysTick", "USART1"})
    EXPECT_EQ(dbgmcu.freezes(unit), std::string(unit) == "TIM3" || std::string(unit) == "IWDG")
        << unit;
}

// --- Cycle table ------------------------------------------------------------

struct Cost {
  const char* what;
  std::uint16_t hw1, hw2;
  unsigned cycles;
};

TEST(ThumbTiming, InstructionClassesCostTheirLowerBound) {
  const Cost table[] = {
      {"nop", 0xBF00, 0, 1},
      {"adds r0, #1", 0x3001, 0, 1},
      {"ldr r0, [r1]", 0x6808, 0, 2},
      {"str r0, [sp, #4]", 0x9001, 0, 2},
      {"push {r4, r5, lr}", 0xB530, 0, 4},
      {"pop {r4, pc}", 0xBD10, 0, 4},
      {"bx lr", 0x4770, 0, 2},
      {"b .", 0xE7FE, 0, 2},
      {"bne (not taken)", 0xD1FC, 0, 1},
      {"bl", 0xF000, 0xF800, 2},
      {"ldr.w pc, [sp], #4", 0xF85D, 0xFB04, 3},
      {"sdiv r0, r1, r2", 0xFB91, 0xF0F2, 2},
      {"mul r0, r1, r0", 0x4348, 0, 1},
      {"vadd.f32 s0, s1, s2", 0xEE30, 0x0A81, 1},
      {"vdiv.f32 s0, s1, s2", 0xEE80, 0x0A81, 14},
      {"vmla.f32 s0, s1, s2", 0xEE00, 0x0A81, 3},
      {"vldr s0, [r0]", 0xED90, 0x0A00, 2},
      {"vpush {s16-s19}", 0xED2D, 0x8A04, 5},
  };
  for (const Cost& c : table) {
    const Instruction in = decode(c.hw1, c.hw2);
    EXPECT_EQ(in.cycles, c.cycles) << c.what;
  }
  EXPECT_TRUE(decode(0xEE30, 0x0A81).floating_point);
  EXPECT_TRUE(decode(0xEEF1, 0x0A10).floating_point);   // vmrs
  EXPECT_FALSE(decode(0xF3EF, 0x8008).floating_point);  // mrs r0, msp
}

TEST(ThumbTiming, BlockFiguresAndClosedFormLoops) {
  // 1: nop; subs r0, #1; bne 1b  -- 1 + 1 + 1, and P when the branch is taken
  const std::uint8_t countdown[] = {0x00, 0xBF, 0x01, 0x38, 0xFC, 0xD1};
  const Block b = analyse_block(0x08000100, countdown, sizeof countdown);
  EXPECT_EQ(b.cycles, 3U);
  EXPECT_EQ(b.instructions, 3U);
  EXPECT_TRUE(b.ends_in_conditional_branch);
  EXPECT_EQ(b.loop, LoopKind::Countdown);
  EXPECT_EQ(b.countdown_register, 0);

  // push {r4-r7, lr}; sub sp, #136; ldr r0, [sp]; ldr r1, [sp, #4]; bl
  const std::uint8_t prologue[] = {0xF0, 0xB5, 0xA2, 0xB0, 0x00, 0x98,
                                   0x01, 0x99, 0x00, 0xF0, 0x00, 0xF8};
  const Block p = analyse_block(0x08000200, prologue, sizeof prologue);
  EXPECT_EQ(p.sp_lowest, -(20 + 136));
  EXPECT_EQ(p.cycles, 6U + 1U + 2U + 1U + 2U);  // the second load pipelines
  EXPECT_EQ(p.loop, LoopKind::None);
  EXPECT_FALSE(p.sp_unknown);

  // subs r0, #1; adds r1, #1; bne: a loop with other work is not closed form
  const std::uint8_t busy[] = {0x01, 0x38, 0x01, 0x31, 0xFB, 0xD1};
  EXPECT_EQ(analyse_block(0x08000300, busy, sizeof busy).loop, LoopKind::None);
}

// What a block leaves to be looked at as it runs (a code hook) and what is
// checked from its start: a hook only where the start cannot tell, none on
// code that cannot meet the case (a word-aligned constant into SP, a base
// the start follows).
TEST(ThumbTiming, HooksOnlyWhereTheStartCannotTell) {
  using Hook = std::pair<std::uint16_t, std::uint8_t>;  // offset, Block::HookKind bits
  struct Case {
    const char* what;
    std::vector<std::uint16_t> code;
    std::vector<Hook> hooks;
    bool sp_fix_after;
    bool align_checked;  // a kCheckAlign check made from the block's start
  };
  const std::vector<Case> table = {
      {"movw r0; movt r0; mov sp, r0; bl: an aligned constant",
       {0xF240, 0x4090, 0xF2C2, 0x0000, 0x4685, 0xF7FF, 0xFFDB},
       {},
       false,
       false},
      {"mov sp, r7; pop {r7, pc}", {0x46BD, 0xBD80}, {{2, Block::kHookSp}}, false, false},
      {"add.w sp, sp, #3; bx lr", {0xF10D, 0x0D03, 0x4770}, {{4, Block::kHookSp}}, false, false},
      {"msr msp, r0 ends the block", {0xF380, 0x8808}, {}, true, false},
      {"add r3, r1, r2; ldrd r0, r1, [r3]",
       {0x188B, 0xE9D3, 0x0100},
       {{2, Block::kHookAlign}},
       false,
       false},
      {"ldrd r0, r1, [r3] first: registers now", {0xE9D3, 0x0100, 0x4770}, {}, false, true},
      {"adds r3, #4; ldrd r0, r1, [r3]: followed", {0x3304, 0xE9D3, 0x0100}, {}, false, true},
      {"cmp r0, #1; it eq; ldmeq r3, {r0, r1}",
       {0x2801, 0xBF08, 0xCB03},
       {{4, Block::kHookAlign}},
       false,
       false},
  };
  for (const Case& c : table) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t hw : c.code) {
      bytes.push_back(static_cast<std::uint8_t>(hw & 0xFFU));
      bytes.push_back(static_cast<std::uint8_t>(hw >> 8));
    }
    const Block b =
        analyse_block(0x08000400, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    std::vector<Hook> hooks;
    for (const Block::Hook& h : b.hooks) hooks.emplace_back(h.offset, h.kinds);
    EXPECT_EQ(hooks, c.hooks) << c.what;
    EXPECT_EQ(b.sp_fix_after, c.sp_fix_after) << c.what;
    EXPECT_EQ((b.check_kinds & kCheckAlign) != 0, c.align_checked) << c.what;
  }
}

// --- Independent watchdog (RM0090 section 21) ----------------------------------

// (RLR + 1) x prescaler periods of the 32 kHz LSI from the last reload; PR
// and RLR take writes only after 0x5555, and a reload locks them again.
TEST(Iwdg, KeySequenceTimeoutAndReload) {
  struct Case {
    std::uint32_t pr, rlr;
    double seconds;
  };
  const Case cases[] = {
      {0, 0, 125e-6}, {0, 99, 12.5e-3}, {2, 0xFFF, 2.048}, {6, 0xFFF, 32.768}, {7, 0xFFF, 32.768}};
  for (const Case& c : cases) {
    FakeBus bus;
    Timebase time;
    int expired = 0;
    Iwdg iwdg(bus, time, [&] { ++expired; });
    iwdg.write(Iwdg::PR, c.pr, 4);  // locked: not taken
    EXPECT_EQ(iwdg.peek(Iwdg::PR), 0U);
    iwdg.write(Iwdg::KR, Iwdg::KR_UNLOCK, 4);
    iwdg.write(Iwdg::PR, c.pr, 4);
    iwdg.write(Iwdg::RLR, c.rlr, 4);
    EXPECT_EQ(iwdg.peek(Iwdg::SR), Iwdg::SR_PVU | Iwdg::SR_RVU);
    bus.time = cycles_from_seconds(5 / 32e3);  // five LSI periods later: both across
    EXPECT_EQ(iwdg.peek(Iwdg::SR), 0U);
    EXPECT_EQ(iwdg.next_event(), kNever);  // not started
    iwdg.write(Iwdg::KR, Iwdg::KR_START, 4);
    const Cycles started = bus.time;
    EXPECT_EQ(iwdg.next_event(), started + cycles_from_seconds(c.seconds)) << c.pr << " " << c.rlr;
    iwdg.write(Iwdg::RLR, 1, 4);  // the start locked them again
    EXPECT_EQ(iwdg.peek(Iwdg::RLR), c.rlr);
    bus.time += cycles_from_seconds(c.seconds / 2);
    iwdg.write(Iwdg::KR, Iwdg::KR_RELOAD, 4);  // postpones the reset
    iwdg.advance(started + cycles_from_seconds(c.seconds));
    EXPECT_EQ(expired, 0);
    iwdg.advance(iwdg.next_event());
    iwdg.advance(iwdg.next_event() == kNever ? bus.time : iwdg.next_event());
    EXPECT_EQ(expired, 1);  // once
    iwdg.reset();
    EXPECT_FALSE(iwdg.running());
  }
}

// --- Window watchdog (RM0090 section 22) ---------------------------------------

// T counts down every 4096 x 2^WDGTB PCLK1 cycles once WDGA is set: EWIF at
// 0x40 (the interrupt while EWI), the reset at 0x3F; a refresh above the
// window or with T6 clear resets at once.
TEST(Wwdg, CountsDownFlagsEarlyAndResetsOutsideTheWindow) {
  struct Case {
    const char* what;
    std::uint32_t cfr;
    std::uint32_t refresh_at;  // counter value when CR is written again (0: never)
    std::uint32_t refresh;     // what is written then
    bool resets_at_refresh;
  };
  const Case cases[] = {
      {"runs down to 0x3F", Wwdg::CFR_EWI | 0x7F, 0, 0, false},
      {"a refresh in the window", Wwdg::CFR_EWI | 0x50, 0x48, Wwdg::CR_WDGA | 0x7F, false},
      {"a refresh above the window", Wwdg::CFR_EWI | 0x50, 0x60, Wwdg::CR_WDGA | 0x7F, true},
      {"T6 written clear", (1U << Wwdg::CFR_WDGTB_Pos) | 0x7F, 0x70, 0x3F, true},
  };
  for (const Case& c : cases) {
    FakeBus bus;
    int resets = 0;
    Wwdg wwdg(
        bus, [] { return 2U; }, [&] { ++resets; });  // PCLK1 = HCLK / 2
    wwdg.write(Wwdg::CFR, c.cfr, 4);
    wwdg.write(Wwdg::CR, Wwdg::CR_WDGA | 0x7F, 4);
    const Cycles tick = Cycles{4096U << ((c.cfr >> Wwdg::CFR_WDGTB_Pos) & 3U)} * 2U;
    EXPECT_EQ(wwdg.tick(), tick) << c.what;
    if (c.refresh_at != 0) {
      bus.time = (0x7F - c.refresh_at) * tick;
      EXPECT_EQ(wwdg.peek(Wwdg::CR), Wwdg::CR_WDGA | c.refresh_at) << c.what;
      wwdg.write(Wwdg::CR, c.refresh, 4);
      EXPECT_EQ(resets, c.resets_at_refresh ? 1 : 0) << c.what;
      if (c.resets_at_refresh) continue;
    }
    const Cycles from = bus.time;
    EXPECT_EQ(wwdg.next_event(), from + 0x3F * tick) << c.what;  // 0x7F down to 0x40
    wwdg.advance(wwdg.next_event());
    EXPECT_EQ(wwdg.peek(Wwdg::SR), Wwdg::SR_EWIF) << c.what;
    EXPECT_EQ(wwdg.irq_level(), (c.cfr & Wwdg::CFR_EWI) != 0) << c.what;
    wwdg.write(Wwdg::SR, Wwdg::SR_EWIF, 4);  // writing 1 leaves it
    EXPECT_EQ(wwdg.peek(Wwdg::SR), Wwdg::SR_EWIF) << c.what;
    wwdg.write(Wwdg::SR, 0, 4);
    EXPECT_FALSE(wwdg.irq_level()) << c.what;
    EXPECT_EQ(wwdg.next_event(), from + 0x40 * tick) << c.what;
    wwdg.advance(wwdg.next_event() - 1);
    EXPECT_EQ(resets, 0) << c.what;
    wwdg.advance(wwdg.next_event());
    EXPECT_EQ(resets, 1) << c.what;
  }
  FakeBus bus;
  Wwdg wwdg(
      bus, [] { return 1U; }, nullptr);
  wwdg.write(Wwdg::CFR, Wwdg::CFR_EWI, 4);
  wwdg.write(Wwdg::CFR, 0x7F, 4);  // EWI is set only
  EXPECT_EQ(wwdg.peek(Wwdg::CFR), Wwdg::CFR_EWI | 0x7FU);
  bus.time = 100'000;
  EXPECT_EQ(wwdg.peek(Wwdg::CR), 0x7FU);  // not active: T holds
}

// --- General-purpose and basic timers (RM0090 sections 18 and 20) -------------

struct TimerBench {
  explicit TimerBench(Timer::Kind kind = Timer::Kind::General16, std::uint32_t apb_ratio = 1)
      : tim(bus, "TIM3", kind, [this] { return ratio; }), ratio(apb_ratio) {
    tim.input_level = [this](int input) { return pins[static_cast<std::size_t>(input - 1)]; };
    tim.raise_dma = [this](unsigned line, Cycles when) { requests.emplace_back(line, when); };
  }
  void set(std::uint32_t offset, std::uint32_t value) { tim.write(offset, value, 4); }
  // Channels out of the counter's reach: no CCxIF (at 0 they match as it passes 0).
  void no_matches() {
    for (const std::uint32_t ccr : {Timer::CCR1, Timer::CCR2, Timer::CCR3, Timer::CCR4})
      set(ccr, 0xFFFF);
  }
  std::uint32_t get(std::uint32_t offset) const { return tim.peek(offset); }
  // Runs the timer's events up to `t` cycles.
  void run_to(Cycles t) {
    while (tim.next_event() <= t) tim.advance(tim.next_event());
    bus.time = t;
  }
  // TIx's pin takes `level` at `t`.
  void drive(int input, bool level, Cycles t) {
    run_to(t);
    pins[static_cast<std::size_t>(input - 1)] = level;
    tim.sample_inputs(t);
  }
  FakeBus bus;
  Timer tim;
  std::uint32_t ratio;
  std::array<bool, 4> pins{};
  std::vector<std::pair<unsigned, Cycles>> requests;  // DMA requests: line, time
};

// The timer clock is the APB clock, doubled behind a dividing APB
// prescaler; each count takes PSC + 1 of it; the update comes as the
// counter passes ARR (up) or 0 (down).
TEST(Timer, CountsOnTheTimerClockThroughThePrescalerToTheUpdate) {
  struct Case {
    std::uint32_t apb_ratio, psc, arr;
    bool down;
    Cycles tick;
  };
  const Case cases[] = {{1, 15, 999, false, 16},
                        {2, 15, 999, false, 16},
                        {4, 0, 9, false, 2},
                        {8, 3, 99, true, 16},
                        {16, 0, 0x7FFF, false, 8}};
  for (const Case& c : cases) {
    TimerBench t(Timer::Kind::General16, c.apb_ratio);
    t.no_matches();
    t.set(Timer::PSC, c.psc);
    t.set(Timer::ARR, c.arr);
    t.set(Timer::CR1, c.down ? Timer::CR1_DIR : 0U);
    t.set(Timer::EGR, Timer::EGR_UG);  // PSC into its shadow, the counter to 0 or ARR; UIF
    EXPECT_EQ(t.get(Timer::SR), Timer::SR_UIF);
    t.set(Timer::SR, 0);
    EXPECT_EQ(t.tim.tick(), c.tick) << c.apb_ratio << " " << c.psc;
    t.set(Timer::CR1, Timer::CR1_CEN | (c.down ? Timer::CR1_DIR : 0U));
    EXPECT_EQ(t.get(Timer::CNT), c.down ? c.arr : 0U);
    t.bus.time = 3 * c.tick + 1;
    EXPECT_EQ(t.get(Timer::CNT), c.down ? c.arr - 3 : 3U);
    EXPECT_EQ(t.tim.next_event(), Cycles{c.arr + 1} * c.tick);
    t.run_to(Cycles{c.arr + 1} * c.tick);
    EXPECT_EQ(t.get(Timer::SR), Timer::SR_UIF);
    EXPECT_EQ(t.get(Timer::CNT), c.down ? c.arr : 0U);
    EXPECT_EQ(t.tim.next_event(), 2 * Cycles{c.arr + 1} * c.tick);  // and every period on
  }
}

// ARR and PSC through their preloads; UDIS, URS, OPM; the interrupt line.
TEST(Timer, PreloadsUpdateControlAndOnePulse) {
  TimerBench t;
  t.no_matches();
  t.set(Timer::ARR, 99);
  t.set(Timer::CR1, Timer::CR1_ARPE | Timer::CR1_CEN);
  t.set(Timer::ARR, 9);  // preloaded: this period still ends at 100
  t.set(Timer::PSC, 1);  // from the next update on: 2 cycles a count
  EXPECT_EQ(t.tim.next_event(), 100U);
  t.run_to(100);
  EXPECT_EQ(t.tim.next_event(), 100U + 10 * 2);
  EXPECT_FALSE(t.tim.irq_level());
  t.set(Timer::DIER, Timer::DIER_UIE);
  EXPECT_TRUE(t.tim.irq_level());
  t.set(Timer::SR, ~Timer::SR_UIF);  // rc_w0
  EXPECT_FALSE(t.tim.irq_level());
  t.set(Timer::CR1, Timer::CR1_ARPE | Timer::CR1_UDIS | Timer::CR1_CEN);
  t.run_to(120);
  EXPECT_EQ(t.get(Timer::SR), 0U);  // no update event: no flag
  t.set(Timer::CR1, Timer::CR1_URS | Timer::CR1_CEN);
  t.set(Timer::EGR, Timer::EGR_UG);  // URS: no flag from UG
  EXPECT_EQ(t.get(Timer::SR), 0U);
  EXPECT_EQ(t.get(Timer::CNT), 0U);
  t.set(Timer::ARR, 4);  // without ARPE: at once
  t.set(Timer::CR1, Timer::CR1_OPM | Timer::CR1_CEN);
  t.run_to(200);
  EXPECT_EQ(t.get(Timer::SR), Timer::SR_UIF);
  EXPECT_EQ(t.get(Timer::CR1) & Timer::CR1_CEN, 0U);  // one pulse: stopped at the update
  EXPECT_EQ(t.tim.next_event(), kNever);
}

// A channel in output compare flags CCxIF as the counter reaches CCRx;
// OCxREF toggles on match, follows PWM modes 1 and 2.
TEST(Timer, OutputCompareFlagsAndPwmLevels) {
  TimerBench t;
  t.set(Timer::ARR, 9);
  t.set(Timer::CCR1, 3);
  t.set(Timer::CCR2, 6);
  t.set(Timer::CCMR1, (3U << 4) | (6U << 12));  // OC1M toggle, OC2M PWM 1
  t.set(Timer::CR1, Timer::CR1_CEN);
  EXPECT_TRUE(t.tim.oc_ref(2));  // CNT 0 < 6
  EXPECT_EQ(t.tim.next_event(), 3U);
  t.run_to(3);
  EXPECT_EQ(t.get(Timer::SR), Timer::SR_CC1IF);
  EXPECT_TRUE(t.tim.oc_ref(1));
  t.run_to(6);
  EXPECT_EQ(t.get(Timer::SR), Timer::SR_CC1IF | (Timer::SR_CC1IF << 1));
  EXPECT_FALSE(t.tim.oc_ref(2));
  t.run_to(13);  // the update at 10 and the next match at 13
  EXPECT_FALSE(t.tim.oc_ref(1));
  EXPECT_TRUE(t.tim.oc_ref(2));  // CNT 3 < 6 again
  t.run_to(10 + 9);
  EXPECT_EQ(t.get(Timer::SR) & Timer::SR_UIF, Timer::SR_UIF);
  t.set(Timer::CCMR1, 7U << 12);  // PWM 2 on channel 2 at CNT 9
  EXPECT_TRUE(t.tim.oc_ref(2));
  t.set(Timer::DIER, Timer::DIER_CC1IE);
  EXPECT_TRUE(t.tim.irq_level());
}

// A stretch the board did not look at (the clock gated off) is passed over
// in whole periods, not one update at a time.
TEST(Timer, ALongStretchUnseenIsPassedOverWhole) {
  TimerBench t;
  t.no_matches();
  t.set(Timer::ARR, 9);
  t.set(Timer::CR1, Timer::CR1_CEN);
  const Cycles far = 10'000'000'005;  // a billion periods on, half one in
  t.tim.advance(far);
  t.bus.time = far;
  EXPECT_EQ(t.get(Timer::SR), Timer::SR_UIF);
  EXPECT_EQ(t.get(Timer::CNT), 5U);
  EXPECT_EQ(t.tim.next_event(), far + 5);
}

TEST(Timer, WidthsAndTheBasicTimers) {
  TimerBench wide(Timer::Kind::General32);
  EXPECT_EQ(wide.get(Timer::ARR), 0xFFFFFFFFU);
  wide.set(Timer::CNT, 0xFFFFFFF0U);
  EXPECT_EQ(wide.get(Timer::CNT), 0xFFFFFFF0U);
  TimerBench narrow;
  EXPECT_EQ(narrow.get(Timer::ARR), 0xFFFFU);
  narrow.set(Timer::CCR1, 0x12345678U);
  EXPECT_EQ(narrow.get(Timer::CCR1), 0x5678U);
  TimerBench basic(Timer::Kind::Basic);
  basic.set(Timer::ARR, 49);
  basic.set(Timer::CR1, Timer::CR1_DIR | Timer::CR1_CEN);  // no DIR on TIM6/TIM7: up
  EXPECT_EQ(basic.get(Timer::CR1), Timer::CR1_CEN);
  EXPECT_EQ(basic.tim.next_event(), 50U);
}

// TRGO (CR2.MMS): a pulse at UG (reset), at each update event (update), at
// channel 1's match (compare pulse), at the event's own time; the level of
// the counter enable (enable) or of an OCxREF, each change at its time.
TEST(Timer, TriggerOutputPulsesAtItsEventsAndFollowsItsLevels) {
  using Level = std::pair<bool, Cycles>;
  const auto pulses = [](std::initializer_list<Cycles> at) {
    std::vector<Level> out;
    for (const Cycles t : at) out.insert(out.end(), {{true, t}, {false, t}});
    return out;
  };
  struct Case {
    std::uint32_t mms, cr1;
    std::vector<Level> levels;
  };
  const Case cases[] = {
      {0, 0, pulses({5})},             // reset: the UG at 5 only
      {2, 0, pulses({5, 105, 205})},   // update: UG's, then every 100 cycles
      {3, 0, pulses({35, 135, 235})},  // compare pulse: CCR1 = 30, 30 counts into each period
      {1, Timer::CR1_OPM, {{true, 5}, {false, 105}}},  // enable: CEN, cleared by one pulse
      {4, 0, {{true, 0}, {false, 35}, {true, 105}, {false, 135}, {true, 205}, {false, 235}}},
      {5, 0, {}},  // OC2REF: channel 2 frozen, low
  };
  for (const Case& c : cases) {
    TimerBench t;
    std::vector<Level> levels;
    t.tim.on_trgo = [&](bool level, Cycles when) { levels.emplace_back(level, when); };
    t.no_matches();
    t.set(Timer::ARR, 99);
    t.set(Timer::CCR1, 30);
    t.set(Timer::CCMR1, 6U << 4);  // channel 1 in PWM 1: OC1REF high below 30
    t.set(Timer::CR2, c.mms << Timer::CR2_MMS_Pos);
    t.bus.time = 5;
    t.set(Timer::EGR, Timer::EGR_UG);
    t.set(Timer::CR1, c.cr1 | Timer::CR1_CEN);
    t.run_to(250);
    EXPECT_EQ(levels, c.levels) << c.mms;
    EXPECT_TRUE(t.bus.reports.empty()) << c.mms;
  }
}

// DIER.UDE: the update DMA request at each update event's time, with UIF's
// rules: UG raises it unless URS, UDIS has no update and no request.
TEST(Timer, UpdateDmaRequestsGoWithTheUpdateFlag) {
  struct Case {
    const char* what;
    std::uint32_t cr1;
    std::vector<Cycles> requests;
  };
  const Case cases[] = {
      {"counter and UG", 0, {5, 105, 205}},
      {"URS: the counter only", Timer::CR1_URS, {105, 205}},
      {"UDIS: none", Timer::CR1_UDIS, {}},
  };
  for (const Case& c : cases) {
    TimerBench t;
    std::vector<Cycles> requests;
    t.tim.raise_dma = [&](unsigned line, Cycles when) {
      EXPECT_EQ(line, timer_dma::kUpdate);
      requests.push_back(when);
    };
    t.no_matches();
    t.set(Timer::ARR, 99);
    t.set(Timer::DIER, Timer::DIER_UDE);
    t.bus.time = 5;
    t.set(Timer::CR1, c.cr1);
    t.set(Timer::EGR, Timer::EGR_UG);
    t.set(Timer::CR1, c.cr1 | Timer::CR1_CEN);
    t.run_to(250);
    EXPECT_EQ(requests, c.requests) << c.what;
  }
  TimerBench quiet;  // UDE clear: UIF alone
  quiet.tim.raise_dma = [](unsigned, Cycles) { ADD_FAILURE() << "a request without UDE"; };
  quiet.set(Timer::EGR, Timer::EGR_UG);
  EXPECT_EQ(quiet.get(Timer::SR), Timer::SR_UIF);
  EXPECT_TRUE(quiet.bus.reports.empty());
  // Clearing a DMA enable takes back its request, the others' stay.
  std::vector<unsigned> withdrawn;
  quiet.tim.withdraw_dma = [&](unsigned line) { withdrawn.push_back(line); };
  quiet.set(Timer::DIER, Timer::DIER_UDE | (Timer::DIER_CC1DE << 2));
  quiet.set(Timer::DIER, Timer::DIER_UDE);
  quiet.set(Timer::DIER, Timer::DIER_UIE);
  EXPECT_EQ(withdrawn, (std::vector<unsigned>{timer_dma::compare(3), timer_dma::kUpdate}));
}

// CCxDE: a channel's DMA request at its compare's or its capture's time, or
// with CR2.CCDS at the update events instead; CCxG raises it too.
TEST(Timer, ChannelDmaRequestsGoWithTheirEvents) {
  using Request = std::pair<unsigned, Cycles>;
  struct Case {
    const char* what;
    std::uint32_t dier, cr2;
    bool capture;  // channel 1 captures rising edges at 50 and 150
    std::vector<Request> requests;
  };
  const Case cases[] = {
      {"compare", Timer::DIER_CC1DE << 1, 0, false, {{2, 35}, {2, 135}, {2, 235}}},
      {"at the update",
       Timer::DIER_CC1DE << 1,
       Timer::CR2_CCDS,
       false,
       {{2, 5}, {2, 105}, {2, 205}}},
      {"capture", Timer::DIER_CC1DE, 0, true, {{1, 50}, {1, 150}}},
      {"none enabled", 0, 0, true, {}},
  };
  for (const Case& c : cases) {
    TimerBench t;
    t.no_matches();
    t.set(Timer::ARR, 99);
    t.set(Timer::CCR2, 30);
    if (c.capture) {
      t.set(Timer::CCMR1, 1);
      t.set(Timer::CCER, Timer::CCER_CC1E);
    }
    t.set(Timer::CR2, c.cr2);
    t.set(Timer::DIER, c.dier);
    t.bus.time = 5;
    t.set(Timer::EGR, Timer::EGR_UG);
    t.set(Timer::CR1, Timer::CR1_CEN);
    for (const Cycles edge : {Cycles{50}, Cycles{150}}) {
      if (!c.capture) break;
      t.drive(1, true, edge);
      t.drive(1, false, edge + 10);
    }
    t.run_to(250);
    EXPECT_EQ(t.requests, c.requests) << c.what;
    EXPECT_TRUE(t.bus.reports.empty()) << c.what;
  }
  TimerBench t;
  t.set(Timer::DIER, Timer::DIER_CC1DE << 2);
  t.bus.time = 7;
  t.set(Timer::EGR, Timer::EGR_CC1G << 2);
  EXPECT_EQ(t.requests, (std::vector<Request>{{3, 7}}));
}

// Center-aligned: 0 up to ARR, an overflow, down to 0, an underflow, DIR
// the counter's; CMS picks the way of counting whose matches flag (and
// request DMA); PWM 1 is active below CCRx up and at or below it down, a
// pulse of 2 x CCRx counts in each 2 x ARR.
TEST(Timer, CenterAlignedCountsUpAndDownAndFlagsByCms) {
  using Request = std::pair<unsigned, Cycles>;
  struct Case {
    std::uint32_t cms;
    std::vector<Request> requests;  // line 0: the updates, 1: channel 1's compares
  };
  const Case cases[] = {
      {1, {{0, 10}, {1, 16}, {0, 20}, {0, 30}, {1, 36}}},
      {2, {{1, 4}, {0, 10}, {0, 20}, {1, 24}, {0, 30}}},
      {3, {{1, 4}, {0, 10}, {1, 16}, {0, 20}, {1, 24}, {0, 30}, {1, 36}}},
  };
  for (const Case& c : cases) {
    TimerBench t;
    std::vector<Cycles> edges;
    t.tim.on_channel = [&](int, Cycles when) { edges.push_back(when); };
    t.no_matches();
    t.set(Timer::ARR, 10);
    t.set(Timer::CCR1, 4);
    t.set(Timer::CCMR1, 6U << 4);  // PWM 1
    t.set(Timer::CCER, Timer::CCER_CC1E);
    const std::uint32_t cr1 = c.cms << 5;
    t.set(Timer::CR1, cr1);
    t.set(Timer::EGR, Timer::EGR_UG);
    t.set(Timer::DIER, Timer::DIER_UDE | Timer::DIER_CC1DE);
    edges.clear();
    t.set(Timer::CR1, cr1 | Timer::CR1_CEN);
    t.bus.time = 3;
    EXPECT_EQ(t.get(Timer::CNT), 3U);
    t.run_to(13);
    EXPECT_EQ(t.get(Timer::CNT), 7U);
    EXPECT_EQ(t.get(Timer::CR1) & Timer::CR1_DIR, Timer::CR1_DIR);  // counting down
    t.set(Timer::CR1, cr1 | Timer::CR1_CEN);                        // DIR is read-only
    EXPECT_EQ(t.get(Timer::CR1) & Timer::CR1_DIR, Timer::CR1_DIR);
    t.run_to(39);
    EXPECT_EQ(t.get(Timer::CNT), 1U);
    EXPECT_EQ(t.requests, c.requests) << c.cms;
    EXPECT_EQ(edges, (std::vector<Cycles>{4, 16, 24, 36})) << c.cms;
    EXPECT_TRUE(t.bus.reports.empty());
  }
  TimerBench far;  // whole triangles passed over at once
  far.no_matches();
  far.set(Timer::ARR, 10);
  far.set(Timer::CR1, (3U << 5) | Timer::CR1_CEN);
  far.tim.advance(10'000'000'015);
  far.bus.time = 10'000'000'015;
  EXPECT_EQ(far.get(Timer::CNT), 5U);  // 15 counts into a triangle of 20: down at 5
  EXPECT_EQ(far.get(Timer::CR1) & Timer::CR1_DIR, Timer::CR1_DIR);
  EXPECT_EQ(far.tim.next_event(), 10'000'000'020U);
}

// With OCxPE a new CCRx waits for the update event; without it, it takes at
// once. OCx is OCxREF through CCxP while CCxE, each change told at its
// compare's time; a disabled output drives nothing.
TEST(Timer, CompareValuesThroughTheirPreloadAndOutputsThroughTheirEnable) {
  TimerBench t;
  std::vector<std::pair<int, Cycles>> told;
  t.tim.on_channel = [&](int ch, Cycles when) { told.emplace_back(ch, when); };
  t.set(Timer::ARR, 99);
  t.set(Timer::CCR1, 30);
  t.set(Timer::CCR2, 60);
  // Channel 1 PWM 1 with its preload; channel 2 PWM 1 without.
  t.set(Timer::CCMR1, (6U << 4) | Timer::CCMR_OCPE | (6U << 12));
  t.set(Timer::CCER, Timer::CCER_CC1E | ((Timer::CCER_CC1E | Timer::CCER_CC1P) << 4));
  EXPECT_EQ(t.tim.output(1), true);   // CNT 0 < 30
  EXPECT_EQ(t.tim.output(2), false);  // active, inverted
  EXPECT_EQ(t.tim.output(3), std::nullopt);
  told.clear();
  t.set(Timer::CR1, Timer::CR1_CEN);
  t.bus.time = 10;
  t.set(Timer::CCR1, 50);  // from the next period on
  t.set(Timer::CCR2, 40);  // at once
  t.run_to(99);
  const std::vector<std::pair<int, Cycles>> first = {{1, 30}, {2, 40}};
  EXPECT_EQ(told, first);
  told.clear();
  t.run_to(199);
  const std::vector<std::pair<int, Cycles>> second = {{1, 100}, {2, 100}, {2, 140}, {1, 150}};
  EXPECT_EQ(told, second);
  EXPECT_EQ(t.get(Timer::CCR1), 50U);
  t.set(Timer::CCER, 0);  // outputs off: told, OCxREF goes on
  EXPECT_EQ(t.tim.output(1), std::nullopt);
  EXPECT_EQ(told.size(), 6U);
  t.set(Timer::CCMR1, 5U << 4);  // forced active
  EXPECT_TRUE(t.tim.oc_ref(1));
  EXPECT_TRUE(t.bus.reports.empty());
  t.set(Timer::CCMR1, (6U << 4) | Timer::CCMR_OCCE);  // the clear by ETR: reported
  EXPECT_EQ(t.bus.reports.size(), 1U);
}

// Input capture: the counter at the edge the polarity selects, from the
// channel's own input or its pair's, every 1, 2, 4 or 8 edges; CCxOF when
// CCxIF was still set.
TEST(Timer, InputCaptureTakesTheCounterAtTheSelectedEdges) {
  struct Case {
    const char* what;
    std::uint32_t ccmr1;  // channel 1's half
    std::uint32_t ccer;   // channel 1's bits
    int input;
    std::vector<std::uint32_t> captures;  // CNT at each capture, in order
  };
  // Edges on the input: rising at 10, 30, 50, 70, falling at 20, 40, 60, 80.
  const Case cases[] = {
      {"rising", 1, Timer::CCER_CC1E, 1, {10, 30, 50, 70}},
      {"falling", 1, Timer::CCER_CC1E | Timer::CCER_CC1P, 1, {20, 40, 60, 80}},
      {"both",
       1,
       Timer::CCER_CC1E | Timer::CCER_CC1P | Timer::CCER_CC1NP,
       1,
       {10, 20, 30, 40, 50, 60, 70, 80}},
      {"every second", 1 | (1U << 2), Timer::CCER_CC1E, 1, {30, 70}},
      {"every fourth", 1 | (2U << 2), Timer::CCER_CC1E, 1, {70}},
      {"from TI2", 2, Timer::CCER_CC1E, 2, {10, 30, 50, 70}},
      {"TI2 is not TI1", 2, Timer::CCER_CC1E, 1, {}},
      {"disabled", 1, 0, 1, {}},
  };
  for (const Case& c : cases) {
    TimerBench t;
    t.no_matches();
    t.set(Timer::CCMR1, c.ccmr1);
    t.set(Timer::CCER, c.ccer);
    t.set(Timer::CR1, Timer::CR1_CEN);
    std::vector<std::uint32_t> seen;
    for (Cycles at = 10; at <= 80; at += 10) {
      t.drive(c.input, (at / 10) % 2 == 1, at);
      if (t.get(Timer::SR) & Timer::SR_CC1IF) {
        seen.push_back(t.tim.read(Timer::CCR1, 4));  // the read clears CCxIF
        EXPECT_EQ(t.get(Timer::SR) & Timer::SR_CC1IF, 0U) << c.what;
      }
    }
    EXPECT_EQ(seen, c.captures) << c.what;
    EXPECT_EQ(t.get(Timer::SR) & Timer::SR_CC1OF, 0U) << c.what;
  }
  TimerBench t;
  t.no_matches();
  t.set(Timer::CCMR1, 1);
  t.set(Timer::CCER, Timer::CCER_CC1E);
  t.set(Timer::CR1, Timer::CR1_CEN);
  t.drive(1, true, 7);
  t.drive(1, false, 8);
  t.drive(1, true, 9);  // CC1IF not cleared: over-captured
  EXPECT_EQ(t.get(Timer::SR) & (Timer::SR_CC1IF | Timer::SR_CC1OF),
            Timer::SR_CC1IF | Timer::SR_CC1OF);
  EXPECT_EQ(t.get(Timer::CCR1), 9U);
  t.set(Timer::CCR1, 1234);  // read-only in capture
  EXPECT_EQ(t.get(Timer::CCR1), 9U);
  t.set(Timer::CCMR1, 0);  // CCxS is kept while the channel is on
  EXPECT_EQ(t.get(Timer::CCMR1), 1U);
  t.bus.time = 25;
  t.set(Timer::SR, 0);
  t.set(Timer::EGR, Timer::EGR_CC1G);  // a capture by software
  EXPECT_EQ(t.get(Timer::CCR1), 25U);
  EXPECT_EQ(t.get(Timer::SR), Timer::SR_CC1IF);
  t.set(Timer::CCER, Timer::CCER_CC1E | Timer::CCER_CC1NP);  // reserved polarity: reported
  EXPECT_EQ(t.bus.reports.size(), 1U);
}

// The slave mode controller: in reset mode the trigger (here TI1FP1, the
// rising edge) restarts the counter after the captures on the same edge,
// so that CCR1 holds the period and CCR2 (TI1's falling edge) the high
// time, as the PWM input mode reads them; trigger mode starts the counter.
TEST(Timer, SlaveResetAndTriggerModesFollowTheirInput) {
  TimerBench t;
  t.no_matches();
  t.set(Timer::CCMR1, 1U | (2U << 8));  // IC1 and IC2 both from TI1
  t.set(Timer::CCER, Timer::CCER_CC1E | ((Timer::CCER_CC1E | Timer::CCER_CC1P) << 4));
  t.set(Timer::SMCR, (Timer::kTsTi1Fp1 << 4) | Timer::kSmsReset);
  t.set(Timer::CR1, Timer::CR1_CEN);
  for (const auto& [at, level] : std::vector<std::pair<Cycles, bool>>{
           {100, true}, {130, false}, {200, true}, {260, false}, {300, true}})
    t.drive(1, level, at);
  EXPECT_EQ(t.get(Timer::CCR1), 100U);  // 200 to 300
  EXPECT_EQ(t.get(Timer::CCR2), 60U);   // 200 to 260
  t.bus.time = 310;
  EXPECT_EQ(t.get(Timer::CNT), 10U);
  EXPECT_EQ(t.get(Timer::SR) & (Timer::SR_TIF | Timer::SR_UIF), Timer::SR_TIF | Timer::SR_UIF);
  EXPECT_TRUE(t.bus.reports.empty());

  TimerBench start;
  start.no_matches();
  start.set(Timer::SMCR, (Timer::kTsTi1Edge << 4) | Timer::kSmsTrigger);
  start.drive(1, true, 50);
  EXPECT_EQ(start.get(Timer::CR1) & Timer::CR1_CEN, Timer::CR1_CEN);
  start.bus.time = 60;
  EXPECT_EQ(start.get(Timer::CNT), 10U);
  start.set(Timer::SMCR, (Timer::kTsTi1Edge << 4) | Timer::kSmsGated);  // TI1F_ED: reported
  start.set(Timer::SMCR, (1U << 4) | Timer::kSmsReset);                 // ITR1: reported
  EXPECT_EQ(start.bus.reports.size(), 2U);
}

// Gated, the counter counts while TI1FP1 is high (CC1P: while it is low);
// TIF at both edges. TI1S makes TI1 the XOR of the channel 1..3 pins.
TEST(Timer, GatedModeCountsWhileItsInputLetsItAndTi1sXorsThreePins) {
  for (const bool inverted : {false, true}) {
    TimerBench t;
    t.no_matches();
    t.pins[0] = inverted;  // the gate closed
    t.tim.sample_inputs(0);
    t.set(Timer::CCMR1, 1);
    t.set(Timer::CCER, inverted ? Timer::CCER_CC1P : 0U);
    t.set(Timer::SMCR, (Timer::kTsTi1Fp1 << 4) | Timer::kSmsGated);
    t.set(Timer::CR1, Timer::CR1_CEN);
    t.drive(1, !inverted, 10);  // opens
    t.drive(1, inverted, 30);   // closes at 20 counts
    t.bus.time = 45;
    EXPECT_EQ(t.get(Timer::CNT), 20U) << inverted;
    t.drive(1, !inverted, 50);
    t.bus.time = 60;
    EXPECT_EQ(t.get(Timer::CNT), 30U) << inverted;
    EXPECT_EQ(t.get(Timer::SR) & Timer::SR_TIF, Timer::SR_TIF);
    EXPECT_TRUE(t.bus.reports.empty());
  }
  TimerBench hall;
  hall.no_matches();
  hall.set(Timer::CR2, Timer::CR2_TI1S);
  hall.set(Timer::CCMR1, 1);
  hall.set(Timer::CCER, Timer::CCER_CC1E | Timer::CCER_CC1P | Timer::CCER_CC1NP);  // both edges
  hall.set(Timer::CR1, Timer::CR1_CEN);
  std::vector<std::uint32_t> captures;
  for (const auto& [input, at] : std::vector<std::pair<int, Cycles>>{{1, 10}, {2, 20}, {3, 30}}) {
    hall.drive(input, true, at);  // each pin's edge flips TI1
    captures.push_back(hall.tim.read(Timer::CCR1, 4));
  }
  EXPECT_EQ(captures, (std::vector<std::uint32_t>{10, 20, 30}));
  EXPECT_TRUE(hall.bus.reports.empty());
}

// The filter passes an edge N sampling periods after it, at CK_INT or at
// f_DTS (CK_INT through CKD) divided as ICxF says; a pulse shorter than
// that never reaches the capture.
TEST(Timer, InputFilterDelaysEdgesAndDropsShortPulses) {
  struct Case {
    std::uint32_t icf, ckd, apb_ratio;
    Cycles delay;  // HCLK cycles
  };
  const Case cases[] = {
      {0, 0, 1, 0},  {1, 0, 1, 2},   {3, 0, 1, 8},   {3, 0, 4, 16},      {4, 0, 1, 12},
      {4, 1, 1, 24}, {9, 2, 1, 256}, {10, 0, 1, 80}, {15, 0, 1, 32 * 8}, {15, 2, 2, 32 * 8 * 4},
  };
  for (const Case& c : cases) {
    TimerBench t(Timer::Kind::General16, c.apb_ratio);
    t.no_matches();
    t.set(Timer::CCMR1, 1U | (c.icf << 4));
    t.set(Timer::CCER, Timer::CCER_CC1E);
    t.set(Timer::CR1, Timer::CR1_CEN | (c.ckd << 8));
    const Cycles tick = t.tim.tick();
    if (c.delay > 1) {  // a pulse one cycle short of the filter
      t.drive(1, true, 1000);
      t.drive(1, false, 1000 + c.delay - 1);
      t.run_to(5000);
      EXPECT_EQ(t.get(Timer::SR), 0U) << c.icf << " " << c.ckd;
    }
    t.drive(1, true, 10'000);
    t.run_to(10'000 + c.delay);
    EXPECT_EQ(t.get(Timer::SR), Timer::SR_CC1IF) << c.icf << " " << c.ckd;
    EXPECT_EQ(t.get(Timer::CCR1), ((10'000 + c.delay) / tick) & 0xFFFFU) << c.icf;
  }
}

// --- Scenario settings ----------------------------------------------------------

struct Setting {
  const char* text;
  bool accepted;
};

TEST(Scenario, AcceptsItsKeysAndRejectsTheRest) {
  const Setting table[] = {
      {"ch3.voltage=1.5", true},  {"ch8.current = -2.25", true}, {"ch1.count=0x7FFFFF", true},
      {"id=0x1A2B", true},        {"status=0x41", true},         {"fault=absent", true},
      {"stall_frame=8", true},    {"key1=pressed", true},        {"ch9.voltage=1", false},
      {"ch3.voltage=abc", false}, {"status=0x141", false},       {"fault=sometimes", false},
      {"colour=red", false},      {"ch3.voltage", false},        {"hse=25", true},
      {"hse=absent", true},       {"hse=12.288", true},          {"hse=0.5", false},
      {"hse=51", false},          {"hse=none", false},           {"reset=pin", true},
      {"reset=soft", false},      {"pa0.level=high", true},      {"pi15.level = low", true},
      {"pj0.level=high", false},  {"pa16.level=low", false},     {"pa0.level=1", false},
  };
  for (const Setting& s : table) {
    Scenario scenario;
    EXPECT_EQ(scenario.set(s.text).empty(), s.accepted) << s.text;
  }
  Scenario s;
  ASSERT_TRUE(s.set("ch3.voltage=1.5").empty());
  ASSERT_TRUE(s.set("fault=stall").empty());
  EXPECT_EQ(s.volts[2], 1.5);
  EXPECT_EQ(s.stall_at_seconds, 0.0);  // a stall without a time starts at once
  EXPECT_EQ(s.hse_hz, 8'000'000U);     // the board's crystal unless told otherwise
  ASSERT_TRUE(s.set("hse=12.288").empty());
  EXPECT_EQ(s.hse_hz, 12'288'000U);
  ASSERT_TRUE(s.set("hse=absent").empty());
  EXPECT_EQ(s.hse_hz, 0U);
}

// Found by fuzzing: numbers that parse but that the models cannot take (a
// signal of no value, a stall whose cycle count overflows the clock).
TEST(Scenario, RefusesNumbersTheModelsCannotTake) {
  const Setting table[] = {
      {"ch3.voltage=nan", false}, {"ch4.current=-inf", false}, {"stall_at=inf", false},
      {"stall_at=1e300", false},  {"stall_at=86400", true},
  };
  for (const Setting& s : table) {
    Scenario scenario;
    EXPECT_EQ(scenario.set(s.text).empty(), s.accepted) << s.text;
  }
}

}  // namespace
}  // namespace vboard
