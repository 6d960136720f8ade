// The bare countdown with SysTick interrupting it at 1 kHz (16000 core
// cycles at 16 MHz). How many ticks land depends on the emulator's notion of
// time, so only whether any did is printed.
#include <cstdint>

#include "console.h"
#include "systick.h"

#ifndef COUNTDOWN_PASSES
#define COUNTDOWN_PASSES 100000000
#endif

namespace {

volatile std::uint32_t ticks;

}  // namespace

extern "C" void SysTick_Handler();
extern "C" void SysTick_Handler() {
  ticks = ticks + 1U;
}

int main() {
  console_init();
  systick::start(16000U);
  std::uint32_t count = COUNTDOWN_PASSES;
  __asm volatile(
      "1: nop\n"
      "subs %0, %0, #1\n"
      "bne 1b\n"
      : "+r"(count)
      :
      : "cc");
  systick::stop();
  console_printf("countdown of %lu passes under SysTick ended at %lu, ticks seen: %s\n",
                 static_cast<unsigned long>(COUNTDOWN_PASSES), static_cast<unsigned long>(count),
                 ticks > 0U ? "yes" : "no");
  return 0;
}
