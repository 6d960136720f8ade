// The independent watchdog restarts the firmware: the first boot starts it
// (LSI 32 kHz, /4, reload 99: 12.5 ms) and hangs; the second finds
// IWDGRSTF in RCC_CSR and ends. Each boot prints its banner with RCC_CSR as
// it found it, then clears the flags (RMVF).
#include <cstdint>

#include "console.h"

namespace {

constexpr std::uintptr_t kRccCsr = 0x40023874U;
constexpr std::uint32_t kCsrRmvf = 1U << 24, kCsrIwdgrstf = 1U << 29;
constexpr std::uintptr_t kIwdg = 0x40003000U;
constexpr std::uintptr_t kIwdgKr = kIwdg + 0x00U, kIwdgPr = kIwdg + 0x04U, kIwdgRlr = kIwdg + 0x08U,
                         kIwdgSr = kIwdg + 0x0CU;

volatile std::uint32_t& reg(std::uintptr_t address) {
  return *reinterpret_cast<volatile std::uint32_t*>(address);
}

}  // namespace

int main() {
  console_init();
  const std::uint32_t csr = reg(kRccCsr);
  reg(kRccCsr) = kCsrRmvf;
  console_printf("iwdg image: boot, RCC_CSR 0x%08lx\n", static_cast<unsigned long>(csr));
  if ((csr & kCsrIwdgrstf) != 0) {
    console_print("the watchdog reset the chip\n");
    return 0;
  }
  reg(kIwdgKr) = 0x5555U;
  reg(kIwdgPr) = 0U;
  reg(kIwdgRlr) = 99U;
  while (reg(kIwdgSr) != 0U) {
  }
  reg(kIwdgKr) = 0xCCCCU;
  console_print("watchdog started\n");
  for (;;) {
  }
}
