// PWM input (RM0090 section 18.3.6): TIM2 measures the pulses on PA0
// (TIM2_CH1, AF1) as firmware reads a PWM signal: IC1 and IC2 both from TI1
// (rising and falling edges), the slave mode controller in reset mode on
// TI1FP1, so that each rising edge restarts the counter after capturing
// the period into CCR1, and the falling edge captures the high time into
// CCR2; 1 MHz counts, TI1's filter of 8 timer clocks. The image prints the
// last period and high time, and the trigger and update flags. Run with
// tim_capture.scenario.
#include <cstdint>

#include "console.h"
#include "mmio.h"
#include "systick.h"

namespace {

constexpr std::uintptr_t kRcc = 0x40023800U, kGpioA = 0x40020000U, kTim2 = 0x40000000U;
constexpr std::uint32_t kAhb1enr = 0x30U, kApb1enr = 0x40U;
constexpr std::uint32_t MODER = 0x00, AFRL = 0x20;
constexpr std::uint32_t CR1 = 0x00, SMCR = 0x08, SR = 0x10, EGR = 0x14, CCMR1 = 0x18, CCER = 0x20,
                        PSC = 0x28, CCR1 = 0x34, CCR2 = 0x38;
constexpr std::uint32_t kUif = 1U << 0, kTif = 1U << 6;

}  // namespace

extern "C" {
volatile std::uint32_t ticks;
void SysTick_Handler();
}

void SysTick_Handler() {
  ticks = ticks + 1;
}

int main() {
  console_init();
  reg(kRcc, kAhb1enr) |= 1U << 0;                                 // GPIOA
  reg(kRcc, kApb1enr) |= 1U << 0;                                 // TIM2
  reg(kGpioA, AFRL) = (reg(kGpioA, AFRL) & ~0xFU) | 1U;           // PA0: AF1
  reg(kGpioA, MODER) = (reg(kGpioA, MODER) & ~0x3U) | (2U << 0);  // alternate function

  reg(kTim2, PSC) = 15;  // 1 MHz counts
  reg(kTim2, EGR) = 1;
  reg(kTim2, SR) = 0;
  reg(kTim2, CCMR1) = 1U | (3U << 4) | (2U << 8);        // CC1S = TI1 (filtered), CC2S = TI1
  reg(kTim2, CCER) = (1U << 0) | (1U << 4) | (1U << 5);  // CC1E rising; CC2E, CC2P falling
  reg(kTim2, SMCR) = (5U << 4) | 4U;                     // TS = TI1FP1, SMS = reset
  systick::start(16000U);
  reg(kTim2, CR1) = 1;
  while (ticks < 40U) {
  }
  systick::stop();
  const std::uint32_t sr = reg(kTim2, SR);
  console_printf(
      "PWM input: period %lu us, high %lu us; TIF %lu UIF %lu\n",
      static_cast<unsigned long>(reg(kTim2, CCR1)), static_cast<unsigned long>(reg(kTim2, CCR2)),
      static_cast<unsigned long>((sr & kTif) != 0), static_cast<unsigned long>((sr & kUif) != 0));
  return 0;
}
