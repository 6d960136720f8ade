// A counter in RAM, read and written back every pass: load, add, store,
// count down, branch (five instructions a pass).
#include <cstdint>

#include "console.h"

#ifndef STORE_PASSES
#define STORE_PASSES 100000000
#endif

namespace {
volatile std::uint32_t counter;
}

int main() {
  console_init();
  std::uint32_t passes = STORE_PASSES;
  std::uint32_t scratch;
  __asm volatile(
      "1: ldr %1, [%2]\n"
      "adds %1, %1, #1\n"
      "str %1, [%2]\n"
      "subs %0, %0, #1\n"
      "bne 1b\n"
      : "+r"(passes), "=&r"(scratch)
      : "r"(&counter)
      : "cc", "memory");
  console_printf("counter in RAM after %lu passes: %lu\n", static_cast<unsigned long>(STORE_PASSES),
                 static_cast<unsigned long>(counter));
  return 0;
}
