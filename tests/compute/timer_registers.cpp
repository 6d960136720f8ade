// TIM2 (32 bits) and TIM3 (16 bits) as their registers show them, where
// QEMU's netduinoplus2 follows the reference manual too: what CR1, DIER,
// PSC, ARR and CCR1 keep, SR cleared by writing 0, the reset values of the
// registers that do not count. QEMU's timer counts while CEN is clear,
// resets ARR to 0 and sets no UIF on UG: those are the table tests' (the
// board's CNT, ARR and UG follow the manual).
#include <cstdint>

#include "console.h"

namespace {

constexpr std::uintptr_t kRccApb1enr = 0x40023840U;
constexpr std::uintptr_t CR1 = 0x00U, DIER = 0x0CU, SR = 0x10U, EGR = 0x14U, PSC = 0x28U,
                         ARR = 0x2CU, CCR1 = 0x34U;

volatile std::uint32_t& reg(std::uintptr_t address) {
  return *reinterpret_cast<volatile std::uint32_t*>(address);
}

unsigned long r(std::uintptr_t base, std::uintptr_t offset) {
  return static_cast<unsigned long>(reg(base + offset));
}

void show(const char* name, std::uintptr_t base) {
  console_printf("%s reset: CR1 %lx DIER %lx SR %lx PSC %lx CCR1 %lx\n", name, r(base, CR1),
                 r(base, DIER), r(base, SR), r(base, PSC), r(base, CCR1));
  reg(base + PSC) = 7U;
  reg(base + ARR) = 1234U;
  reg(base + CCR1) = 99U;
  reg(base + DIER) = 1U;
  console_printf("%s kept: PSC %lx ARR %lx CCR1 %lx DIER %lx\n", name, r(base, PSC),
                 r(base, ARR), r(base, CCR1), r(base, DIER));
  reg(base + CR1) = 0x8CU;  // ARPE, OPM, URS; CEN clear
  console_printf("%s CR1 kept: %lx\n", name, r(base, CR1));
  reg(base + CR1) = 0U;
  reg(base + EGR) = 1U;  // UG
  reg(base + SR) = 0U;
  console_printf("%s after SR = 0: SR %lx\n", name, r(base, SR));
  reg(base + DIER) = 0U;
}

}  // namespace

int main() {
  console_init();
  reg(kRccApb1enr) = reg(kRccApb1enr) | 3U;  // TIM2EN, TIM3EN
  show("TIM2", 0x40000000U);
  show("TIM3", 0x40000400U);
  return 0;
}
