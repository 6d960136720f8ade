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
#include "tim2_input.h"

namespace {

using namespace tim2_input;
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
  set_up();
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
