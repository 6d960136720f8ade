// ADC1 and the ADC common registers as their registers show them, where
// QEMU's netduinoplus2 follows the reference manual too: the reset values,
// the fields each control register keeps, the 12 bits of JOFRx, SR's flags
// not set by a write, SWSTART cleared once the conversion starts and not
// kept while the ADC is off. QEMU keeps
// every bit written to the other registers (reserved ones, JDRx, JSQR's and
// EXTEN's too) and never sets SR's flags: what the board keeps of a write of
// all ones and how it sets and clears the flags are the table tests'.
#include <cstdint>

#include "console.h"
#include "mmio.h"

namespace {

constexpr std::uintptr_t kRcc = 0x40023800U, kAdc1 = 0x40012000U, kCommon = 0x40012300U;
constexpr std::uint32_t kApb2enr = 0x44U, kAdc1en = 1U << 8;
constexpr std::uint32_t SR = 0x00U, CR2 = 0x08U;
constexpr std::uint32_t kAdon = 1U << 0, kSwstart = 1U << 30;

struct Register {
  const char* name;
  std::uintptr_t base;
  std::uint32_t offset;
  std::uint32_t fields;  // the bits the manual makes writable, less those that act
};

// CR1 without JAUTO, DISCEN, JDISCEN, JAWDEN (the injected group and the
// discontinuous mode); CR2's EXTSEL, ALIGN, EOCS, DDS; CCR without the
// multi-ADC modes.
constexpr Register kKept[] = {
    {"CR1", kAdc1, 0x04U, 0x0780E3FFU},   {"CR2", kAdc1, 0x08U, 0x0F000E00U},
    {"SMPR1", kAdc1, 0x0CU, 0x07FFFFFFU}, {"SMPR2", kAdc1, 0x10U, 0x3FFFFFFFU},
    {"HTR", kAdc1, 0x24U, 0x00000FFFU},   {"LTR", kAdc1, 0x28U, 0x00000FFFU},
    {"SQR1", kAdc1, 0x2CU, 0x00FFFFFFU},  {"SQR2", kAdc1, 0x30U, 0x3FFFFFFFU},
    {"SQR3", kAdc1, 0x34U, 0x3FFFFFFFU},  {"CCR", kCommon, 0x04U, 0x00C30F00U},
};
constexpr std::uint32_t kJofr[] = {0x14U, 0x18U, 0x1CU, 0x20U};

unsigned long r(std::uintptr_t base, std::uint32_t offset) {
  return static_cast<unsigned long>(reg(base, offset));
}

}  // namespace

int main() {
  console_init();
  reg(kRcc, kApb2enr) = reg(kRcc, kApb2enr) | kAdc1en;

  console_print("reset:");
  for (std::uint32_t offset = 0; offset <= 0x4CU; offset += 4)
    console_printf(" %lx", r(kAdc1, offset));
  console_printf(", common %lx %lx %lx\n", r(kCommon, 0), r(kCommon, 4), r(kCommon, 8));

  for (const Register& x : kKept) {
    reg(x.base, x.offset) = x.fields;
    const unsigned long all = r(x.base, x.offset);
    reg(x.base, x.offset) = x.fields & 0x5A5A5A5AU;
    console_printf("%s kept: %lx %lx\n", x.name, all, r(x.base, x.offset));
    reg(x.base, x.offset) = 0;
  }
  for (const std::uint32_t offset : kJofr) {
    reg(kAdc1, offset) = 0xFFFFFFFFU;
    const unsigned long all = r(kAdc1, offset);
    reg(kAdc1, offset) = 0x5A5A5A5AU;
    console_printf("JOFR at %lx kept: %lx %lx\n", static_cast<unsigned long>(offset), all,
                   r(kAdc1, offset));
  }

  reg(kAdc1, SR) = 0xFFFFFFFFU;
  console_printf("SR after a write of ones: %lx\n", r(kAdc1, SR));
  reg(kAdc1, CR2) = kSwstart;
  console_printf("CR2 after SWSTART while off: %lx\n", r(kAdc1, CR2));
  reg(kAdc1, CR2) = kAdon;
  reg(kAdc1, CR2) = kAdon | kSwstart;
  console_printf("CR2 after SWSTART: %lx\n", r(kAdc1, CR2));
  reg(kAdc1, CR2) = 0;
  return 0;
}
