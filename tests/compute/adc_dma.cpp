// A timer-paced ADC scan into a circular buffer by DMA (RM0090 sections 10,
// 13 and 18): TIM2's update every 1 ms as TRGO triggers ADC1's scan of
// IN0, IN1 and IN8; each result raises ADC1's DMA request (CR2.DMA, DDS
// set: across the ends of the count), served by DMA2 stream 0 channel 0
// into six halfwords, circular, its half and complete interrupts counted.
// Then DDS clear and a count of 3 in continuous mode: the requests stop at
// the count's end, the result after next is an overrun (OVR and its
// interrupt, OVRIE), the group halted. Run with adc_scan.scenario.
#include <cstdint>

#include "console.h"
#include "mmio.h"

namespace {

constexpr std::uintptr_t kRcc = 0x40023800U, kTim2 = 0x40000000U, kAdc1 = 0x40012000U,
                         kDma2 = 0x40026400U, kNvicIser0 = 0xE000E100U;
constexpr std::uint32_t kAhb1enr = 0x30U, kApb1enr = 0x40U, kApb2enr = 0x44U;
constexpr std::uint32_t SR = 0x00, CR1 = 0x04, CR2 = 0x08, SMPR2 = 0x10, SQR1 = 0x2C, SQR3 = 0x34,
                        DR = 0x4C;
constexpr std::uint32_t TIM_CR1 = 0x00, TIM_CR2 = 0x04, TIM_PSC = 0x28, TIM_ARR = 0x2C,
                        TIM_EGR = 0x14;
constexpr std::uint32_t SR_OVR = 1U << 5, CR1_SCAN = 1U << 8, CR1_OVRIE = 1U << 26,
                        CR2_ADON = 1U << 0, CR2_CONT = 1U << 1, CR2_DMA = 1U << 8,
                        CR2_DDS = 1U << 9, CR2_SWSTART = 1U << 30, kExtselTim2Trgo = 6U << 24,
                        kExtenRising = 1U << 28;
constexpr std::uint32_t LISR = 0x00, LIFCR = 0x08, S0CR = 0x10, S0NDTR = 0x14, S0PAR = 0x18,
                        S0M0AR = 0x1C;
constexpr std::uint32_t CR_EN = 1U << 0, CR_HTIE = 1U << 3, CR_TCIE = 1U << 4, CR_CIRC = 1U << 8,
                        CR_MINC = 1U << 10, kHalfwords = (1U << 11) | (1U << 13);
constexpr std::uint32_t kHtif0 = 1U << 4, kTcif0 = 1U << 5;

}  // namespace

extern "C" {
volatile std::uint16_t samples[6];
volatile std::uint32_t halves, ends, overruns;
void DMA2_Stream0_IRQHandler();
void ADC_IRQHandler();
}

void DMA2_Stream0_IRQHandler() {
  const std::uint32_t flags = reg(kDma2, LISR);
  if (flags & kHtif0) halves = halves + 1;
  if (flags & kTcif0) ends = ends + 1;
  reg(kDma2, LIFCR) = flags & 0x3DU;
}

void ADC_IRQHandler() {
  if (reg(kAdc1, SR) & SR_OVR) {
    overruns = overruns + 1;
    reg(kAdc1, CR1) &= ~CR1_OVRIE;  // the flag stays for main to see
  }
}

namespace {

void stream0(std::uint32_t n, std::uint32_t cr) {
  reg(kDma2, S0CR) = 0;
  reg(kDma2, LIFCR) = 0x3DU;
  reg(kDma2, S0PAR) = kAdc1 + DR;
  reg(kDma2, S0M0AR) = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(samples));
  reg(kDma2, S0NDTR) = n;
  reg(kDma2, S0CR) = kHalfwords | CR_MINC | cr | CR_EN;  // channel 0, peripheral to memory
}

}  // namespace

int main() {
  console_init();
  reg(kRcc, kAhb1enr) |= 0x3U | (1U << 22);  // GPIOA, GPIOB, DMA2
  reg(kRcc, kApb1enr) |= 1U << 0;            // TIM2
  reg(kRcc, kApb2enr) |= 1U << 8;            // ADC1
  reg(0x40020000U, 0x00) |= 0xFU;            // PA0, PA1 analog
  reg(0x40020400U, 0x00) |= 0x3U;            // PB0 analog
  reg(kNvicIser0, 0) = 1U << 18;             // ADC
  reg(kNvicIser0, 4) = 1U << (56 - 32);      // DMA2 stream 0

  // An update every millisecond (16 MHz / 16 / 1000), TRGO at each.
  reg(kTim2, TIM_PSC) = 15;
  reg(kTim2, TIM_ARR) = 999;
  reg(kTim2, TIM_EGR) = 1;
  reg(kTim2, TIM_CR2) = 2U << 4;  // MMS: update
  reg(kAdc1, SMPR2) = 7U | (7U << 3) | (7U << 24);
  reg(kAdc1, CR1) = CR1_SCAN;
  reg(kAdc1, SQR1) = 2U << 20;
  reg(kAdc1, SQR3) = 0U | (1U << 5) | (8U << 10);

  // Ten scans: 30 results, five rounds of the six halfwords.
  stream0(6, CR_CIRC | CR_HTIE | CR_TCIE);
  reg(kAdc1, CR2) = CR2_ADON | CR2_DMA | CR2_DDS | kExtselTim2Trgo | kExtenRising;
  reg(kTim2, TIM_CR1) = 1;
  while (ends < 5U) {
  }
  reg(kTim2, TIM_CR1) = 0;
  console_printf("circular %u %u %u %u %u %u, halves %lu ends %lu, OVR %lu\n", samples[0],
                 samples[1], samples[2], samples[3], samples[4], samples[5],
                 static_cast<unsigned long>(halves), static_cast<unsigned long>(ends),
                 static_cast<unsigned long>((reg(kAdc1, SR) & SR_OVR) != 0));

  // DDS clear: three results moved, then none; the fifth result overruns.
  reg(kAdc1, CR2) = CR2_ADON;  // DMA off: the next setting starts the requests again
  samples[0] = samples[1] = samples[2] = samples[3] = 0;
  stream0(3, 0);
  reg(kAdc1, CR1) = CR1_SCAN | CR1_OVRIE;
  reg(kAdc1, CR2) = CR2_ADON | CR2_CONT | CR2_DMA | CR2_SWSTART;
  while (overruns == 0U) {
  }
  console_printf("DDS 0: %u %u %u %u, NDTR %lu, OVR %lu, %lu interrupt(s), DR %lu\n", samples[0],
                 samples[1], samples[2], samples[3], static_cast<unsigned long>(reg(kDma2, S0NDTR)),
                 static_cast<unsigned long>((reg(kAdc1, SR) & SR_OVR) != 0),
                 static_cast<unsigned long>(overruns), static_cast<unsigned long>(reg(kAdc1, DR)));
  return 0;
}
