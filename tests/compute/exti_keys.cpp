// EXTI as firmware uses it (RM0090 sections 9 and 12.2): the board's keys,
// KEY0 on PI8 (line 8, EXTI9_5) on its falling edge and KEY1 on PC13 (line
// 13, EXTI15_10) on both, routed by SYSCFG_EXTICR3/4; PB0 (line 0, EXTI0),
// an output the firmware drives, on its rising edge; a software trigger on
// line 1, masked. Run with exti_keys.scenario, which presses the keys. QEMU
// (no GPIO on its STM32F405) gives the software trigger's line the same.
#include <cstdint>

#include "console.h"
#include "mmio.h"
#include "systick.h"

namespace {

constexpr std::uintptr_t kRcc = 0x40023800U, kGpioB = 0x40020400U, kSyscfg = 0x40013800U,
                         kExti = 0x40013C00U, kNvicIser0 = 0xE000E100U;
constexpr std::uint32_t kAhb1enr = 0x30U, kApb2enr = 0x44U;
constexpr std::uint32_t EXTICR1 = 0x08, EXTICR3 = 0x10, EXTICR4 = 0x14;
constexpr std::uint32_t IMR = 0x00, RTSR = 0x08, FTSR = 0x0C, SWIER = 0x10, PR = 0x14;
constexpr std::uint32_t kPortB = 1, kPortC = 2, kPortI = 8;

}  // namespace

extern "C" {
volatile std::uint32_t line0_count, key0_count, key1_count, ticks;
void EXTI0_IRQHandler();
void EXTI9_5_IRQHandler();
void EXTI15_10_IRQHandler();
void SysTick_Handler();
}

void EXTI0_IRQHandler() {
  reg(kExti, PR) = 1U << 0;
  line0_count = line0_count + 1;
}
void EXTI9_5_IRQHandler() {
  reg(kExti, PR) = 1U << 8;
  key0_count = key0_count + 1;
}
void EXTI15_10_IRQHandler() {
  reg(kExti, PR) = 1U << 13;
  key1_count = key1_count + 1;
}
void SysTick_Handler() {
  ticks = ticks + 1;
}

int main() {
  console_init();
  reg(kRcc, kAhb1enr) |= (1U << 1) | (1U << 2) | (1U << 8);  // GPIOB, GPIOC, GPIOI
  reg(kRcc, kApb2enr) |= 1U << 14;                           // SYSCFG
  reg(kSyscfg, EXTICR1) = kPortB;                            // line 0: PB0
  reg(kSyscfg, EXTICR3) = kPortI;                            // line 8: PI8
  reg(kSyscfg, EXTICR4) = kPortC << 4;                       // line 13: PC13
  reg(kExti, RTSR) = (1U << 0) | (1U << 13);
  reg(kExti, FTSR) = (1U << 8) | (1U << 13);
  reg(kExti, IMR) = (1U << 0) | (1U << 8) | (1U << 13);
  reg(kNvicIser0, 0) = 1U << 6 | 1U << 23;
  reg(kNvicIser0, 4) = 1U << (40 - 32);

  // PB0 as an output, driven high: a rising edge on line 0.
  reg(kGpioB, 0x00) = (reg(kGpioB, 0x00) & ~3U) | 1U;
  reg(kGpioB, 0x18) = 1U << 0;  // BSRR: set
  for (volatile int i = 0; i < 10; i = i + 1) {
  }
  reg(kGpioB, 0x18) = 1U << 16;  // reset: a falling edge, not selected
  for (volatile int i = 0; i < 10; i = i + 1) {
  }
  console_printf("line 0: %lu interrupt(s)\n", static_cast<unsigned long>(line0_count));

  // The software trigger on a masked line: nothing pending, SWIER kept.
  reg(kExti, SWIER) = 1U << 1;
  console_printf("line 1 pending %lu, SWIER %lu\n",
                 static_cast<unsigned long>((reg(kExti, PR) >> 1) & 1U),
                 static_cast<unsigned long>(reg(kExti, SWIER)));
  reg(kExti, SWIER) = 0;

  // The keys, for a second of SysTick at 1 kHz.
  systick::start(16000U);
  while (ticks < 1000U) {
  }
  systick::stop();
  console_printf("KEY0: %lu interrupt(s), KEY1: %lu interrupt(s)\n",
                 static_cast<unsigned long>(key0_count), static_cast<unsigned long>(key1_count));
  return 0;
}
