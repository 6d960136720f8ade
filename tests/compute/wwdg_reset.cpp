// The window watchdog: the first boot enables it (PCLK1 16 MHz / 4096 / 8:
// 2.048 ms a count, T from 0x7F) with the early wakeup interrupt, whose
// handler refreshes it three times and then lets it run out; the second
// boot finds WWDGRSTF in RCC_CSR and ends. Each boot prints its banner with
// RCC_CSR as it found it, then clears the flags (RMVF).
#include <cstdint>

#include "console.h"

namespace {

constexpr std::uintptr_t kRccCsr = 0x40023874U, kRccApb1enr = 0x40023840U;
constexpr std::uint32_t kCsrRmvf = 1U << 24, kCsrWwdgrstf = 1U << 30, kApb1WwdgEn = 1U << 11;
constexpr std::uintptr_t kWwdgCr = 0x40002C00U, kWwdgCfr = 0x40002C04U, kWwdgSr = 0x40002C08U;
constexpr std::uintptr_t kNvicIser0 = 0xE000E100U;

volatile std::uint32_t& reg(std::uintptr_t address) {
  return *reinterpret_cast<volatile std::uint32_t*>(address);
}

volatile std::uint32_t early_wakeups = 0;

}  // namespace

extern "C" {
void WWDG_IRQHandler();
}

// At T = 0x40: below the window (0x50), so a refresh is allowed.
extern "C" void WWDG_IRQHandler() {
  reg(kWwdgSr) = 0;  // EWIF
  early_wakeups = early_wakeups + 1;
  if (early_wakeups <= 3) reg(kWwdgCr) = 0xFFU;  // WDGA, T = 0x7F
}

int main() {
  console_init();
  const std::uint32_t csr = reg(kRccCsr);
  reg(kRccCsr) = kCsrRmvf;
  console_printf("wwdg image: boot, RCC_CSR 0x%08lx\n", static_cast<unsigned long>(csr));
  if ((csr & kCsrWwdgrstf) != 0) {
    console_print("the window watchdog reset the chip\n");
    return 0;
  }
  reg(kRccApb1enr) = reg(kRccApb1enr) | kApb1WwdgEn;
  reg(kWwdgCfr) = (1U << 9) | (3U << 7) | 0x50U;  // EWI, WDGTB /8, W = 0x50
  reg(kNvicIser0) = 1U << 0;
  reg(kWwdgCr) = 0xFFU;  // WDGA, T = 0x7F
  console_print("window watchdog started\n");
  std::uint32_t seen = 0;
  for (;;) {
    __asm volatile("wfi");
    if (early_wakeups != seen) {
      seen = early_wakeups;
      console_printf("early wakeup %lu\n", static_cast<unsigned long>(seen));
    }
  }
}
