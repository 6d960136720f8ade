// DMA2 memory to memory as firmware drives it (RM0090 section 10): a buffer
// of words copied by stream 0 ending in its transfer-complete interrupt,
// bytes packed into words through the FIFO, and the transfer errors of a
// source the controller cannot reach (the core-coupled memory) and of
// DMA1, whose peripheral port reaches APB1 only. Prints checksums, flags
// and the copy's time against SysTick, and ends with a line that DMA2 sends
// to the console on USART1's transmit request.
#include <array>
#include <cstdint>

#include "console.h"
#include "mmio.h"
#include "systick.h"

namespace {

constexpr std::uintptr_t kRcc = 0x40023800U, kDma1 = 0x40026000U, kDma2 = 0x40026400U,
                         kNvicIser1 = 0xE000E104U;
constexpr std::uint32_t kAhb1enr = 0x30U, kDma1En = 1U << 21, kDma2En = 1U << 22;
constexpr std::uintptr_t kUsart1 = 0x40011000U;
constexpr std::uint32_t CR3 = 0x14, CR3_DMAT = 1U << 7, kUsartTc = 1U << 6;
constexpr std::uint32_t LISR = 0x00, HISR = 0x04, LIFCR = 0x08;
constexpr std::uint32_t CR_EN = 1U << 0, CR_TEIE = 1U << 2, CR_TCIE = 1U << 4, CR_M2P = 1U << 6,
                        CR_M2M = 2U << 6, CR_PINC = 1U << 9, CR_MINC = 1U << 10,
                        CR_PSIZE_WORD = 2U << 11, CR_MSIZE_WORD = 2U << 13;
constexpr unsigned kDma2Stream0Irq = 56;
constexpr std::uint32_t kWords = 64;

std::uint32_t sxcr(unsigned x) {
  return 0x10U + 0x18U * x;
}

std::array<std::uint32_t, kWords> source, destination;
std::array<std::uint8_t, 16> bytes;
std::array<std::uint32_t, 4> packed;

std::uint32_t checksum(const std::uint32_t* words, std::uint32_t n) {
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < n; ++i) sum = (sum << 5 | sum >> 27) ^ words[i];
  return sum;
}

// Stream x of a controller, memory to memory from `from` to `to`.
void start(std::uintptr_t dma, unsigned x, const void* from, void* to, std::uint32_t n,
           std::uint32_t cr) {
  reg(dma, sxcr(x) + 0x04) = n;
  reg(dma, sxcr(x) + 0x08) = reinterpret_cast<std::uintptr_t>(from);
  reg(dma, sxcr(x) + 0x0C) = reinterpret_cast<std::uintptr_t>(to);
  reg(dma, sxcr(x)) = cr | CR_M2M | CR_EN;
}

}  // namespace

extern "C" {
volatile std::uint32_t dma_irq_count, dma_irq_flags, dma_irq_cycles;
void DMA2_Stream0_IRQHandler();
}

void DMA2_Stream0_IRQHandler() {
  dma_irq_cycles = systick::reg(systick::kCvr);
  dma_irq_flags = reg(kDma2, LISR) & 0x3DU;
  reg(kDma2, LIFCR) = 0x3DU;
  dma_irq_count = dma_irq_count + 1;
}

int main() {
  console_init();
  reg(kRcc, kAhb1enr) |= kDma1En | kDma2En;
  for (std::uint32_t i = 0; i < kWords; ++i) source[i] = 0x9E3779B9U * (i + 1);
  for (std::uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);

  // Words, in the interrupt, timed: 64 items of 4 core cycles.
  reg(kNvicIser1, 0) = 1U << (kDma2Stream0Irq - 32);
  systick::reg(systick::kRvr) = 0xFFFFFFU;
  systick::reg(systick::kCvr) = 0;
  systick::reg(systick::kCsr) = 5U;  // enabled, core clock, no interrupt
  while (systick::reg(systick::kCvr) == 0) {
  }
  const std::uint32_t begin = systick::reg(systick::kCvr);
  start(kDma2, 0, source.data(), destination.data(), kWords,
        CR_PINC | CR_MINC | CR_PSIZE_WORD | CR_MSIZE_WORD | CR_TCIE);
  while (dma_irq_count == 0) {
  }
  const std::uint32_t took = begin - dma_irq_cycles;
  systick::stop();
  console_printf("copy %08lx %08lx, flags %02lx, %lu time(s)\n",
                 static_cast<unsigned long>(checksum(source.data(), kWords)),
                 static_cast<unsigned long>(checksum(destination.data(), kWords)),
                 static_cast<unsigned long>(dma_irq_flags),
                 static_cast<unsigned long>(dma_irq_count));
  console_printf("NDTR %lu EN %lu\n", static_cast<unsigned long>(reg(kDma2, sxcr(0) + 0x04)),
                 static_cast<unsigned long>(reg(kDma2, sxcr(0)) & CR_EN));
  console_printf("copy %s\n", took >= 256U && took < 256U + 40U ? "256 cycles" : "off");

  // Bytes packed into words by the FIFO, polled on TCIF.
  start(kDma2, 1, bytes.data(), packed.data(), bytes.size(), CR_PINC | CR_MINC | CR_MSIZE_WORD);
  while ((reg(kDma2, LISR) & (1U << 11)) == 0) {
  }
  console_printf("packed %08lx %08lx, flags %02lx\n", static_cast<unsigned long>(packed[0]),
                 static_cast<unsigned long>(packed[3]),
                 static_cast<unsigned long>((reg(kDma2, LISR) >> 6) & 0x3DU));

  // The core-coupled memory is the core's alone: a transfer error.
  start(kDma2, 2, reinterpret_cast<const void*>(0x10000000U), destination.data(), 4,
        CR_PINC | CR_MINC | CR_TEIE);
  while ((reg(kDma2, sxcr(2)) & CR_EN) != 0) {
  }
  console_printf("CCM flags %02lx NDTR %lu\n",
                 static_cast<unsigned long>((reg(kDma2, LISR) >> 16) & 0x3DU),
                 static_cast<unsigned long>(reg(kDma2, sxcr(2) + 0x04)));
  // DMA1 cannot copy memory to memory.
  start(kDma1, 3, source.data(), destination.data(), 4, CR_PINC | CR_MINC);
  while ((reg(kDma1, sxcr(3)) & CR_EN) != 0) {
  }
  console_printf("DMA1 flags %02lx\n",
                 static_cast<unsigned long>((reg(kDma1, LISR) >> 22) & 0x3DU));

  // A line to the console by DMA2 stream 7, channel 4: USART1's TX request.
  static const char line[] = "sent by DMA\n";
  reg(kUsart1, CR3) = CR3_DMAT;
  reg(kDma2, sxcr(7) + 0x04) = sizeof line - 1;
  reg(kDma2, sxcr(7) + 0x08) = kUsart1 + 0x04;
  reg(kDma2, sxcr(7) + 0x0C) = reinterpret_cast<std::uintptr_t>(line);
  reg(kDma2, sxcr(7)) = (4U << 25) | CR_M2P | CR_MINC | CR_EN;
  while ((reg(kDma2, HISR) & (1U << 27)) == 0) {
  }
  while ((reg(kUsart1, 0x00) & kUsartTc) == 0) {
  }
  reg(kUsart1, CR3) = 0;
  return 0;
}
