// Input capture by DMA (RM0090 sections 18.3.5 and 10.3): TIM2 channel 1
// captures both edges of PA0 (TIM2_CH1, AF1) through TI1's filter of 8
// timer clocks on a 1 MHz count, and each capture's DMA request (CC1DE,
// DMA1 stream 5 channel 3) moves CCR1 into a buffer, which reading CCR1
// clears CC1IF for the next. The image prints the times between the four
// edges the transfer takes. Run with tim_capture.scenario.
#include <cstdint>

#include "console.h"
#include "mmio.h"
#include "systick.h"
#include "tim2_input.h"

namespace {

using namespace tim2_input;
constexpr std::uintptr_t kDma1 = 0x40026000U;
constexpr std::uint32_t HISR = 0x04, S5CR = 0x10 + 0x18 * 5, S5NDTR = S5CR + 0x4,
                        S5PAR = S5CR + 0x8, S5M0AR = S5CR + 0xC;
constexpr std::uint32_t kTcif5 = 1U << 11, kCc1Of = 1U << 9;
// CHSEL 3, MSIZE and PSIZE 32 bits, MINC, peripheral to memory, EN.
constexpr std::uint32_t kStream = (3U << 25) | (2U << 13) | (2U << 11) | (1U << 10) | 1U;

}  // namespace

extern "C" {
volatile std::uint32_t ticks;
volatile std::uint32_t edges[4];
void SysTick_Handler();
}

void SysTick_Handler() {
  ticks = ticks + 1;
}

int main() {
  console_init();
  set_up(1U << 21);  // and DMA1
  reg(kDma1, S5PAR) = static_cast<std::uint32_t>(kTim2 + CCR1);
  reg(kDma1, S5M0AR) = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(edges));
  reg(kDma1, S5NDTR) = 4;
  reg(kDma1, S5CR) = kStream;
  reg(kTim2, CCMR1) = 1U | (3U << 4);                    // CC1S = TI1, IC1F = 8 samples
  reg(kTim2, CCER) = (1U << 0) | (1U << 1) | (1U << 3);  // CC1E, both edges
  reg(kTim2, DIER) = 1U << 9;                            // CC1DE
  systick::start(16000U);
  reg(kTim2, CR1) = 1;
  while (ticks < 40U) {
  }
  systick::stop();
  console_printf("edges by DMA %lu us, %lu us and %lu us apart; NDTR %lu, TCIF5 %lu, CC1OF %lu\n",
                 static_cast<unsigned long>(edges[1] - edges[0]),
                 static_cast<unsigned long>(edges[2] - edges[1]),
                 static_cast<unsigned long>(edges[3] - edges[2]),
                 static_cast<unsigned long>(reg(kDma1, S5NDTR)),
                 static_cast<unsigned long>((reg(kDma1, HISR) & kTcif5) != 0),
                 static_cast<unsigned long>((reg(kTim2, SR) & kCc1Of) != 0));
  return 0;
}
