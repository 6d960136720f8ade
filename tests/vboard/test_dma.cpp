// DMA1 and DMA2 on their own, against RM0090's description of the streams:
// a fake bus matrix with a little SRAM and one peripheral data register.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "models/dma.h"
#include "models/dma_requests.h"

#include "fake_bus.h"

namespace vboard {
namespace {

using test_support::FakeBus;

constexpr std::uint32_t kSram = 0x20000000U, kSramSize = 0x1000U;
constexpr std::uint32_t kDr = 0x40003C0CU;       // SPI3_DR, on APB1
constexpr std::uint32_t kUsartDr = 0x40011004U;  // USART1_DR, on APB2

// SRAM by bytes; the peripheral's DR counts its reads and keeps its writes.
struct Matrix {
  std::map<std::uint32_t, std::uint8_t> sram;
  std::uint32_t dr_reads = 0, dr_value = 0;
  std::vector<std::uint32_t> dr_writes;
  bool covers(std::uint32_t a, unsigned n) const {
    return a >= kSram && a + n <= kSram + kSramSize;
  }
  DmaMasterPort port() {
    return {[this](std::uint32_t a, unsigned n, std::uint32_t& v) {
              v = 0;
              if (a == kDr || a == kUsartDr) {
                ++dr_reads;
                v = dr_value++;
                return true;
              }
              if (!covers(a, n)) return false;
              for (unsigned i = 0; i < n; ++i) v |= std::uint32_t{sram[a + i]} << (8 * i);
              return true;
            },
            [this](std::uint32_t a, std::uint32_t v, unsigned n) {
              if (a == kDr || a == kUsartDr) {
                dr_writes.push_back(v);
                return true;
              }
              if (!covers(a, n)) return false;
              for (unsigned i = 0; i < n; ++i)
                sram[a + i] = static_cast<std::uint8_t>(v >> (8 * i));
              return true;
            }};
  }
  std::uint32_t word(std::uint32_t a) {
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < 4; ++i) v |= std::uint32_t{sram[a + i]} << (8 * i);
    return v;
  }
};

struct Fixture {
  explicit Fixture(unsigned controller = 2) : dma(bus, controller) { dma.port = matrix.port(); }
  FakeBus bus;
  Matrix matrix;
  Dma dma;
  std::uint32_t reg(unsigned x, std::uint32_t r) const { return Dma::stream_offset(x) + r; }
  void write(std::uint32_t offset, std::uint32_t value) { dma.write(offset, value, 4); }
  std::uint32_t read(std::uint32_t offset) { return dma.read(offset, 4); }
  std::uint32_t flags(unsigned x) const {
    return (dma.peek(x < 4 ? Dma::LISR : Dma::HISR) >> Dma::kFlagShift[x % 4]) & Dma::kStreamFlags;
  }
  void configure(unsigned x, std::uint32_t cr, std::uint32_t n, std::uint32_t par,
                 std::uint32_t m0ar) {
    write(reg(x, Dma::SxNDTR), n);
    write(reg(x, Dma::SxPAR), par);
    write(reg(x, Dma::SxM0AR), m0ar);
    write(reg(x, Dma::SxCR), cr);
  }
  void run_to(Cycles t) {
    bus.time = t;
    dma.advance(t);
  }
  // Runs as the board does: from event to event.
  void run_until_idle() {
    for (int guard = 0; guard < 10000; ++guard) {
      const Cycles next = dma.next_event();
      if (next == kNever) return;
      run_to(std::max(next, bus.time));
    }
    FAIL() << "the controller never went idle";
  }
  void fill(std::uint32_t at, unsigned n) {
    for (unsigned i = 0; i < n; ++i) matrix.sram[at + i] = static_cast<std::uint8_t>(0x10 + i);
  }
};

constexpr std::uint32_t kM2M = Dma::DIR_M2M << Dma::CR_DIR_Pos,
                        kM2P = Dma::DIR_M2P << Dma::CR_DIR_Pos;
constexpr std::uint32_t psize(std::uint32_t s) {
  return s << Dma::CR_PSIZE_Pos;
}
constexpr std::uint32_t msize(std::uint32_t s) {
  return s << Dma::CR_MSIZE_Pos;
}
constexpr std::uint32_t chsel(std::uint32_t c) {
  return c << Dma::CR_CHSEL_Pos;
}

TEST(Dma, ResetValuesAndTheStatusRegistersLayout) {
  Fixture f;
  EXPECT_EQ(f.read(Dma::LISR), 0U);
  EXPECT_EQ(f.read(Dma::HISR), 0U);
  for (unsigned x = 0; x < 8; ++x) {
    EXPECT_EQ(f.read(f.reg(x, Dma::SxCR)), 0U);
    EXPECT_EQ(f.read(f.reg(x, Dma::SxNDTR)), 0U);
    EXPECT_EQ(f.read(f.reg(x, Dma::SxFCR)), 0x21U) << x;
  }
  // Each stream's flags in its place: a one-item copy sets HTIF and TCIF.
  // Streams 0..3 at bits 0, 6, 16, 22 of LISR, 4..7 the same in HISR.
  const std::uint32_t done = (Dma::HTIF | Dma::TCIF);
  for (unsigned x = 0; x < 8; ++x) {
    f.fill(kSram, 4);
    f.configure(x, kM2M | Dma::CR_EN, 1, kSram, kSram + 0x100);
    f.run_to(f.bus.time + 100);
    const std::uint32_t expect = done << Dma::kFlagShift[x % 4];
    EXPECT_EQ(f.read(x < 4 ? Dma::LISR : Dma::HISR), expect) << "stream " << x;
    EXPECT_EQ(f.read(x < 4 ? Dma::HISR : Dma::LISR), 0U) << "stream " << x;
    // Write 1 to clear, through the matching clear register; a 0 leaves it.
    f.write(x < 4 ? Dma::LIFCR : Dma::HIFCR, Dma::TCIF << Dma::kFlagShift[x % 4]);
    EXPECT_EQ(f.flags(x), Dma::HTIF);
    f.write(x < 4 ? Dma::HIFCR : Dma::LIFCR, 0xFFFFFFFFU);
    EXPECT_EQ(f.flags(x), Dma::HTIF);
    f.write(x < 4 ? Dma::LIFCR : Dma::HIFCR, 0xFFFFFFFFU);
    EXPECT_EQ(f.flags(x), 0U);
    EXPECT_EQ(f.read(x < 4 ? Dma::LIFCR : Dma::HIFCR), 0U);
  }
  EXPECT_TRUE(f.bus.reports.empty());
}

TEST(Dma, MemoryToMemoryCountsDownInTimeWithHalfAndCompleteFlags) {
  Fixture f;
  f.fill(kSram, 16);
  f.write(f.reg(3, Dma::SxFCR), 0);  // direct mode asked: not allowed memory to memory
  f.configure(3,
              kM2M | Dma::CR_PINC | Dma::CR_MINC | psize(2) | msize(2) | Dma::CR_TCIE | Dma::CR_EN,
              4, kSram, kSram + 0x100);
  EXPECT_EQ(f.read(f.reg(3, Dma::SxFCR)) & Dma::FCR_DMDIS, Dma::FCR_DMDIS);
  // One item every kItemCycles: the first HTIF is the board's next event.
  EXPECT_EQ(f.dma.next_event(), 2 * Dma::kItemCycles);
  f.bus.time = Dma::kItemCycles;
  EXPECT_EQ(f.read(f.reg(3, Dma::SxNDTR)), 3U);  // a read catches up
  EXPECT_EQ(f.flags(3), 0U);
  f.run_to(2 * Dma::kItemCycles);
  EXPECT_EQ(f.flags(3), Dma::HTIF);
  EXPECT_FALSE(f.dma.irq_level());  // HTIE clear
  EXPECT_EQ(f.dma.next_event(), 4 * Dma::kItemCycles);
  f.run_to(4 * Dma::kItemCycles - 1);
  EXPECT_EQ(f.read(f.reg(3, Dma::SxCR)) & Dma::CR_EN, Dma::CR_EN);
  f.run_to(4 * Dma::kItemCycles);
  EXPECT_EQ(f.flags(3), Dma::HTIF | Dma::TCIF);
  EXPECT_EQ(f.read(f.reg(3, Dma::SxCR)) & Dma::CR_EN, 0U);  // EN reads 0 at the end
  EXPECT_EQ(f.read(f.reg(3, Dma::SxNDTR)), 0U);
  EXPECT_EQ(f.dma.irq_levels(), 1U << 3);
  EXPECT_EQ(f.dma.next_event(), kNever);
  for (unsigned i = 0; i < 16; i += 4)
    EXPECT_EQ(f.matrix.word(kSram + 0x100 + i), f.matrix.word(kSram + i));
  // The programmed registers stay as written.
  EXPECT_EQ(f.read(f.reg(3, Dma::SxPAR)), kSram);
  EXPECT_EQ(f.read(f.reg(3, Dma::SxM0AR)), kSram + 0x100);
  EXPECT_TRUE(f.bus.reports.empty());
}

// Data sizes and increments: what lands where.
TEST(Dma, SizesIncrementsAndPacking) {
  struct Case {
    const char* what;
    std::uint32_t cr;
    std::uint32_t ndtr;
    std::vector<std::uint32_t> words;  // destination words from kSram + 0x100
  };
  // Source bytes 10 11 12 13 14 15 16 17.
  const Case cases[] = {
      {"bytes, both incrementing", Dma::CR_PINC | Dma::CR_MINC, 8, {0x13121110, 0x17161514}},
      {"halfwords", Dma::CR_PINC | Dma::CR_MINC | psize(1) | msize(1), 2, {0x13121110, 0}},
      {"bytes packed into words",
       Dma::CR_PINC | Dma::CR_MINC | msize(2),
       8,
       {0x13121110, 0x17161514}},
      {"words unpacked into halfwords",
       Dma::CR_PINC | Dma::CR_MINC | psize(2) | msize(1),
       2,
       {0x13121110, 0x17161514}},
      {"fixed source repeats its word",
       Dma::CR_MINC | psize(2) | msize(2),
       2,
       {0x13121110, 0x13121110}},
      {"fixed destination keeps the last", Dma::CR_PINC | psize(2) | msize(2), 2, {0x17161514, 0}},
      {"PINCOS steps the source by words",
       Dma::CR_PINC | Dma::CR_PINCOS | Dma::CR_MINC,
       2,
       {0x1410, 0}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.fill(kSram, 8);
    f.configure(0, kM2M | c.cr | Dma::CR_EN, c.ndtr, kSram, kSram + 0x100);
    f.run_until_idle();
    EXPECT_EQ(f.flags(0), Dma::HTIF | Dma::TCIF) << c.what;
    for (std::size_t i = 0; i < c.words.size(); ++i)
      EXPECT_EQ(f.matrix.word(kSram + 0x100 + 4 * static_cast<std::uint32_t>(i)), c.words[i])
          << c.what << " word " << i;
  }
}

TEST(Dma, BusErrorsSetTransferErrorAndDisableTheStream) {
  struct Case {
    const char* what;
    unsigned controller;
    std::uint32_t par, m0ar;
    std::uint32_t ndtr, flags;  // as the error leaves them
  };
  const Case cases[] = {
      {"source nothing covers", 2, 0x30000000U, kSram, 4, Dma::TEIF},
      // The four bytes read into the FIFO (its threshold, half, is 8), the
      // writes at the count's end fail.
      {"destination nothing covers", 2, kSram, 0x30000000U, 0, Dma::HTIF | Dma::TEIF},
      {"DMA1's peripheral port reaches APB1 only", 1, kSram, kSram + 0x100, 4, Dma::TEIF},
  };
  for (const Case& c : cases) {
    Fixture f(c.controller);
    f.configure(5, kM2M | Dma::CR_PINC | Dma::CR_MINC | Dma::CR_TEIE | Dma::CR_EN, 4, c.par,
                c.m0ar);
    f.run_until_idle();
    EXPECT_EQ(f.flags(5), c.flags) << c.what;
    EXPECT_EQ(f.read(f.reg(5, Dma::SxCR)) & Dma::CR_EN, 0U) << c.what;
    EXPECT_EQ(f.read(f.reg(5, Dma::SxNDTR)), c.ndtr) << c.what;
    EXPECT_EQ(f.dma.irq_levels(), 1U << 5) << c.what;
  }
}

TEST(Dma, AnEnabledStreamKeepsItsConfigurationAndDisablingEndsIt) {
  Fixture f;
  f.fill(kSram, 64);
  f.configure(1, kM2M | Dma::CR_PINC | Dma::CR_MINC | Dma::CR_EN, 40, kSram, kSram + 0x100);
  f.write(f.reg(1, Dma::SxNDTR), 2);
  f.write(f.reg(1, Dma::SxPAR), 0);
  f.write(f.reg(1, Dma::SxCR), kM2M | Dma::CR_EN | Dma::CR_TCIE);
  EXPECT_EQ(f.read(f.reg(1, Dma::SxNDTR)), 40U);
  EXPECT_EQ(f.read(f.reg(1, Dma::SxPAR)), kSram);
  EXPECT_EQ(f.read(f.reg(1, Dma::SxCR)) & Dma::CR_TCIE, 0U);
  // Cleared by software after 3 items: TCIF, as at the end, NDTR where it was.
  f.bus.time = 3 * Dma::kItemCycles;
  f.write(f.reg(1, Dma::SxCR), 0);
  EXPECT_EQ(f.flags(1), Dma::TCIF);
  EXPECT_EQ(f.read(f.reg(1, Dma::SxNDTR)), 37U);
  EXPECT_EQ(f.dma.next_event(), kNever);
  // Disabled, the registers take writes again.
  f.write(f.reg(1, Dma::SxNDTR), 0x12345);
  EXPECT_EQ(f.read(f.reg(1, Dma::SxNDTR)), 0x2345U);
}

TEST(Dma, StreamsOfOneControllerShareItInPriorityOrder) {
  Fixture f;
  f.fill(kSram, 16);
  const std::uint32_t copy = kM2M | Dma::CR_PINC | Dma::CR_MINC | Dma::CR_EN;
  f.configure(2, copy, 4, kSram, kSram + 0x100);
  f.configure(6, copy | (3U << Dma::CR_PL_Pos), 4, kSram, kSram + 0x200);
  f.run_to(4 * Dma::kItemCycles);
  EXPECT_EQ(f.flags(6), Dma::HTIF | Dma::TCIF);  // very high first
  EXPECT_EQ(f.read(f.reg(2, Dma::SxNDTR)), 4U);
  f.run_to(8 * Dma::kItemCycles);
  EXPECT_EQ(f.flags(2), Dma::HTIF | Dma::TCIF);
}

TEST(Dma, PeripheralRequestsAndCircularMode) {
  Fixture f(1);
  f.fill(kSram, 4);
  // Memory to SPI3's DR, circular over 2 bytes, on stream 5 channel 0.
  f.configure(5, kM2P | chsel(0) | Dma::CR_MINC | Dma::CR_CIRC | Dma::CR_HTIE | Dma::CR_EN, 2, kDr,
              kSram);
  f.run_to(100);
  EXPECT_TRUE(f.matrix.dr_writes.empty());  // no request, no transfer
  f.dma.set_request(5, 1, true);            // another channel's request
  f.run_to(200);
  EXPECT_TRUE(f.matrix.dr_writes.empty());
  f.dma.set_request(5, 0, true);
  EXPECT_EQ(f.dma.next_event(), 200 + Dma::kItemCycles);
  f.run_to(200 + 5 * Dma::kItemCycles);
  EXPECT_EQ(f.matrix.dr_writes, (std::vector<std::uint32_t>{0x10, 0x11, 0x10, 0x11, 0x10}));
  EXPECT_EQ(f.flags(5), Dma::HTIF | Dma::TCIF);
  EXPECT_EQ(f.read(f.reg(5, Dma::SxNDTR)), 1U);
  EXPECT_EQ(f.read(f.reg(5, Dma::SxCR)) & Dma::CR_EN, Dma::CR_EN);  // circular: stays on
  EXPECT_EQ(f.dma.irq_levels(), 1U << 5);
  f.dma.set_request(5, 0, false);
  EXPECT_EQ(f.dma.next_event(), kNever);
  // Peripheral to memory, double buffer: the targets swap at each end.
  f.write(f.reg(5, Dma::SxCR), 0);
  f.write(f.reg(0, Dma::SxM1AR), kSram + 0x200);
  f.configure(0, chsel(0) | Dma::CR_MINC | Dma::CR_DBM | Dma::CR_EN, 2, kDr, kSram + 0x100);
  EXPECT_EQ(f.read(f.reg(0, Dma::SxCR)) & Dma::CR_CIRC, Dma::CR_CIRC);  // DBM forces it
  f.matrix.dr_value = 0xA0;
  f.dma.set_request(0, 0, true);
  f.run_to(f.bus.time + 4 * Dma::kItemCycles);
  EXPECT_EQ(f.matrix.dr_reads, 4U);
  EXPECT_EQ(f.matrix.word(kSram + 0x100) & 0xFFFFU, 0xA1A0U);
  EXPECT_EQ(f.matrix.word(kSram + 0x200) & 0xFFFFU, 0xA3A2U);
  EXPECT_EQ(f.read(f.reg(0, Dma::SxCR)) & Dma::CR_CT, 0U);  // back on M0AR
  EXPECT_TRUE(f.bus.reports.empty());
}

// An event request (a timer's update, an ADC result) is held until the
// stream serves one item on it: one item per request, however long it
// waits, never before the time it was raised; each item acknowledged, the
// last of the count marked.
TEST(Dma, EventRequestsAreServedOnceEachAndAcknowledged) {
  Fixture f(1);
  f.fill(kSram, 4);
  std::vector<std::pair<unsigned, bool>> acks;  // channel, last
  f.dma.acknowledge = [&](unsigned stream, unsigned channel, bool last) {
    EXPECT_EQ(stream, 1U);
    acks.emplace_back(channel, last);
  };
  f.configure(1, kM2P | chsel(7) | Dma::CR_MINC | Dma::CR_EN, 3, kDr, kSram);
  f.run_to(1000);  // the controller has looked at 1000: a request raised at 400 waits no more
  f.dma.raise(1, 6, 400);  // not the selected channel
  f.run_until_idle();
  EXPECT_TRUE(f.matrix.dr_writes.empty());
  f.bus.time = 2000;
  f.dma.raise(1, 7, 1500);  // the controller idle since 1000: served from 1500 on
  EXPECT_EQ(f.dma.next_event(), 1500 + Dma::kItemCycles);
  f.run_until_idle();
  f.dma.raise(1, 7, 2000);
  f.dma.raise(1, 7, 2000);  // raised again before it was served: still one request
  f.run_until_idle();
  EXPECT_EQ(f.matrix.dr_writes, (std::vector<std::uint32_t>{0x10, 0x11}));
  f.dma.raise(1, 7, 2100);
  f.dma.release(1, 7);  // taken back by the requester before the controller came to it
  f.run_until_idle();
  f.dma.raise(1, 7, 2200);
  f.run_until_idle();
  EXPECT_EQ(f.matrix.dr_writes, (std::vector<std::uint32_t>{0x10, 0x11, 0x12}));
  EXPECT_EQ(acks, (std::vector<std::pair<unsigned, bool>>{{7, false}, {7, false}, {7, true}}));
  EXPECT_EQ(f.flags(1), Dma::HTIF | Dma::TCIF);
}

// The request tables made live: a request raised reaches every stream it is
// connected to, an acknowledge on one releases it on all and reaches every
// requester on that stream's channel; level requests are read from the unit.
TEST(Dma, TheRouterConnectsRequestsByTheTables) {
  struct Unit : DmaRequester {
    std::uint32_t levels = 0;
    std::vector<std::pair<unsigned, bool>> acks;
    std::uint32_t dma_levels() const override { return levels; }
    void dma_acknowledged(unsigned line, bool last) override { acks.emplace_back(line, last); }
  };
  FakeBus bus;
  Dma dma1(bus, 1), dma2(bus, 2);
  Unit tim7, tim2, spi3, usart1;
  std::map<std::string_view, DmaRequester*> units = {
      {"TIM7", &tim7}, {"TIM2", &tim2}, {"SPI3", &spi3}, {"USART1", &usart1}};
  DmaRequestRouter router;
  router.connect({&dma1, &dma2}, [&](std::string_view name) -> DmaRequester* {
    const auto it = units.find(name);
    return it == units.end() ? nullptr : it->second;
  });
  const auto raised = [](const Dma& d, unsigned stream) { return d.state().raised[stream]; };
  tim7.raise_dma(timer_dma::kUpdate, 0);  // TIM7_UP: DMA1 streams 2 and 4, channel 1
  EXPECT_EQ(raised(dma1, 2), 1U << 1);
  EXPECT_EQ(raised(dma1, 4), 1U << 1);
  tim2.raise_dma(timer_dma::kUpdate, 0);     // TIM2_UP: streams 1 and 7, channel 3
  tim2.raise_dma(timer_dma::compare(3), 0);  // TIM2_CH3: stream 1 channel 3 too
  EXPECT_EQ(raised(dma1, 1), 1U << 3);
  EXPECT_EQ(raised(dma1, 7), 1U << 3);
  dma1.acknowledge(2, 1, true);
  EXPECT_EQ(raised(dma1, 4), 0U);  // released on its other stream
  EXPECT_EQ(tim7.acks, (std::vector<std::pair<unsigned, bool>>{{0, true}}));
  dma1.acknowledge(1, 3, false);  // both requests on stream 1 channel 3
  EXPECT_EQ(tim2.acks, (std::vector<std::pair<unsigned, bool>>{{0, false}, {3, false}}));
  EXPECT_EQ(raised(dma1, 7), 0U);
  tim7.raise_dma(timer_dma::kUpdate, 0);
  tim7.withdraw_dma(timer_dma::kUpdate);  // its enable cleared: off both streams
  EXPECT_EQ(raised(dma1, 2) | raised(dma1, 4), 0U);
  // Levels: SPI3 RX on DMA1 streams 0 and 2 channel 0, USART1 TX on DMA2 stream 7 channel 4.
  spi3.levels = 1;
  usart1.levels = 2;
  for (unsigned x = 0; x < 8; ++x)
    for (unsigned ch = 0; ch < 8; ++ch) {
      EXPECT_EQ(dma1.request_line(x, ch), ch == 0 && (x == 0 || x == 2)) << x << " " << ch;
      EXPECT_EQ(dma2.request_line(x, ch), ch == 4 && x == 7) << x << " " << ch;
    }
}

constexpr std::uint32_t fifo(std::uint32_t fth) {
  return Dma::FCR_DMDIS | fth;
}
constexpr std::uint32_t mburst(std::uint32_t b) {
  return b << 23;
}
constexpr std::uint32_t pburst(std::uint32_t b) {
  return b << 21;
}

// The FIFO's threshold: peripheral to memory writes the FIFO out as it
// reaches FTH (bytes into words here), FS showing its level in quarters;
// a stream disabled by software writes out what the FIFO still holds.
TEST(Dma, PeripheralToMemoryThroughTheFifoWritesAtTheThreshold) {
  struct Case {
    std::uint32_t fth;
    std::vector<std::uint32_t> fs;  // FS after each byte: 0..3 quarters, 4 empty
  };
  const Case cases[] = {
      {0, {0, 0, 0, 4, 0, 0, 0, 4}},
      {1, {0, 0, 0, 1, 1, 1, 1, 4}},
      {2, {0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 4}},
      {3, {0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4}},
  };
  for (const Case& c : cases) {
    Fixture f(1);
    f.matrix.dr_value = 0x40;
    f.write(f.reg(0, Dma::SxFCR), fifo(c.fth));
    f.configure(0, chsel(0) | Dma::CR_MINC | msize(2) | Dma::CR_EN, 32, kDr, kSram);
    const unsigned threshold = 4 * (c.fth + 1);
    for (unsigned k = 1; k <= c.fs.size(); ++k) {
      f.dma.raise(0, 0, f.bus.time);
      f.run_until_idle();
      const std::uint32_t fcr = f.read(f.reg(0, Dma::SxFCR));
      EXPECT_EQ((fcr >> Dma::FCR_FS_Pos) & 7U, c.fs[k - 1]) << "FTH " << c.fth << " byte " << k;
      // Nothing in memory before the threshold, all of it at the threshold.
      const std::uint32_t last = kSram + threshold - 4;
      EXPECT_EQ(f.matrix.word(last),
                k >= threshold ? 0x43424140U + (threshold - 4) * 0x01010101U : 0U)
          << "FTH " << c.fth << " byte " << k;
    }
  }
  Fixture f(1);
  f.matrix.dr_value = 0x40;
  f.write(f.reg(0, Dma::SxFCR), fifo(3));
  f.configure(0, chsel(0) | Dma::CR_MINC | msize(2) | Dma::CR_EN, 32, kDr, kSram);
  for (int k = 0; k < 6; ++k) {
    f.dma.raise(0, 0, f.bus.time);
    f.run_until_idle();
  }
  EXPECT_EQ(f.matrix.word(kSram), 0U);
  f.write(f.reg(0, Dma::SxCR), 0);  // disabled: the six bytes written out
  EXPECT_EQ(f.matrix.word(kSram), 0x43424140U);
  EXPECT_EQ(f.matrix.word(kSram + 4) & 0xFFFFU, 0x4544U);
  EXPECT_EQ(f.flags(0), Dma::TCIF);
  EXPECT_EQ((f.read(f.reg(0, Dma::SxFCR)) >> Dma::FCR_FS_Pos) & 7U, 4U);
  EXPECT_EQ(f.read(f.reg(0, Dma::SxNDTR)), 26U);
}

// Memory to peripheral through the FIFO: filled from memory as the stream
// is enabled, before any request (FS full), filled again as it falls to
// the threshold; never read past the count.
TEST(Dma, MemoryToPeripheralThroughTheFifoFillsAheadOfTheRequests) {
  Fixture f(1);
  f.fill(kSram, 64);
  f.write(f.reg(5, Dma::SxFCR), fifo(0));  // a quarter: refill at 4 bytes or fewer
  f.configure(5, kM2P | chsel(0) | Dma::CR_MINC | msize(2) | Dma::CR_EN, 20, kDr, kSram);
  const auto fs = [&] { return (f.read(f.reg(5, Dma::SxFCR)) >> Dma::FCR_FS_Pos) & 7U; };
  EXPECT_EQ(fs(), 5U);  // full: four words read
  std::vector<std::uint32_t> levels;
  for (int k = 0; k < 20; ++k) {
    f.dma.raise(5, 0, f.bus.time);
    f.run_until_idle();
    levels.push_back(fs());
  }
  // 15..12 bytes (3 quarters), 11..8 (2), 7..5 (1), at 4 filled again with
  // the count's last word (8: 2), then down to empty: 20 bytes read in all.
  EXPECT_EQ(levels, (std::vector<std::uint32_t>{3, 3, 3, 3, 2, 2, 2, 2, 1, 1,
                                                1, 2, 1, 1, 1, 1, 0, 0, 0, 4}));
  ASSERT_EQ(f.matrix.dr_writes.size(), 20U);
  for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(f.matrix.dr_writes[i], 0x10U + i);
  EXPECT_EQ(f.flags(5), Dma::HTIF | Dma::TCIF);
}

// RM0090's FIFO threshold configurations: the threshold must hold a whole
// number of memory bursts (MBURST x MSIZE). A forbidden one is a FIFO
// error as the stream is enabled, which disables it: nothing moves.
TEST(Dma, ForbiddenBurstAndThresholdGiveAFifoError) {
  // allowed[msize][mburst]: the thresholds (bit FTH) that take it.
  constexpr std::uint32_t kAll = 0xF, kHalf = 1U << 1, kFull = 1U << 3;
  const std::uint32_t allowed[3][4] = {
      {kAll, kAll, kHalf | kFull, kFull},  // bytes: single, INCR4, INCR8, INCR16
      {kAll, kHalf | kFull, kFull, 0},     // halfwords
      {kAll, kFull, 0, 0},                 // words
  };
  for (std::uint32_t ms = 0; ms < 3; ++ms)
    for (std::uint32_t mb = 0; mb < 4; ++mb)
      for (std::uint32_t fth = 0; fth < 4; ++fth) {
        Fixture f;
        f.fill(kSram, 64);
        f.write(f.reg(2, Dma::SxFCR), fifo(fth) | Dma::FCR_FEIE);
        f.configure(
            2, kM2M | Dma::CR_PINC | Dma::CR_MINC | psize(ms) | msize(ms) | mburst(mb) | Dma::CR_EN,
            16U >> ms, kSram, kSram + 0x100);
        const bool ok = ((allowed[ms][mb] >> fth) & 1U) != 0;
        f.run_until_idle();
        const std::string what = "MSIZE " + std::to_string(ms) + " MBURST " + std::to_string(mb) +
                                 " FTH " + std::to_string(fth);
        EXPECT_EQ(f.flags(2), ok ? Dma::HTIF | Dma::TCIF : Dma::FEIF) << what;
        EXPECT_EQ(f.read(f.reg(2, Dma::SxCR)) & Dma::CR_EN, 0U) << what;
        EXPECT_EQ(f.matrix.word(kSram + 0x100), ok ? 0x13121110U : 0U) << what;
        EXPECT_EQ(f.dma.irq_levels(), ok ? 0U : 1U << 2) << what;  // FEIE
      }
}

// Direct mode has single transfers only: MBURST and PBURST read 0 once the
// stream is enabled. Through the FIFO a peripheral burst moves PBURST items
// on one request, acknowledged once.
TEST(Dma, BurstsInDirectModeAndAPeripheralBurst) {
  Fixture f(1);
  f.configure(0, chsel(0) | Dma::CR_MINC | mburst(1) | pburst(1) | Dma::CR_EN, 8, kDr, kSram);
  EXPECT_EQ(f.read(f.reg(0, Dma::SxCR)) & (mburst(3) | pburst(3)), 0U);
  f.write(f.reg(0, Dma::SxCR), 0);
  unsigned acks = 0;
  f.dma.acknowledge = [&](unsigned, unsigned, bool) { ++acks; };
  f.write(f.reg(0, Dma::SxFCR), fifo(0));
  f.configure(0, chsel(0) | Dma::CR_MINC | pburst(1) | Dma::CR_EN, 8, kDr, kSram);
  f.dma.raise(0, 0, f.bus.time);
  f.run_until_idle();
  EXPECT_EQ(f.matrix.dr_reads, 4U);
  EXPECT_EQ(acks, 1U);
  EXPECT_EQ(f.read(f.reg(0, Dma::SxNDTR)), 4U);
  EXPECT_EQ(f.bus.time, 4 * Dma::kItemCycles);  // each beat an item's time
}

// Double-buffer mode: a write to the current target's memory address while
// the stream runs is a transfer error that disables it.
TEST(Dma, WritingTheCurrentTargetInDoubleBufferModeIsATransferError) {
  for (const bool ct : {false, true}) {
    Fixture f(1);
    f.write(f.reg(0, Dma::SxM1AR), kSram + 0x200);
    f.configure(0, chsel(0) | Dma::CR_MINC | Dma::CR_DBM | (ct ? Dma::CR_CT : 0U) | Dma::CR_EN, 4,
                kDr, kSram + 0x100);
    f.write(f.reg(0, ct ? Dma::SxM0AR : Dma::SxM1AR), kSram + 0x300);  // the other: taken
    EXPECT_EQ(f.flags(0), 0U);
    f.write(f.reg(0, ct ? Dma::SxM1AR : Dma::SxM0AR), kSram);
    EXPECT_EQ(f.flags(0), Dma::TEIF) << ct;
    EXPECT_EQ(f.read(f.reg(0, Dma::SxCR)) & Dma::CR_EN, 0U) << ct;
    EXPECT_EQ(f.read(f.reg(0, ct ? Dma::SxM0AR : Dma::SxM1AR)), kSram + 0x300U);
    EXPECT_EQ(f.read(f.reg(0, ct ? Dma::SxM1AR : Dma::SxM0AR)),
              ct ? kSram + 0x200U : kSram + 0x100U);
  }
}

TEST(Dma, WhatIsNotModelledIsReported) {
  struct Case {
    const char* what;
    std::uint32_t cr;
  };
  const Case cases[] = {
      {"peripheral flow control", Dma::CR_PFCTRL},
      {"reserved direction", 3U << Dma::CR_DIR_Pos},
      {"circular memory to memory", kM2M | Dma::CR_CIRC},
      {"reserved size", kM2M | psize(3)},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.configure(0, c.cr | Dma::CR_EN, 1, kSram, kSram + 0x100);
    EXPECT_FALSE(f.bus.reports.empty()) << c.what;
  }
}

TEST(Dma, SnapshotMidTransferResumesTheSame) {
  Fixture f;
  f.fill(kSram, 32);
  f.configure(4, kM2M | Dma::CR_PINC | Dma::CR_MINC | Dma::CR_EN, 32, kSram, kSram + 0x100);
  f.run_to(10 * Dma::kItemCycles);
  const DmaState saved = f.dma.save();
  f.run_until_idle();
  const auto after = f.matrix.sram;
  f.dma.restore(saved);
  f.bus.time = 10 * Dma::kItemCycles;
  EXPECT_EQ(f.read(f.reg(4, Dma::SxNDTR)), 22U);
  f.run_until_idle();
  EXPECT_EQ(f.matrix.sram, after);
  EXPECT_EQ(f.bus.time, 32 * Dma::kItemCycles);
}

}  // namespace
}  // namespace vboard
