// ADC1 on its own, against RM0090's description of the regular group.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "models/adc.h"
#include "models/dma.h"
#include "models/dma_requests.h"

#include "fake_bus.h"
namespace vboard {
namespace {

using test_support::FakeBus;

constexpr Cycles kStab = 48;  // 3 us at 16 MHz

struct Fixture {
  FakeBus bus;
  Adc adc{bus, [] { return 1U; }, [] { return 16'000'000U; }};
  std::array<double, 16>& pins = adc.supply().inputs;
  void write(std::uint32_t offset, std::uint32_t value) { adc.write(offset, value, 4); }
  std::uint32_t read(std::uint32_t offset) { return adc.read(offset, 4); }
  // Powered and stable at time 0.
  void power_on() {
    write(Adc::CR2, Adc::CR2_ADON);
    run_to(kStab);
  }
  void run_to(Cycles t) {
    bus.time = t;
    adc.advance(t);
  }
  bool eoc() const { return (adc.peek(Adc::SR) & Adc::SR_EOC) != 0; }
};

TEST(Adc, ResetValuesAndDebugView) {
  Fixture f;
  EXPECT_EQ(f.read(Adc::SR), 0U);
  EXPECT_EQ(f.read(Adc::CR2), 0U);
  EXPECT_EQ(f.read(Adc::HTR), 0xFFFU);
  EXPECT_EQ(f.read(Adc::LTR), 0U);
  EXPECT_EQ(f.read(Adc::CCR), 0U);
  // A look at DR shows the result and leaves EOC set; a read clears it.
  f.pins[0] = 1.65;
  f.power_on();
  f.write(Adc::CR2, Adc::CR2_ADON | Adc::CR2_SWSTART);
  f.run_to(kStab + 1000);
  ASSERT_TRUE(f.eoc());
  EXPECT_EQ(f.adc.peek(Adc::DR), 2048U);
  EXPECT_TRUE(f.eoc());
  EXPECT_EQ(f.read(Adc::DR), 2048U);
  EXPECT_FALSE(f.eoc());
  EXPECT_TRUE(f.bus.reports.empty());
}

// Tconv = sample time + resolution bits, in ADCCLK = PCLK2 / (2, 4, 6, 8).
TEST(Adc, ConversionTakesSampleTimePlusResolutionInAdcClocks) {
  struct Case {
    std::uint32_t adcpre, smp, res;
    Cycles cycles;
  };
  const Case cases[] = {
      {0, 0, 0, 15 * 2},   // 3 + 12 cycles of PCLK2/2: the shortest
      {1, 7, 0, 492 * 4},  // 480 + 12 at /4
      {3, 3, 2, 64 * 8},   // 56 + 8 (8-bit) at /8
      {2, 1, 3, 21 * 6},   // 15 + 6 (6-bit) at /6
  };
  for (const Case& c : cases) {
    Fixture f;
    f.write(Adc::CCR, c.adcpre << Adc::CCR_ADCPRE_Pos);
    f.write(Adc::SMPR2, c.smp << 9);  // channel 3
    f.write(Adc::CR1, c.res << Adc::CR1_RES_Pos);
    f.write(Adc::SQR3, 3);
    f.power_on();
    f.write(Adc::CR2, Adc::CR2_ADON | Adc::CR2_SWSTART);
    EXPECT_EQ(f.read(Adc::SR), Adc::SR_STRT);
    EXPECT_EQ(f.read(Adc::CR2) & Adc::CR2_SWSTART, 0U) << "cleared as the conversion starts";
    f.run_to(kStab + c.cycles - 1);
    EXPECT_FALSE(f.eoc()) << c.cycles;
    f.run_to(kStab + c.cycles);
    EXPECT_TRUE(f.eoc()) << c.cycles;
  }
}

TEST(Adc, CodesAtEachResolutionAndAlignment) {
  struct Case {
    double volts;
    std::uint32_t res;
    bool left;
    std::uint32_t dr;
  };
  const Case cases[] = {
      {0.0, 0, false, 0},      {-0.5, 0, false, 0},    {1.65, 0, false, 2048},
      {3.3, 0, false, 4095},   {5.0, 0, false, 4095},  {1.0, 0, false, 1241},
      {1.65, 1, false, 512},   {1.65, 2, false, 128},  {1.65, 3, false, 32},
      {1.65, 0, true, 0x8000}, {3.3, 1, true, 0xFFC0}, {3.3, 3, true, 0x00FC},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.pins[5] = c.volts;
    f.write(Adc::SQR3, 5);
    f.write(Adc::CR1, c.res << Adc::CR1_RES_Pos);
    f.power_on();
    f.write(Adc::CR2, Adc::CR2_ADON | Adc::CR2_SWSTART | (c.left ? Adc::CR2_ALIGN : 0));
    f.run_to(10000);
    EXPECT_EQ(f.read(Adc::DR), c.dr) << c.volts << " V, RES " << c.res << (c.left ? " left" : "");
  }
}

// A scan of three channels: EOC at the sequence's end (EOCS = 0) or after
// each conversion (EOCS = 1); CONT starts the sequence again.
TEST(Adc, ScanSequenceEndOfConversionAndContinuous) {
  Fixture f;
  f.pins = {0.0, 0.5, 1.0, 1.5, 2.0};
  f.write(Adc::CR1, Adc::CR1_SCAN);
  f.write(Adc::SQR1, 2U << 20);                  // L = 2: three conversions
  f.write(Adc::SQR3, 4 | (2 << 5) | (1 << 10));  // SQ1 = 4, SQ2 = 2, SQ3 = 1
  f.power_on();
  f.write(Adc::CR2, Adc::CR2_ADON | Adc::CR2_SWSTART);
  f.run_to(kStab + 30);
  EXPECT_FALSE(f.eoc());
  EXPECT_EQ(f.adc.peek(Adc::DR), f.adc.code(4));
  f.run_to(kStab + 90);
  EXPECT_TRUE(f.eoc());
  EXPECT_EQ(f.read(Adc::DR), f.adc.code(1));
  f.run_to(kStab + 1000);
  EXPECT_FALSE(f.eoc()) << "single mode: one sequence";

  Fixture each;
  each.pins = {0.0, 0.5, 1.0, 1.5, 2.0};
  each.write(Adc::CR1, Adc::CR1_SCAN);
  each.write(Adc::SQR1, 2U << 20);
  each.write(Adc::SQR3, 4 | (2 << 5) | (1 << 10));
  each.power_on();
  each.write(Adc::CR2, Adc::CR2_ADON | Adc::CR2_EOCS | Adc::CR2_CONT | Adc::CR2_SWSTART);
  std::vector<std::uint32_t> seen;
  for (Cycles t = kStab + 30; seen.size() < 6; t += 30) {
    each.run_to(t);
    ASSERT_TRUE(each.eoc()) << t;
    seen.push_back(each.read(Adc::DR));
  }
  const std::uint32_t a = each.adc.code(4), b = each.adc.code(2), c = each.adc.code(1);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{a, b, c, a, b, c}));
  EXPECT_EQ(each.read(Adc::SR) & Adc::SR_OVR, 0U);
}

// With EOCS = 1 a result not read by the next one's end is an overrun: OVR,
// the regular group halts, DR keeps the old result. Without EOCS or DMA the
// new result simply replaces it.
TEST(Adc, OverrunHaltsTheGroupOnlyWhenDetected) {
  for (const bool detect : {true, false}) {
    Fixture f;
    f.pins[0] = 1.0;
    f.write(Adc::CR1, Adc::CR1_OVRIE);
    f.power_on();
    f.write(Adc::CR2,
            Adc::CR2_ADON | Adc::CR2_CONT | Adc::CR2_SWSTART | (detect ? Adc::CR2_EOCS : 0));
    f.run_to(kStab + 30);
    f.pins[0] = 2.0;
    f.run_to(kStab + 60);
    EXPECT_EQ((f.read(Adc::SR) & Adc::SR_OVR) != 0, detect);
    EXPECT_EQ(f.adc.irq_level(), detect);
    // floor(V / 3.3 * 4096): 1241 for the first result, 2482 for the second
    EXPECT_EQ(f.adc.peek(Adc::DR), detect ? 1241U : 2482U);
    EXPECT_EQ(f.adc.next_event() == kNever, detect) << "halted";
    // rc_w0: writing 1 leaves the flags, writing 0 clears them.
    f.write(Adc::SR, 0xFFFFFFFFU);
    EXPECT_EQ((f.read(Adc::SR) & Adc::SR_OVR) != 0, detect);
    f.write(Adc::SR, 0);
    EXPECT_EQ(f.read(Adc::SR), 0U);
  }
}

TEST(Adc, InternalChannelsBehindTheirSwitches) {
  Fixture f;
  f.adc.supply().celsius = 45.0;
  f.adc.supply().vbat = 3.0;
  EXPECT_EQ(f.adc.input_volts(Adc::kVrefint), 0.0) << "TSVREFE off";
  f.write(Adc::CCR, Adc::CCR_TSVREFE);
  EXPECT_DOUBLE_EQ(f.adc.input_volts(Adc::kVrefint), 1.21);
  EXPECT_DOUBLE_EQ(f.adc.input_volts(Adc::kTemperature), 0.76 + 0.0025 * 20.0);
  EXPECT_EQ(f.adc.code(Adc::kVrefint), 1501U);  // floor(1.21 / 3.3 * 4096)
  f.write(Adc::CCR, Adc::CCR_TSVREFE | Adc::CCR_VBATE);
  EXPECT_DOUBLE_EQ(f.adc.input_volts(Adc::kTemperature), 0.75) << "VBAT/4 wins";
}

TEST(Adc, ExternalTriggerEdgeStartsTheGroup) {
  constexpr unsigned kTim2Trgo = 6;
  Fixture f;
  f.pins[0] = 3.3;
  f.power_on();
  f.write(Adc::CR2, Adc::CR2_ADON | (kTim2Trgo << Adc::CR2_EXTSEL_Pos) |
                        (1U << Adc::CR2_EXTEN_Pos));   // rising edges
  f.adc.external_trigger(kTim2Trgo + 1, true, kStab);  // another source
  f.adc.external_trigger(kTim2Trgo, false, kStab);
  EXPECT_EQ(f.adc.next_event(), kNever);
  f.adc.external_trigger(kTim2Trgo, true, 100);
  EXPECT_EQ(f.adc.next_event(), 130U);
  f.adc.external_trigger(kTim2Trgo, false, 110);
  f.adc.external_trigger(kTim2Trgo, true, 120);  // ignored: still converting
  f.run_to(130);
  EXPECT_EQ(f.read(Adc::DR), 4095U);
  EXPECT_EQ(f.adc.next_event(), kNever);
}

TEST(Adc, StabilisationDelaysTheFirstConversionAndPowerDownLosesOne) {
  Fixture f;
  f.write(Adc::CR2, Adc::CR2_ADON | Adc::CR2_SWSTART);
  EXPECT_EQ(f.adc.next_event(), kStab + 30);
  f.run_to(kStab + 10);
  f.write(Adc::CR2, 0);
  EXPECT_EQ(f.adc.next_event(), kNever);
  f.write(Adc::CR2, Adc::CR2_SWSTART);
  EXPECT_EQ(f.adc.next_event(), kNever) << "off: SWSTART starts nothing";
  EXPECT_EQ(f.read(Adc::CR2), 0U) << "nor stays set";
  f.write(Adc::CR2, f.read(Adc::CR2) | Adc::CR2_ADON);
  EXPECT_EQ(f.adc.next_event(), kNever) << "so powering up by read-modify-write starts nothing";
}

// A reset of the unit keeps the outside world's voltages; a pin the MCU
// drives as an output reads what it drives.
TEST(Adc, SupplySurvivesResetAndDrivenPinsReadTheirDrive) {
  Fixture f;
  f.pins[7] = 1.5;
  f.adc.reset();
  EXPECT_DOUBLE_EQ(f.adc.input_volts(7), 1.5);
  f.adc.driven = [](unsigned input) -> std::optional<double> {
    if (input == 7) return 3.3;
    return std::nullopt;
  };
  EXPECT_DOUBLE_EQ(f.adc.input_volts(7), 3.3);
  EXPECT_DOUBLE_EQ(f.adc.input_volts(6), 0.0);
}

// ADC1 with DMA2 and the request tables, as the board has them: stream 0
// channel 0 moving DR into halfwords of a little SRAM.
struct WithDma : Fixture {
  static constexpr std::uint32_t kDr = 0x40012000U + Adc::DR, kSram = 0x20000000U;
  Dma dma{bus, 2};
  DmaRequestRouter router;
  std::map<std::uint32_t, std::uint16_t> sram;
  unsigned dr_reads = 0;
  WithDma() {
    dma.port = {[this](std::uint32_t a, unsigned, std::uint32_t& v) {
                  if (a == kDr) {
                    ++dr_reads;
                    v = adc.read(Adc::DR, 2);
                    return true;
                  }
                  v = sram[a];
                  return a >= kSram;
                },
                [this](std::uint32_t a, std::uint32_t v, unsigned) {
                  sram[a] = static_cast<std::uint16_t>(v);
                  return a >= kSram;
                }};
    router.connect({&dma, &dma}, [this](std::string_view name) -> DmaRequester* {
      return name == "ADC" ? &adc : nullptr;
    });
    pins[0] = 1.0;               // 1241
    pins[1] = 2.0;               // 2482
    write(Adc::SQR1, 1U << 20);  // two conversions: IN0, IN1
    write(Adc::SQR3, 0 | (1U << 5));
    write(Adc::CR1, Adc::CR1_SCAN | Adc::CR1_OVRIE);
  }
  void stream(std::uint32_t n, bool circular) {
    dma.write(Dma::stream_offset(0) + Dma::SxNDTR, n, 4);
    dma.write(Dma::stream_offset(0) + Dma::SxPAR, kDr, 4);
    dma.write(Dma::stream_offset(0) + Dma::SxM0AR, kSram, 4);
    dma.write(Dma::stream_offset(0) + Dma::SxCR,
              Dma::CR_MINC | (1U << Dma::CR_PSIZE_Pos) | (1U << Dma::CR_MSIZE_Pos) |
                  (circular ? Dma::CR_CIRC : 0U) | Dma::CR_EN,
              4);
  }
  // From event to event, the ADC before the DMA as on the board's bus.
  void run(Cycles to) {
    for (;;) {
      const Cycles next = std::min(adc.next_event(), dma.next_event());
      if (next > to) break;
      bus.time = next;
      adc.advance(next);
      dma.advance(next);
    }
    bus.time = to;
  }
  std::vector<std::uint16_t> memory(unsigned n) {
    std::vector<std::uint16_t> out;
    for (unsigned i = 0; i < n; ++i) out.push_back(sram[kSram + 2 * i]);
    return out;
  }
  bool ovr() { return (read(Adc::SR) & Adc::SR_OVR) != 0; }
};

// CR2.DMA: a request at each result, the DMA's read of DR serving it (EOC
// cleared by it). DDS set: requests go on across the ends of a circular
// count, no overrun. DDS clear: they stop at the end of the count, the next
// result is an overrun (OVR, its interrupt, the group halted, triggers
// ignored until OVR is cleared); DMA written 0 then 1 starts them again.
TEST(Adc, DmaRequestsAtEachResultAndTheEndOfTheCount) {
  constexpr std::uint32_t kRun = Adc::CR2_ADON | Adc::CR2_CONT | Adc::CR2_DMA;
  {
    WithDma f;
    f.stream(4, true);
    f.power_on();
    f.write(Adc::CR2, kRun | Adc::CR2_DDS | Adc::CR2_SWSTART);
    f.pins[1] = 2.0;
    f.run(kStab + 30 * 10 + Dma::kItemCycles);  // ten results: two and a half rounds
    EXPECT_EQ(f.dr_reads, 10U);
    EXPECT_FALSE(f.ovr());
    EXPECT_FALSE(f.eoc());  // the DMA's read cleared it
    EXPECT_EQ(f.memory(4), (std::vector<std::uint16_t>{1241, 2482, 1241, 2482}));
    EXPECT_EQ(f.adc.next_event(), kStab + 30 * 11) << "still converting";
    // The board late by ten results: each is taken before the next ends.
    f.bus.time = kStab + 30 * 20 + Dma::kItemCycles;
    f.adc.advance(f.bus.time);
    f.dma.advance(f.bus.time);
    EXPECT_EQ(f.dr_reads, 20U);
    EXPECT_FALSE(f.ovr());
  }
  WithDma f;
  f.stream(3, false);
  f.power_on();
  f.write(Adc::CR2, kRun | Adc::CR2_SWSTART);
  f.run(kStab + 30 * 3 + Dma::kItemCycles);
  EXPECT_EQ(f.dr_reads, 3U);
  EXPECT_EQ(f.memory(4), (std::vector<std::uint16_t>{1241, 2482, 1241, 0}));
  EXPECT_FALSE(f.ovr());
  EXPECT_FALSE(f.adc.irq_level());
  f.run(kStab + 30 * 4);  // the fourth result stays in DR
  EXPECT_FALSE(f.ovr());
  EXPECT_TRUE(f.eoc());
  f.run(kStab + 30 * 5);  // the fifth overruns it
  EXPECT_TRUE(f.ovr());
  EXPECT_TRUE(f.adc.irq_level());
  EXPECT_EQ(f.adc.next_event(), kNever);
  EXPECT_EQ(f.dr_reads, 3U);
  EXPECT_EQ(f.adc.peek(Adc::DR), 2482U);  // the fourth result's
  f.write(Adc::CR2, kRun | Adc::CR2_SWSTART);
  EXPECT_EQ(f.adc.next_event(), kNever) << "a trigger while OVR is set in DMA mode";
  // Software's restart: OVR cleared, DR read, the stream and DMA again.
  f.write(Adc::SR, 0);
  f.read(Adc::DR);
  f.stream(3, false);
  f.write(Adc::CR2, Adc::CR2_ADON | Adc::CR2_CONT);
  f.write(Adc::CR2, kRun | Adc::CR2_SWSTART);
  const Cycles from = f.bus.time;
  f.run(from + 30 * 3 + Dma::kItemCycles);
  EXPECT_EQ(f.dr_reads, 6U);
  EXPECT_FALSE(f.ovr());
  EXPECT_TRUE(f.bus.reports.empty());
}

TEST(Adc, AWriteOfOnesKeepsTheManualsBits) {
  struct Case {
    std::uint32_t offset, kept;
    bool reported;
  };
  const Case cases[] = {
      {Adc::CR1, 0x07C0FFFFU, true},  // JAUTO, DISCEN, JDISCEN, JAWDEN among them
      {Adc::SMPR1, 0x07FFFFFFU, false},
      {Adc::SMPR2, 0x3FFFFFFFU, false},
      {Adc::JOFR1, 0xFFFU, false},
      {Adc::JOFR2, 0xFFFU, false},
      {Adc::JOFR3, 0xFFFU, false},
      {Adc::JOFR4, 0xFFFU, false},
      {Adc::HTR, 0xFFFU, false},
      {Adc::LTR, 0xFFFU, false},
      {Adc::SQR1, 0x00FFFFFFU, false},
      {Adc::SQR2, 0x3FFFFFFFU, false},
      {Adc::SQR3, 0x3FFFFFFFU, false},
      {Adc::JSQR, 0U, true},
      {Adc::JDR1, 0U, false},
      {Adc::DR, 0U, false},
      {Adc::SR, 0U, false},
      {Adc::CCR, 0x00C3EF1FU, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.write(c.offset, 0xFFFFFFFFU);
    EXPECT_EQ(f.read(c.offset), c.kept) << "offset " << c.offset;
    EXPECT_EQ(!f.bus.reports.empty(), c.reported) << "offset " << c.offset;
  }
}

TEST(Adc, InjectedGroupAndDiscontinuousModeAreReported) {
  Fixture f;
  f.write(Adc::JSQR, 1);
  f.write(Adc::CR1, Adc::CR1_DISCEN);
  f.write(Adc::CR2, Adc::CR2_JSWSTART);
  EXPECT_EQ(f.bus.reports, (std::vector<std::string>{"ADC+" + std::to_string(Adc::JSQR),
                                                     "ADC+" + std::to_string(Adc::CR1),
                                                     "ADC+" + std::to_string(Adc::CR2)}));
}

}  // namespace
}  // namespace vboard
