// A bare busy-wait countdown, `nop; subs; bne`, three instructions a pass.
#include <cstdint>

#include "console.h"

#ifndef COUNTDOWN_PASSES
#define COUNTDOWN_PASSES 100000000
#endif

int main() {
  console_init();
  std::uint32_t count = COUNTDOWN_PASSES;
  __asm volatile(
      "1: nop\n"
      "subs %0, %0, #1\n"
      "bne 1b\n"
      : "+r"(count)
      :
      : "cc");
  console_printf("countdown of %lu passes ended at %lu\n",
                 static_cast<unsigned long>(COUNTDOWN_PASSES), static_cast<unsigned long>(count));
  return 0;
}
