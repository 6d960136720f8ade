// A waveform from a table by the timer's update DMA request (RM0090
// sections 10 and 20): TIM6's update every 100 us raises TIM6_UP (DIER.UDE,
// DMA1 stream 1 channel 7), and each request moves one BSRR word onto
// GPIOE, a walking one on PE0..PE3.
//
// DMA1's peripheral port reaches APB1 only (its bus matrix connection is
// the memory port's), so the classic memory-to-peripheral stream with SxPAR
// at GPIOE_BSRR ends in a transfer error at the first request: TEIF, EN
// cleared, the core running on. The waveform is made the other way round,
// peripheral to memory: the peripheral port reads the table from APB1 (the
// four 32-bit compare registers of TIM5, a stopped timer, stepped by PINC,
// circular) and the memory port writes GPIOE_BSRR. The image samples ODR
// after each update and prints what the pins showed, then the counter's
// value as each edge is seen.
#include <cstdint>

#include "console.h"
#include "mmio.h"

namespace {

constexpr std::uintptr_t kRcc = 0x40023800U, kGpioE = 0x40021000U, kTim5 = 0x40000C00U,
                         kTim6 = 0x40001000U, kDma1 = 0x40026000U;
constexpr std::uint32_t kAhb1enr = 0x30U, kApb1enr = 0x40U;
constexpr std::uint32_t MODER = 0x00, ODR = 0x14, BSRR = 0x18;
constexpr std::uint32_t CR1 = 0x00, DIER = 0x0C, SR = 0x10, EGR = 0x14, CNT = 0x24, PSC = 0x28,
                        ARR = 0x2C, CCR1 = 0x34;
constexpr std::uint32_t LISR = 0x00, LIFCR = 0x08, S1CR = 0x10 + 0x18, S1NDTR = S1CR + 0x4,
                        S1PAR = S1CR + 0x8, S1M0AR = S1CR + 0xC;
constexpr std::uint32_t kStream1Flags = 0x3DU << 6, kFlagShift1 = 6;
// CHSEL 7 (TIM6_UP), PSIZE and MSIZE 32 bits, EN.
constexpr std::uint32_t kChannel7 = 7U << 25, kWords = (2U << 11) | (2U << 13), kEn = 1U;
constexpr std::uint32_t kM2P = 1U << 6, kCirc = 1U << 8, kPinc = 1U << 9, kMinc = 1U << 10;
constexpr std::uint32_t kUde = 1U << 8, kUif = 1U;

// PEk on and PE(k-1) off, k = 0..3 round.
constexpr std::uint32_t kTable[4] = {(1U << 0) | (1U << (16 + 3)), (1U << 1) | (1U << 16),
                                     (1U << 2) | (1U << 17), (1U << 3) | (1U << 18)};

void wait(int passes) {
  for (volatile int i = 0; i < passes; i = i + 1) {
  }
}

void stream1(std::uint32_t cr, std::uint32_t par, std::uint32_t m0ar, std::uint32_t n) {
  reg(kDma1, S1CR) = 0;
  reg(kDma1, LIFCR) = kStream1Flags;
  reg(kDma1, S1PAR) = par;
  reg(kDma1, S1M0AR) = m0ar;
  reg(kDma1, S1NDTR) = n;
  reg(kDma1, S1CR) = cr | kChannel7 | kWords | kEn;
}

// TIM6 from 0: 16 MHz / 16, 100 counts a period; n updates, ODR after each.
void run(unsigned n, std::uint32_t* odr) {
  reg(kTim6, CNT) = 0;
  reg(kTim6, SR) = 0;
  reg(kTim6, CR1) = 1;
  for (unsigned k = 0; k < n; ++k) {
    while ((reg(kTim6, SR) & kUif) == 0) {
    }
    reg(kTim6, SR) = 0;
    wait(20);  // the request served a few cycles after the update
    odr[k] = reg(kGpioE, ODR) & 0xFU;
  }
  reg(kTim6, CR1) = 0;
}

}  // namespace

int main() {
  console_init();
  reg(kRcc, kAhb1enr) |= (1U << 4) | (1U << 21);               // GPIOE, DMA1
  reg(kRcc, kApb1enr) |= (1U << 3) | (1U << 4);                // TIM5, TIM6
  reg(kGpioE, MODER) = (reg(kGpioE, MODER) & ~0xFFU) | 0x55U;  // PE0..PE3 outputs
  reg(kTim6, PSC) = 15;
  reg(kTim6, ARR) = 99;
  reg(kTim6, EGR) = 1;  // PSC into its shadow
  reg(kTim6, SR) = 0;
  reg(kTim6, DIER) = kUde;

  // Memory to GPIOE_BSRR through DMA1's peripheral port.
  static std::uint32_t table[4];
  for (unsigned k = 0; k < 4; ++k) table[k] = kTable[k];
  stream1(kM2P | kMinc | kCirc, static_cast<std::uint32_t>(kGpioE + BSRR),
          static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(table)), 4);
  std::uint32_t odr[8] = {};
  run(2, odr);
  console_printf("DMA1 to BSRR: flags %02lx, EN %lu, NDTR %lu, ODR %lu\n",
                 static_cast<unsigned long>((reg(kDma1, LISR) >> kFlagShift1) & 0x3DU),
                 static_cast<unsigned long>(reg(kDma1, S1CR) & kEn),
                 static_cast<unsigned long>(reg(kDma1, S1NDTR)),
                 static_cast<unsigned long>(reg(kGpioE, ODR) & 0xFU));

  // The second update's request, still raised (the stream was off), taken
  // back by clearing UDE. The table in TIM5's CCR1..CCR4, read by the
  // peripheral port; the memory port writes BSRR.
  reg(kTim6, DIER) = 0;
  reg(kTim6, DIER) = kUde;
  for (unsigned k = 0; k < 4; ++k) reg(kTim5, CCR1 + 4 * k) = kTable[k];
  stream1(kPinc | kCirc, static_cast<std::uint32_t>(kTim5 + CCR1),
          static_cast<std::uint32_t>(kGpioE + BSRR), 4);
  run(8, odr);
  console_printf("waveform %lu %lu %lu %lu %lu %lu %lu %lu, flags %02lx, NDTR %lu\n",
                 static_cast<unsigned long>(odr[0]), static_cast<unsigned long>(odr[1]),
                 static_cast<unsigned long>(odr[2]), static_cast<unsigned long>(odr[3]),
                 static_cast<unsigned long>(odr[4]), static_cast<unsigned long>(odr[5]),
                 static_cast<unsigned long>(odr[6]), static_cast<unsigned long>(odr[7]),
                 static_cast<unsigned long>((reg(kDma1, LISR) >> kFlagShift1) & 0x3DU),
                 static_cast<unsigned long>(reg(kDma1, S1NDTR)));

  // The edges' time: polled as they come, each at the update's count (0),
  // the request served within the count after the update.
  std::uint32_t counts[4];
  reg(kTim6, CNT) = 0;
  reg(kTim6, CR1) = 1;
  for (auto& c : counts) {
    const std::uint32_t before = reg(kGpioE, ODR);
    while (reg(kGpioE, ODR) == before) {
    }
    c = reg(kTim6, CNT);
  }
  reg(kTim6, CR1) = 0;
  console_printf("edges at TIM6 counts %lu %lu %lu %lu\n", static_cast<unsigned long>(counts[0]),
                 static_cast<unsigned long>(counts[1]), static_cast<unsigned long>(counts[2]),
                 static_cast<unsigned long>(counts[3]));
  return 0;
}
