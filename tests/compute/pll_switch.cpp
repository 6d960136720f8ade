// The same busy loop from the HSI at 16 MHz, then from the main PLL at
// 168 MHz (HSI / 16 * 336 / 2), the console's baud rate kept at 115200 by a
// new BRR for PCLK2 = 84 MHz. Set-up as RM0090 orders it: the regulator in
// scale 1, the PLL locked, five flash wait states, the APB prescalers (/4,
// /2), then the switch. PLL_NO_WAIT_STATES leaves FLASH_ACR.LATENCY at 0.
#include <cstdint>

#include "console.h"

namespace {

constexpr std::uintptr_t kRcc = 0x40023800U;
constexpr std::uintptr_t kRccCr = kRcc + 0x00U, kRccPllcfgr = kRcc + 0x04U, kRccCfgr = kRcc + 0x08U,
                         kRccApb1enr = kRcc + 0x40U;
constexpr std::uint32_t kCrPllOn = 1U << 24, kCrPllRdy = 1U << 25;
constexpr std::uint32_t kApb1PwrEn = 1U << 28;
constexpr std::uintptr_t kPwrCr = 0x40007000U;
constexpr std::uint32_t kPwrVosScale1 = 3U << 14;
constexpr std::uintptr_t kFlashAcr = 0x40023C00U;
constexpr std::uintptr_t kUsart1Brr = 0x40011008U;

// PLLM 16, PLLN 336, PLLP 2 (00), PLLSRC HSI, PLLQ 7.
constexpr std::uint32_t kPllcfgr = 16U | (336U << 6) | (0U << 16) | (7U << 24);
// SW = PLL, HPRE /1, PPRE1 /4 (101), PPRE2 /2 (100).
constexpr std::uint32_t kCfgrPll = 2U | (5U << 10) | (4U << 13);
constexpr std::uint32_t kSwsPll = 2U << 2;
constexpr std::uint32_t kBrr84MHz = (84000000U + 115200U / 2U) / 115200U;

#ifndef PLL_LOOP_PASSES
#define PLL_LOOP_PASSES 2000000
#endif

volatile std::uint32_t& reg(std::uintptr_t address) {
  return *reinterpret_cast<volatile std::uint32_t*>(address);
}

void busy_loop() {
  std::uint32_t count = PLL_LOOP_PASSES;
  __asm volatile(
      "1: nop\n"
      "subs %0, %0, #1\n"
      "bne 1b\n"
      : "+r"(count)
      :
      : "cc");
}

void switch_to_pll() {
  reg(kRccApb1enr) = reg(kRccApb1enr) | kApb1PwrEn;
  reg(kPwrCr) = reg(kPwrCr) | kPwrVosScale1;
  reg(kRccPllcfgr) = kPllcfgr;
  reg(kRccCr) = reg(kRccCr) | kCrPllOn;
  while ((reg(kRccCr) & kCrPllRdy) == 0) {
  }
#ifndef PLL_NO_WAIT_STATES
  reg(kFlashAcr) = 5U;
#endif
  reg(kRccCfgr) = kCfgrPll;
  while ((reg(kRccCfgr) & (3U << 2)) != kSwsPll) {
  }
}

}  // namespace

int main() {
  console_init();
  console_print("hsi start\n");
  busy_loop();
  console_print("hsi end\n");
  switch_to_pll();
  reg(kUsart1Brr) = kBrr84MHz;
  console_print("pll start\n");
  busy_loop();
  console_print("pll end\n");
  return 0;
}
