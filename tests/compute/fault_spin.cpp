// A firmware that ends spinning in a fault handler the board cannot know
// by name: the vector table is copied to SRAM with `spin_on_fault` in the
// HardFault slot and VTOR moved there. A BX to an even address with the
// UsageFault disabled escalates to HardFault (FORCED, CFSR INVSTATE). The
// board alone runs it (QEMU would spin for ever): the run must end with
// status 3 and a summary that names the fault. Built with FAULT_IN_HANDLER,
// the handler first divides by zero with CCR.DIV_0_TRP set: a fault while
// HardFault is active locks the core up, which ends the run the same way.
#include <cstdint>
#include <cstring>

#include "console.h"
#include "mmio.h"

extern "C" {
void spin_on_fault();
void branch_even();
}

namespace {
alignas(512) std::uint32_t sram_vectors[128];
}  // namespace

void spin_on_fault() {
#ifdef FAULT_IN_HANDLER
  constexpr std::uintptr_t kCcr = 0xE000ED14U;
  reg(kCcr) |= 1U << 4;  // DIV_0_TRP, in force after the ISB
  __asm volatile("dsb\nisb\nmovs r1, #0\nsdiv r0, r0, r1" ::: "r0", "r1", "memory");
#endif
  for (;;) {
  }
}

__attribute__((naked)) void branch_even() {
  __asm volatile(
      "adr r0, 1f\n"
      "bx r0\n"
      ".balign 4\n"
      "1: bx lr\n");
}

int main() {
  console_init();
  constexpr std::uintptr_t kVtor = 0xE000ED08U;
  std::memcpy(sram_vectors, reinterpret_cast<const void*>(reg(kVtor)), sizeof sram_vectors);
  sram_vectors[3] = reinterpret_cast<std::uintptr_t>(&spin_on_fault);
  reg(kVtor) = reinterpret_cast<std::uintptr_t>(sram_vectors);
  __asm volatile("dsb\nisb" ::: "memory");
  console_print("branching to an even address\n");
  branch_even();
  console_print("not reached\n");
  return 0;
}
