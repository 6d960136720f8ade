// ADC1 triggered by TIM2's channel 2 (RM0090 sections 13.6 and 18.3.9):
// EXTSEL = TIM2_CC2 on its rising edge, OC2REF in PWM mode 2, active from
// the compare (CCR2 = 250) to the period's end, so that each conversion of
// IN0 starts 250 counts into a 1 ms period. The ADC interrupt takes each
// result with the counter then; the image prints them after ten periods.
// Run with adc_scan.scenario's voltages.
#include <cstdint>

#include "console.h"
#include "mmio.h"

namespace {

constexpr std::uintptr_t kRcc = 0x40023800U, kGpioA = 0x40020000U, kTim2 = 0x40000000U,
                         kAdc1 = 0x40012000U, kNvicIser0 = 0xE000E100U;
constexpr std::uint32_t kAhb1enr = 0x30U, kApb1enr = 0x40U, kApb2enr = 0x44U;
constexpr std::uint32_t CR1 = 0x04, CR2 = 0x08, DR = 0x4C;
constexpr std::uint32_t TIM_CR1 = 0x00, TIM_EGR = 0x14, TIM_CCMR1 = 0x18, TIM_CNT = 0x24,
                        TIM_PSC = 0x28, TIM_ARR = 0x2C, TIM_CCR2 = 0x38;
constexpr std::uint32_t CR1_EOCIE = 1U << 5, CR2_ADON = 1U << 0, kExtselTim2Cc2 = 3U << 24,
                        kExtenRising = 1U << 28;

}  // namespace

extern "C" {
volatile std::uint32_t conversions, first_count, last_count, last_code;
void ADC_IRQHandler();
}

void ADC_IRQHandler() {
  const std::uint32_t count = reg(kTim2, TIM_CNT);
  last_code = reg(kAdc1, DR);
  if (conversions == 0U) first_count = count;
  last_count = count;
  conversions = conversions + 1;
}

int main() {
  console_init();
  reg(kRcc, kAhb1enr) |= 1U << 0;  // GPIOA
  reg(kRcc, kApb1enr) |= 1U << 0;  // TIM2
  reg(kRcc, kApb2enr) |= 1U << 8;  // ADC1
  reg(kGpioA, 0x00) |= 0x3U;       // PA0 analog

  reg(kTim2, TIM_PSC) = 15;  // 1 MHz counts, 1 ms periods
  reg(kTim2, TIM_ARR) = 999;
  reg(kTim2, TIM_CCR2) = 250;
  reg(kTim2, TIM_CCMR1) = 7U << 12;  // OC2M PWM 2: OC2REF rises at CNT = CCR2
  reg(kTim2, TIM_EGR) = 1;

  reg(kAdc1, CR1) = CR1_EOCIE;  // IN0 alone, 3 + 12 ADC clocks
  reg(kAdc1, CR2) = CR2_ADON | kExtselTim2Cc2 | kExtenRising;
  reg(kNvicIser0, 0) = 1U << 18;
  reg(kTim2, TIM_CR1) = 1;
  while (conversions < 10U) {
  }
  reg(kTim2, TIM_CR1) = 0;
  console_printf("%lu conversions of %lu, counter at the first %lu, at the last %lu\n",
                 static_cast<unsigned long>(conversions), static_cast<unsigned long>(last_code),
                 static_cast<unsigned long>(first_count), static_cast<unsigned long>(last_count));
  return 0;
}
