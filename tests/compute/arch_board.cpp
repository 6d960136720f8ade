// What QEMU's netduinoplus2 (an STM32F405 model) does not model and the
// board must, checked on the board alone against the reference manuals:
// - the 64 KiB of CCM data RAM at 0x10000000 (RM0090 2.3.1): read and
//   written like SRAM, at both ends;
// - erased flash reads as 0xFF (RM0090 3.5): the word after the image;
// - the STM32F4 implements the top four bits of each priority byte
//   (PM0214 4.3.7, the Armv7-M IPR and SHPR being 8 bits wide): a write of
//   0xFF reads back 0xF0, and priorities that differ only in the low four
//   bits are equal, so pending together they are taken by number; BASEPRI
//   likewise.
#include <cstdint>

#include "arch.h"
#include "mmio.h"

extern "C" {
extern const std::uint32_t __data_load[];
extern std::uint32_t __data_start[];
extern std::uint32_t __data_end[];
}

namespace {

inline volatile std::uint8_t& reg8(std::uintptr_t address) {
  return *reinterpret_cast<volatile std::uint8_t*>(address);
}

constexpr std::uintptr_t kCcm = 0x10000000U, kCcmSize = 0x10000U;
constexpr std::uintptr_t kIser = 0xE000E100U, kIspr = 0xE000E200U, kIpr = 0xE000E400U;
constexpr std::uintptr_t kShpr3 = 0xE000ED20U;

volatile std::uint32_t order[4];
volatile std::uint32_t taken;

void first_irq() {
  order[taken] = 0;
  taken = taken + 1;
}
void second_irq() {
  order[taken] = 1;
  taken = taken + 1;
}

void ccm() {
  const std::uint32_t words[] = {0x00000000U, 0x4U, kCcmSize / 2, kCcmSize - 4U};
  bool ok = true;
  for (const std::uint32_t at : words) reg(kCcm + at) = 0xC0FFEE00U ^ at;
  for (const std::uint32_t at : words) ok = ok && reg(kCcm + at) == (0xC0FFEE00U ^ at);
  reg8(kCcm + 9) = 0x5AU;  // a byte in the middle of a word
  ok = ok && (reg(kCcm + 8) & 0xFF00U) == 0x5A00U;
  console_printf("CCM RAM reads what was written: %s\n", ok ? "yes" : "no");
}

void erased_flash() {
  // The image ends with .data's load image; the flash after it is erased.
  const auto end = reinterpret_cast<std::uintptr_t>(__data_load) +
                   (reinterpret_cast<std::uintptr_t>(__data_end) -
                    reinterpret_cast<std::uintptr_t>(__data_start));
  const std::uintptr_t after = (end + 0x100U) & ~0xFFU;
  console_printf("erased flash after the image: %08lX %08lX\n",
                 static_cast<unsigned long>(reg(after)),
                 static_cast<unsigned long>(reg(after + 0x1000U)));
}

std::uint32_t basepri_after(std::uint32_t v) {
  std::uint32_t r;
  __asm volatile("msr basepri, %1\nisb\nmrs %0, basepri\nmsr basepri, %2"
                 : "=&r"(r)
                 : "r"(v), "r"(0U)
                 : "memory");
  return r;
}

void priority_bits() {
  reg8(kIpr + 0) = 0xFFU;
  reg8(kIpr + 1) = 0x1FU;
  reg(kShpr3) = 0xFFAB0000U;  // SysTick 0xFF, PendSV 0xAB
  console_printf("priority bytes after 0xFF, 0x1F: %02X %02X; SHPR3 %08lX; BASEPRI %02lX\n",
                 reg8(kIpr + 0), reg8(kIpr + 1), static_cast<unsigned long>(reg(kShpr3)),
                 static_cast<unsigned long>(basepri_after(0x5FU)));
  reg(kShpr3) = 0;
  // IRQ 0 at 0x1F and IRQ 1 at 0x10: the same priority, so by number.
  reg8(kIpr + 0) = 0x1FU;
  reg8(kIpr + 1) = 0x10U;
  taken = 0;
  reg(kIser) = 3U;
  __asm volatile("cpsid i" ::: "memory");
  reg(kIspr) = 3U;
  __asm volatile("dsb\nisb\ncpsie i\nisb" ::: "memory");
  console_printf("IRQ 0 at 0x1F and IRQ 1 at 0x10 taken in the order: %lu %lu\n",
                 static_cast<unsigned long>(order[0]), static_cast<unsigned long>(order[1]));
}

}  // namespace

int main() {
  console_init();
  arch::use_ram_vectors();
  arch::set_vector(16, first_irq);
  arch::set_vector(17, second_irq);
  ccm();
  erased_flash();
  priority_bits();
  return 0;
}
