// The bare countdown with SysTick interrupting it at 1 kHz (16000 core
// cycles at 16 MHz). How many ticks land depends on the emulator's notion of
// time, so only whether any did is printed.
#include <cstdint>

#include "console.h"

#ifndef COUNTDOWN_PASSES
#define COUNTDOWN_PASSES 100000000
#endif

namespace {

constexpr std::uintptr_t kSystCsr = 0xE000E010U;
constexpr std::uintptr_t kSystRvr = 0xE000E014U;
constexpr std::uintptr_t kSystCvr = 0xE000E018U;
constexpr std::uint32_t kEnableTickCoreClock = 7U;  // ENABLE, TICKINT, CLKSOURCE
constexpr std::uint32_t kReload = 16000U - 1U;

volatile std::uint32_t ticks;

volatile std::uint32_t& reg(std::uintptr_t address) {
  return *reinterpret_cast<volatile std::uint32_t*>(address);
}

}  // namespace

extern "C" void SysTick_Handler();
extern "C" void SysTick_Handler() {
  ticks = ticks + 1U;
}

int main() {
  console_init();
  reg(kSystRvr) = kReload;
  reg(kSystCvr) = 0U;
  reg(kSystCsr) = kEnableTickCoreClock;
  std::uint32_t count = COUNTDOWN_PASSES;
  __asm volatile(
      "1: nop\n"
      "subs %0, %0, #1\n"
      "bne 1b\n"
      : "+r"(count)
      :
      : "cc");
  reg(kSystCsr) = 0U;
  console_printf("countdown of %lu passes under SysTick ended at %lu, ticks seen: %s\n",
                 static_cast<unsigned long>(COUNTDOWN_PASSES), static_cast<unsigned long>(count),
                 ticks > 0U ? "yes" : "no");
  return 0;
}
