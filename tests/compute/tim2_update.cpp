// TIM2's update interrupt every millisecond, from the HSI (timer clock
// 16 MHz: PSC 15) and then from the PLL at 168 MHz with APB1 at /4 (PCLK1
// 42 MHz, the timer clock twice it: PSC 83). Each hundred updates print a
// line: the same 100 ms apart on both clocks.
#include <cstdint>

#include "console.h"

namespace {

constexpr std::uintptr_t kRcc = 0x40023800U;
constexpr std::uintptr_t kRccCr = kRcc + 0x00U, kRccPllcfgr = kRcc + 0x04U, kRccCfgr = kRcc + 0x08U,
                         kRccApb1enr = kRcc + 0x40U;
constexpr std::uint32_t kCrPllOn = 1U << 24, kCrPllRdy = 1U << 25;
constexpr std::uint32_t kApb1Tim2En = 1U << 0, kApb1PwrEn = 1U << 28;
constexpr std::uintptr_t kPwrCr = 0x40007000U, kFlashAcr = 0x40023C00U;
constexpr std::uintptr_t kUsart1Brr = 0x40011008U;
constexpr std::uintptr_t kTim2 = 0x40000000U;
constexpr std::uintptr_t kTimCr1 = kTim2 + 0x00U, kTimDier = kTim2 + 0x0CU, kTimSr = kTim2 + 0x10U,
                         kTimEgr = kTim2 + 0x14U, kTimPsc = kTim2 + 0x28U, kTimArr = kTim2 + 0x2CU;
constexpr std::uintptr_t kNvicIser0 = 0xE000E100U;

volatile std::uint32_t& reg(std::uintptr_t address) {
  return *reinterpret_cast<volatile std::uint32_t*>(address);
}

volatile std::uint32_t updates = 0;

void start_tim2(std::uint32_t psc) {
  reg(kTimCr1) = 0;
  reg(kTimPsc) = psc;
  reg(kTimArr) = 999U;
  reg(kTimEgr) = 1U;  // UG: PSC into its shadow
  reg(kTimSr) = 0;
  reg(kTimDier) = 1U;  // UIE
  reg(kTimCr1) = 1U;   // CEN
}

void wait_for(std::uint32_t count) {
  while (updates < count) __asm volatile("wfi");
}

}  // namespace

extern "C" {
void TIM2_IRQHandler();
}

extern "C" void TIM2_IRQHandler() {
  reg(kTimSr) = ~1U;  // UIF, rc_w0
  updates = updates + 1;
}

int main() {
  console_init();
  reg(kRccApb1enr) = reg(kRccApb1enr) | kApb1Tim2En | kApb1PwrEn;
  reg(kNvicIser0) = 1U << 28;
  start_tim2(15U);
  console_print("hsi start\n");
  wait_for(100);
  console_print("hsi 100\n");
  // The PLL at 168 MHz as pll_switch.cpp sets it up; APB1 /4, APB2 /2.
  reg(kPwrCr) = reg(kPwrCr) | (3U << 14);
  reg(kRccPllcfgr) = 16U | (336U << 6) | (7U << 24);
  reg(kRccCr) = reg(kRccCr) | kCrPllOn;
  while ((reg(kRccCr) & kCrPllRdy) == 0) {
  }
  reg(kFlashAcr) = 5U;
  reg(kRccCfgr) = 2U | (5U << 10) | (4U << 13);
  while ((reg(kRccCfgr) & (3U << 2)) != (2U << 2)) {
  }
  reg(kUsart1Brr) = (84000000U + 115200U / 2U) / 115200U;
  updates = 0;
  start_tim2(83U);
  console_print("pll start\n");
  wait_for(100);
  console_print("pll 100\n");
  return 0;
}
