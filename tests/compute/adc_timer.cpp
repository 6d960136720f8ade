// A timer-paced ADC scan (RM0090 sections 13 and 18): TIM2's update event
// as TRGO (CR2.MMS = update) every 1 ms is ADC1's external trigger
// (EXTSEL = TIM2_TRGO, rising edge); each trigger converts IN0, IN1 and
// IN8, the ADC interrupt taking each result (EOCS = 1). The image prints
// the SysTick count (1 ms) at the tenth scan's end and its codes.
// Run with adc_scan.scenario's voltages.
#include <cstdint>

#include "console.h"
#include "mmio.h"
#include "systick.h"

namespace {

constexpr std::uintptr_t kRcc = 0x40023800U, kTim2 = 0x40000000U, kAdc1 = 0x40012000U,
                         kNvicIser0 = 0xE000E100U;
constexpr std::uint32_t kAhb1enr = 0x30U, kApb1enr = 0x40U, kApb2enr = 0x44U;
constexpr std::uint32_t CR1 = 0x04, CR2 = 0x08, SMPR2 = 0x10, SQR1 = 0x2C, SQR3 = 0x34, DR = 0x4C;
constexpr std::uint32_t TIM_CR1 = 0x00, TIM_CR2 = 0x04, TIM_PSC = 0x28, TIM_ARR = 0x2C,
                        TIM_EGR = 0x14;
constexpr std::uint32_t CR1_EOCIE = 1U << 5, CR1_SCAN = 1U << 8, CR2_ADON = 1U << 0,
                        CR2_EOCS = 1U << 10, kExtselTim2Trgo = 6U << 24, kExtenRising = 1U << 28;

}  // namespace

extern "C" {
volatile std::uint32_t conversions, ticks;
volatile std::uint32_t last[3];
void ADC_IRQHandler();
void SysTick_Handler();
}

void ADC_IRQHandler() {
  last[conversions % 3] = reg(kAdc1, DR);
  conversions = conversions + 1;
}
void SysTick_Handler() {
  ticks = ticks + 1;
}

int main() {
  console_init();
  reg(kRcc, kAhb1enr) |= 0x3U;     // GPIOA, GPIOB
  reg(kRcc, kApb1enr) |= 1U << 0;  // TIM2
  reg(kRcc, kApb2enr) |= 1U << 8;  // ADC1
  reg(0x40020000U, 0x00) |= 0xFU;  // PA0, PA1 analog
  reg(0x40020400U, 0x00) |= 0x3U;  // PB0 analog

  // 16 MHz / 16 = 1 MHz counts, 1000 a period: an update every millisecond.
  // UG loads PSC; with MMS at reset it is a TRGO, before the ADC listens.
  reg(kTim2, TIM_PSC) = 15;
  reg(kTim2, TIM_ARR) = 999;
  reg(kTim2, TIM_EGR) = 1;
  reg(kTim2, TIM_CR2) = 2U << 4;  // MMS: update

  // 480 + 12 cycles of PCLK2 / 2 a conversion (984 core cycles): the
  // handler takes each result well before the next.
  reg(kAdc1, SMPR2) = 7U | (7U << 3) | (7U << 24);  // IN0, IN1, IN8
  reg(kAdc1, CR1) = CR1_SCAN | CR1_EOCIE;
  reg(kAdc1, SQR1) = 2U << 20;
  reg(kAdc1, SQR3) = 0U | (1U << 5) | (8U << 10);
  reg(kAdc1, CR2) = CR2_ADON | CR2_EOCS | kExtselTim2Trgo | kExtenRising;
  reg(kNvicIser0, 0) = 1U << 18;

  // Ten scans: the updates at 1 .. 10 ms, the last done 3 conversions later.
  systick::start(16000U);
  reg(kTim2, TIM_CR1) = 1;  // CEN
  while (conversions < 30U) {
  }
  reg(kTim2, TIM_CR1) = 0;
  const std::uint32_t at = ticks;
  systick::stop();
  console_printf("%lu scans by tick %lu, last %lu %lu %lu\n",
                 static_cast<unsigned long>(conversions / 3), static_cast<unsigned long>(at),
                 static_cast<unsigned long>(last[0]), static_cast<unsigned long>(last[1]),
                 static_cast<unsigned long>(last[2]));
  return 0;
}
