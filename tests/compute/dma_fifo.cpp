// The DMA's FIFO and errors (RM0090 section 10.3): DMA2 stream 0 copying
// memory with a memory burst its FIFO threshold cannot hold (INCR8 words at
// a full FIFO: a FIFO error as the stream is enabled, FEIF and its
// interrupt, nothing moved) and with one it can (INCR4 words); a copy to an
// address nothing answers (TEIF and its interrupt, the stream disabled, the
// core running on). Then DMA1 stream 1 on TIM6's update requests (UG, one
// item each) moving TIM5_CCR1 into SRAM through the FIFO at a threshold of
// three quarters: FS after each item, the words reaching memory only at the
// threshold, and the rest written out as software clears EN. Last, a write
// to the current target's memory address in double-buffer mode: TEIF.
#include <cstdint>

#include "console.h"
#include "mmio.h"

namespace {

constexpr std::uintptr_t kRcc = 0x40023800U, kTim5 = 0x40000C00U, kTim6 = 0x40001000U,
                         kDma1 = 0x40026000U, kDma2 = 0x40026400U, kNvicIser1 = 0xE000E104U;
constexpr std::uint32_t kAhb1enr = 0x30U, kApb1enr = 0x40U;
constexpr std::uint32_t DIER = 0x0C, EGR = 0x14, CCR1 = 0x34;
constexpr std::uint32_t LISR = 0x00, LIFCR = 0x08;
constexpr std::uint32_t sxcr(unsigned x) {
  return 0x10U + 0x18U * x;
}
constexpr std::uint32_t SxNDTR = 0x04, SxPAR = 0x08, SxM0AR = 0x0C, SxM1AR = 0x10, SxFCR = 0x14;
constexpr std::uint32_t CR_EN = 1U << 0, CR_TEIE = 1U << 2, CR_M2M = 2U << 6, CR_PINC = 1U << 9,
                        CR_MINC = 1U << 10, kWords = (2U << 11) | (2U << 13), CR_DBM = 1U << 18,
                        kIncr4 = 1U << 23, kIncr8 = 2U << 23, kChannel7 = 7U << 25;
constexpr std::uint32_t FCR_DMDIS = 1U << 2, FCR_FEIE = 1U << 7, kFthHalf = 1, kFth3q = 2,
                        kFthFull = 3;
constexpr std::uint32_t kFlags1 = 0x3DU << 6;

std::uint32_t address(const volatile void* p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace

extern "C" {
volatile std::uint32_t source[16], target[16];
volatile std::uint32_t fifo_errors, transfer_errors;
void DMA2_Stream0_IRQHandler();
}

void DMA2_Stream0_IRQHandler() {
  const std::uint32_t flags = reg(kDma2, LISR) & 0x3DU;
  if (flags & 1U) fifo_errors = fifo_errors + 1;
  if (flags & 8U) transfer_errors = transfer_errors + 1;
  reg(kDma2, LIFCR) = flags;
}

namespace {

// DMA2 stream 0 copying 16 words from `from` to `to`.
void copy(std::uint32_t from, std::uint32_t to, std::uint32_t cr, std::uint32_t fcr) {
  reg(kDma2, sxcr(0)) = 0;
  reg(kDma2, LIFCR) = 0x3DU;
  reg(kDma2, sxcr(0) + SxPAR) = from;
  reg(kDma2, sxcr(0) + SxM0AR) = to;
  reg(kDma2, sxcr(0) + SxNDTR) = 16;
  reg(kDma2, sxcr(0) + SxFCR) = FCR_DMDIS | FCR_FEIE | fcr;
  reg(kDma2, sxcr(0)) = CR_M2M | CR_PINC | CR_MINC | kWords | CR_TEIE | cr | CR_EN;
  while (reg(kDma2, sxcr(0)) & CR_EN) {
  }
}

bool copied() {
  for (unsigned i = 0; i < 16; ++i)
    if (target[i] != source[i]) return false;
  return true;
}

unsigned long en(std::uintptr_t dma, unsigned x) {
  return reg(dma, sxcr(x)) & CR_EN;
}

}  // namespace

int main() {
  console_init();
  reg(kRcc, kAhb1enr) |= (1U << 21) | (1U << 22);  // DMA1, DMA2
  reg(kRcc, kApb1enr) |= (1U << 3) | (1U << 4);    // TIM5, TIM6
  reg(kNvicIser1, 0) = 1U << (56 - 32);            // DMA2 stream 0
  for (unsigned i = 0; i < 16; ++i) source[i] = 0xC0DE0000U + i;

  copy(address(source), address(target), kIncr8, kFthFull);
  console_printf("INCR8 words at a full FIFO: FEIF %lu interrupt(s), EN %lu, copied %d\n",
                 static_cast<unsigned long>(fifo_errors), en(kDma2, 0), copied() ? 1 : 0);
  copy(address(source), address(target), kIncr4, kFthFull);
  console_printf("INCR4 words at a full FIFO: flags %02lx, copied %d\n",
                 static_cast<unsigned long>(reg(kDma2, LISR) & 0x3DU), copied() ? 1 : 0);
  copy(address(source), 0x30000000U, 0, kFthHalf);
  console_printf("to 0x30000000: TEIF %lu interrupt(s), EN %lu, NDTR %lu\n",
                 static_cast<unsigned long>(transfer_errors), en(kDma2, 0),
                 static_cast<unsigned long>(reg(kDma2, sxcr(0) + SxNDTR)));

  // TIM5_CCR1 into SRAM on TIM6's update requests, three words a threshold.
  reg(kTim5, CCR1) = 0x5EED0001U;
  reg(kTim6, DIER) = 1U << 8;  // UDE
  for (auto& t : target) t = 0;
  reg(kDma1, LIFCR) = kFlags1;
  reg(kDma1, sxcr(1) + SxPAR) = static_cast<std::uint32_t>(kTim5 + CCR1);
  reg(kDma1, sxcr(1) + SxM0AR) = address(target);
  reg(kDma1, sxcr(1) + SxNDTR) = 6;
  reg(kDma1, sxcr(1) + SxFCR) = FCR_DMDIS | kFth3q;
  reg(kDma1, sxcr(1)) = kChannel7 | CR_MINC | kWords | CR_EN;
  unsigned long fs[5], landed[5];
  for (unsigned k = 0; k < 5; ++k) {
    reg(kTim6, EGR) = 1;  // UG: an update, a request
    for (volatile int i = 0; i < 20; i = i + 1) {
    }
    fs[k] = (reg(kDma1, sxcr(1) + SxFCR) >> 3) & 7U;
    landed[k] = 0;
    for (unsigned i = 0; i < 16; ++i) landed[k] += target[i] != 0 ? 1U : 0U;
  }
  reg(kDma1, sxcr(1)) = 0;
  unsigned long flushed = 0;
  for (unsigned i = 0; i < 16; ++i) flushed += target[i] == 0x5EED0001U ? 1U : 0U;
  console_printf(
      "FIFO at 3/4: FS %lu %lu %lu %lu %lu, words in memory %lu %lu %lu %lu %lu, "
      "%lu after EN cleared, NDTR %lu, flags %02lx\n",
      fs[0], fs[1], fs[2], fs[3], fs[4], landed[0], landed[1], landed[2], landed[3], landed[4],
      flushed, static_cast<unsigned long>(reg(kDma1, sxcr(1) + SxNDTR)),
      static_cast<unsigned long>((reg(kDma1, LISR) >> 6) & 0x3DU));

  // Double buffer: M0AR is the current target (CT = 0) while the stream runs.
  reg(kTim6, DIER) = 0;
  reg(kDma1, LIFCR) = kFlags1;
  reg(kDma1, sxcr(1) + SxM1AR) = address(target) + 32;
  reg(kDma1, sxcr(1) + SxNDTR) = 4;
  reg(kDma1, sxcr(1)) = kChannel7 | CR_DBM | CR_MINC | kWords | CR_EN;
  reg(kDma1, sxcr(1) + SxM1AR) = address(target) + 48;  // the other target: taken
  const unsigned long before = (reg(kDma1, LISR) >> 6) & 0x3DU;
  reg(kDma1, sxcr(1) + SxM0AR) = address(source);
  console_printf("double buffer: M1AR written, flags %02lx; M0AR written, flags %02lx, EN %lu\n",
                 before, static_cast<unsigned long>((reg(kDma1, LISR) >> 6) & 0x3DU), en(kDma1, 1));
  return 0;
}
