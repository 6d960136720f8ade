// ADC1 as firmware drives it (RM0090 section 13): single conversions polled
// on EOC, a scan of three pins with EOC after each conversion, a conversion
// that ends in the ADC interrupt, and the time one conversion takes against
// SysTick. Prints the codes; run with the pins' voltages of
// adc_scan.scenario.
#include <array>
#include <cstdint>

#include "console.h"
#include "mmio.h"
#include "systick.h"

namespace {

constexpr std::uintptr_t kRcc = 0x40023800U, kGpioA = 0x40020000U, kGpioB = 0x40020400U,
                         kGpioC = 0x40020800U, kAdc1 = 0x40012000U, kAdcCommon = 0x40012300U,
                         kNvicIser0 = 0xE000E100U;
constexpr std::uint32_t kAhb1enr = 0x30U, kApb2enr = 0x44U, kAdc1En = 1U << 8;
constexpr std::uint32_t SR = 0x00, CR1 = 0x04, CR2 = 0x08, SMPR1 = 0x0C, SMPR2 = 0x10, SQR1 = 0x2C,
                        SQR3 = 0x34, DR = 0x4C, CCR = 0x04;
constexpr std::uint32_t SR_EOC = 1U << 1, SR_STRT = 1U << 4, CR1_EOCIE = 1U << 5,
                        CR1_SCAN = 1U << 8, CR2_ADON = 1U << 0, CR2_EOCS = 1U << 10,
                        CR2_SWSTART = 1U << 30, CCR_ADCPRE_DIV4 = 1U << 16, CCR_TSVREFE = 1U << 23;
constexpr unsigned kAdcIrq = 18;

std::uint32_t convert(unsigned channel) {
  reg(kAdc1, SQR3) = channel;
  reg(kAdc1, CR2) = CR2_ADON | CR2_SWSTART;
  while ((reg(kAdc1, SR) & SR_EOC) == 0) {
  }
  return reg(kAdc1, DR);
}

}  // namespace

extern "C" {
volatile std::uint32_t adc_irq_result, adc_irq_count;
void ADC_IRQHandler();
}

void ADC_IRQHandler() {
  adc_irq_result = reg(kAdc1, DR);  // the read clears EOC, and the request
  adc_irq_count = adc_irq_count + 1;
}

int main() {
  console_init();
  reg(kRcc, kAhb1enr) |= 0x7U;  // GPIOA, GPIOB, GPIOC
  reg(kRcc, kApb2enr) |= kAdc1En;
  reg(kGpioA, 0x00) |= 0xFU;  // PA0, PA1 analog
  reg(kGpioB, 0x00) |= 0x3U;  // PB0 analog
  reg(kGpioC, 0x00) |= 0x3U;  // PC0 analog

  reg(kAdcCommon, CCR) = CCR_ADCPRE_DIV4 | CCR_TSVREFE;
  reg(kAdc1, SMPR2) = 3U;                       // IN0: 56 cycles
  reg(kAdc1, SMPR1) = (7U << 21) | (7U << 24);  // IN17, IN18: 480 cycles
  reg(kAdc1, CR2) = CR2_ADON;
  for (volatile int i = 0; i < 20; i = i + 1) {  // tSTAB
  }

  for (const unsigned channel : {0U, 1U, 8U, 10U, 17U, 18U})
    console_printf("IN%u %lu\n", channel, static_cast<unsigned long>(convert(channel)));

  // Scan IN10, IN0, IN8 with EOC after each conversion.
  reg(kAdc1, CR1) = CR1_SCAN;
  reg(kAdc1, SQR1) = 2U << 20;
  reg(kAdc1, SQR3) = 10U | (0U << 5) | (8U << 10);
  reg(kAdc1, CR2) = CR2_ADON | CR2_EOCS | CR2_SWSTART;
  std::array<std::uint32_t, 3> scan{};
  for (auto& value : scan) {
    while ((reg(kAdc1, SR) & SR_EOC) == 0) {
    }
    value = reg(kAdc1, DR);
  }
  console_printf("scan %lu %lu %lu\n", static_cast<unsigned long>(scan[0]),
                 static_cast<unsigned long>(scan[1]), static_cast<unsigned long>(scan[2]));

  // One conversion of IN1 ending in the interrupt.
  reg(kAdc1, CR1) = CR1_EOCIE;
  reg(kAdc1, SQR1) = 0;
  reg(kAdc1, SQR3) = 1U;
  reg(kNvicIser0, 0) = 1U << kAdcIrq;
  reg(kAdc1, CR2) = CR2_ADON | CR2_SWSTART;
  while (adc_irq_count == 0) {
  }
  console_printf("interrupt %lu, %lu time(s)\n", static_cast<unsigned long>(adc_irq_result),
                 static_cast<unsigned long>(adc_irq_count));
  reg(kAdc1, CR1) = 0;

  // IN0 at 56 + 12 cycles of PCLK2 / 4: 272 core cycles, counted down by
  // SysTick from SWSTART to EOC (the polling adds a few).
  reg(kAdc1, SR) = ~SR_STRT;
  reg(kAdc1, SQR3) = 0;
  systick::reg(systick::kRvr) = 0xFFFFFFU;
  systick::reg(systick::kCvr) = 0;
  systick::reg(systick::kCsr) = 5U;           // enabled, core clock, no interrupt
  while (systick::reg(systick::kCvr) == 0) {  // loaded from RVR at the first count
  }
  const std::uint32_t start = systick::reg(systick::kCvr);
  reg(kAdc1, CR2) = CR2_ADON | CR2_SWSTART;
  while ((reg(kAdc1, SR) & SR_EOC) == 0) {
  }
  const std::uint32_t took = start - systick::reg(systick::kCvr);
  systick::stop();
  console_printf("conversion %s\n", took >= 272U && took < 272U + 40U ? "272 cycles" : "off");
  return 0;
}
