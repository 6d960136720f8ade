// Calibration-free busy waits that count loop passes.
//
// On the Cortex-M4 one pass is `nop; subs; bne`: 1 + 1 + (1 + P) cycles with
// P >= 1 for the pipeline refill of the taken branch, so at least 4 cycles,
// whatever the optimiser does around it. At 16 MHz, 5000 passes last at
// least 1.25 ms and 10 passes at least 2.5 us.
// On the host the loop only has to exist: the compiler barrier keeps it.
#pragma once

#include <cstdint>

namespace {  // internal linkage: every object module keeps its own copy

[[gnu::always_inline]] inline void busy_wait_passes(std::uint32_t passes) {
  if (passes == 0U) {
    return;
  }
#if defined(__arm__)
  __asm volatile(
      "1: nop\n"
      "   subs %0, %0, #1\n"
      "   bne 1b\n"
      : "+l"(passes)
      :
      : "cc", "memory");
#else
  do {
    __asm volatile("" : "+r"(passes) : : "memory");
    --passes;
  } while (passes != 0U);
#endif
}

// `units` times over, a countdown of `passes_per_unit` passes.
[[gnu::always_inline]] inline void busy_wait_units(std::uint32_t units,
                                                   std::uint32_t passes_per_unit) {
  for (std::uint32_t i = 0U; i < units; ++i) {
    busy_wait_passes(passes_per_unit);
  }
}

}  // namespace
