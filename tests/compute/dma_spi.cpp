// The kolva module read through SPI3 by DMA (RM0090 sections 10 and 28):
// one chip-select period whose bytes DMA1 moves, stream 5 channel 0 sending
// (SPI3_TX) and stream 0 channel 0 receiving (SPI3_RX), the RX stream's
// transfer-complete flag ending the frame. Writes the channel enables and
// modes as the driver does, reads the identifier (0x8C) and channel 1 (0x80)
// and prints what the module sent; run with dma_spi.scenario (channel 1 at
// 2.5 V: count 0x050000).
#include <array>
#include <cstdint>

#include "console.h"
#include "mmio.h"

namespace {

constexpr std::uintptr_t kRcc = 0x40023800U, kGpioB = 0x40020400U, kGpioD = 0x40020C00U,
                         kSpi3 = 0x40003C00U, kDma1 = 0x40026000U;
constexpr std::uint32_t kAhb1enr = 0x30U, kApb1enr = 0x40U;
constexpr std::uint32_t MODER = 0x00, AFRL = 0x20, BSRR = 0x18;
constexpr std::uint32_t SPI_CR1 = 0x00, SPI_CR2 = 0x04, SPI_SR = 0x08, SPI_DR = 0x0C;
constexpr std::uint32_t CR1_CPHA = 1U << 0, CR1_MSTR = 1U << 2, CR1_BR_DIV4 = 1U << 3,
                        CR1_SPE = 1U << 6, CR1_SSI = 1U << 8, CR1_SSM = 1U << 9;
constexpr std::uint32_t CR2_RXDMAEN = 1U << 0, CR2_TXDMAEN = 1U << 1, SR_BSY = 1U << 7;
constexpr std::uint32_t LISR = 0x00, LIFCR = 0x08, HIFCR = 0x0C;
constexpr std::uint32_t CR_EN = 1U << 0, CR_M2P = 1U << 6, CR_MINC = 1U << 10;
constexpr std::uint32_t kStream0Tc = 1U << 5;

constexpr std::uint32_t sxcr(unsigned x) {
  return 0x10U + 0x18U * x;
}
constexpr std::uint32_t sxndtr(unsigned x) {
  return 0x14U + 0x18U * x;
}
constexpr std::uint32_t sxpar(unsigned x) {
  return 0x18U + 0x18U * x;
}
constexpr std::uint32_t sxm0ar(unsigned x) {
  return 0x1CU + 0x18U * x;
}

std::array<std::uint8_t, 5> out, in;

void chip_select(bool high) {
  reg(kGpioD, BSRR) = high ? 1U << 13 : 1U << (13 + 16);
}

void wait(int passes) {
  for (volatile int i = 0; i < passes; i = i + 1) {
  }
}

// One chip-select period of n + 1 bytes: the address byte (bit 7 set for a
// read), then n bytes, `data` to the module (a write) or filler (a read),
// what comes back landing in `in`.
void frame(std::uint8_t address, unsigned n, std::uint8_t data = 0) {
  out = {address, data, 0, 0, 0};
  in = {};
  reg(kDma1, LIFCR) = 0x3DU;       // stream 0's flags
  reg(kDma1, HIFCR) = 0x3DU << 6;  // stream 5's
  reg(kDma1, sxpar(0)) = kSpi3 + SPI_DR;
  reg(kDma1, sxm0ar(0)) = reinterpret_cast<std::uintptr_t>(in.data());
  reg(kDma1, sxndtr(0)) = n + 1;
  reg(kDma1, sxcr(0)) = CR_MINC | CR_EN;  // channel 0, peripheral to memory
  reg(kDma1, sxpar(5)) = kSpi3 + SPI_DR;
  reg(kDma1, sxm0ar(5)) = reinterpret_cast<std::uintptr_t>(out.data());
  reg(kDma1, sxndtr(5)) = n + 1;
  chip_select(false);
  wait(100);
  reg(kDma1, sxcr(5)) = CR_M2P | CR_MINC | CR_EN;  // channel 0, memory to peripheral
  while ((reg(kDma1, LISR) & kStream0Tc) == 0) {
  }
  while (reg(kSpi3, SPI_SR) & SR_BSY) {
  }
  wait(100);
  chip_select(true);
  wait(100);
}

}  // namespace

int main() {
  console_init();
  reg(kRcc, kAhb1enr) |= (1U << 1) | (1U << 3) | (1U << 21);  // GPIOB, GPIOD, DMA1
  reg(kRcc, kApb1enr) |= 1U << 15;                            // SPI3
  chip_select(true);
  reg(kGpioD, MODER) = (reg(kGpioD, MODER) & ~(3U << 26)) | (1U << 26);  // PD13 output
  // PB3 SCK, PB4 MISO, PB5 MOSI: alternate function 6.
  reg(kGpioB, MODER) = (reg(kGpioB, MODER) & ~(0x3FU << 6)) | (0x2AU << 6);
  reg(kGpioB, AFRL) = (reg(kGpioB, AFRL) & ~(0xFFFU << 12)) | (0x666U << 12);
  // Master, mode 1, 4 MHz, software slave select; DMA on both directions.
  reg(kSpi3, SPI_CR2) = CR2_RXDMAEN | CR2_TXDMAEN;
  reg(kSpi3, SPI_CR1) = CR1_CPHA | CR1_MSTR | CR1_BR_DIV4 | CR1_SSM | CR1_SSI | CR1_SPE;

  frame(0x08, 1, 0xFF);  // CH_EN: every channel
  frame(0x09, 1, 0x00);  // MODE: all in voltage
  wait(1000000);         // the module switches its inputs
  frame(0x8C, 4);
  console_printf("ID %02x %02x %02x %02x\n", in[1], in[2], in[3], in[4]);
  frame(0x80, 3);
  console_printf("CH1 %02x %02x %02x, NDTR %lu\n", in[1], in[2], in[3],
                 static_cast<unsigned long>(reg(kDma1, sxndtr(0))));
  return 0;
}
