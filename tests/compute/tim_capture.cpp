// Input capture (RM0090 section 18.3.5 and 18.3.6): the pulses a scenario
// drives on PA0, TIM2_CH1 (AF1), measured as firmware measures a PWM input:
// IC1 takes TI1's rising edges, IC2 the same input's falling edges
// (CC2S = TI1), both through TI1's filter of 8 timer clocks, on a 1 MHz
// count. The capture interrupt of channel 2 takes each pulse; a glitch
// shorter than the filter is never seen. Run with tim_capture.scenario.
#include <cstdint>

#include "console.h"
#include "mmio.h"
#include "systick.h"
#include "tim2_input.h"

namespace {

using namespace tim2_input;
constexpr std::uintptr_t kNvicIser0 = 0xE000E100U;
constexpr std::uint32_t kCc1If = 1U << 1, kCc2If = 1U << 2, kCc1Of = 1U << 9;

}  // namespace

extern "C" {
volatile std::uint32_t pulses, ticks;
volatile std::uint32_t rise[2], width[2];
void TIM2_IRQHandler();
void SysTick_Handler();
}

void TIM2_IRQHandler() {
  const std::uint32_t up = reg(kTim2, CCR1), down = reg(kTim2, CCR2);  // reads clear CC1IF, CC2IF
  if (pulses < 2) {
    rise[pulses] = up;
    width[pulses] = down - up;
  }
  pulses = pulses + 1;
}
void SysTick_Handler() {
  ticks = ticks + 1;
}

int main() {
  console_init();
  set_up();
  // CC1S = TI1, IC1F = 8 samples at CK_INT; CC2S = TI1 (through TI1's filter).
  reg(kTim2, CCMR1) = 1U | (3U << 4) | (2U << 8);
  reg(kTim2, CCER) = (1U << 0) | (1U << 4) | (1U << 5);  // CC1E rising; CC2E, CC2P falling
  reg(kTim2, DIER) = 1U << 2;                            // CC2IE
  reg(kNvicIser0, 0) = 1U << 28;
  systick::start(16000U);
  reg(kTim2, CR1) = 1;
  while (ticks < 40U) {
  }
  systick::stop();
  const std::uint32_t sr = reg(kTim2, SR);
  console_printf("pulses %lu: %lu us and %lu us wide, %lu us apart\n",
                 static_cast<unsigned long>(pulses), static_cast<unsigned long>(width[0]),
                 static_cast<unsigned long>(width[1]),
                 static_cast<unsigned long>(rise[1] - rise[0]));
  console_printf("flags CC1IF %lu CC2IF %lu CC1OF %lu\n",
                 static_cast<unsigned long>((sr & kCc1If) != 0),
                 static_cast<unsigned long>((sr & kCc2If) != 0),
                 static_cast<unsigned long>((sr & kCc1Of) != 0));
  return 0;
}
