// System corners of the Armv7-M architecture, with SysTick landing at
// different instructions (TICK_PERIOD, START_SHIFT):
// - SP is word-aligned: bits 1:0 read as zero after a write by MOV, ADD and
//   SUB (immediate and register), a load, MSR MSP and MSR PSP, and an
//   exception return pops its frame from the word-aligned SP when the
//   handler wrote MSP with bit 1 set;
// - the MPU's registers: TYPE (eight data regions), CTRL's writable bits,
//   RNR, RBAR and RASR of each region with the bits they keep, RBAR's VALID
//   selecting the region (and writing RNR), the RBAR/RASR aliases. The MPU
//   stays disabled.
#include <cstdint>

#include "console.h"
#include "mmio.h"
#include "systick.h"

#ifndef TICK_PERIOD
#define TICK_PERIOD 997
#endif
#ifndef START_SHIFT
#define START_SHIFT 0
#endif

namespace {

constexpr std::uintptr_t kMpuType = 0xE000ED90U, kMpuCtrl = 0xE000ED94U, kMpuRnr = 0xE000ED98U,
                         kMpuRbar = 0xE000ED9CU, kMpuRasr = 0xE000EDA0U;
// RBAR_An and RASR_An: 8 * n bytes on.
constexpr std::uintptr_t alias(std::uintptr_t r, unsigned n) {
  return r + 8U * n;
}
constexpr std::uint32_t kRbarValid = 1U << 4;

}  // namespace

extern "C" {
volatile std::uint32_t ticks, spare_word;
void SysTick_Handler();
void SVC_Handler();
}

void SysTick_Handler() {
  ticks = ticks + 1U;
}

// Moves MSP, the stack it runs on, up by 2: the return must pop the frame
// from the word-aligned value.
__attribute__((naked)) void SVC_Handler() {
  __asm volatile(
      "mrs r0, msp\n"
      "adds r0, r0, #2\n"
      "msr msp, r0\n"
      "bx lr\n");
}

namespace {

// SP's bits 1:0 after each kind of write, ORed over the passes; each write
// moves SP down to a value with bits 1:0 set, and SP is put back after it.
struct SpBits {
  std::uint32_t mov, add_imm, add_reg, sub_reg, load, msr_msp, msr_psp;
};

__attribute__((noinline)) SpBits sp_bits() {
  SpBits b{};
  std::uint32_t v = 0;
  __asm volatile(
      "mov r2, sp\n"
      "sub r0, r2, #13\n"
      "mov sp, r0\n"
      "mov %0, sp\n"
      "mov sp, r2\n"
      : "=&r"(v)
      :
      : "r0", "r2", "memory");
  b.mov = v & 3U;
  __asm volatile(
      "mov r2, sp\n"
      "sub sp, sp, #16\n"
      "add.w sp, sp, #3\n"
      "mov %0, sp\n"
      "mov sp, r2\n"
      : "=&r"(v)
      :
      : "r2", "memory");
  b.add_imm = v & 3U;
  __asm volatile(
      "mov r2, sp\n"
      "mvn r1, #13\n"  // -14
      "add sp, r1\n"
      "mov %0, sp\n"
      "mov sp, r2\n"
      : "=&r"(v)
      :
      : "r1", "r2", "memory");
  b.add_reg = v & 3U;
  __asm volatile(
      "mov r2, sp\n"
      "movs r1, #15\n"
      "sub.w sp, sp, r1\n"
      "mov %0, sp\n"
      "mov sp, r2\n"
      : "=&r"(v)
      :
      : "r1", "r2", "memory");
  b.sub_reg = v & 3U;
  __asm volatile(
      "mov r2, sp\n"
      "sub r0, r2, #21\n"
      "str r0, [%1]\n"
      "ldr.w sp, [%1]\n"
      "mov %0, sp\n"
      "mov sp, r2\n"
      : "=&r"(v)
      : "r"(&spare_word)
      : "r0", "r2", "memory");
  b.load = v & 3U;
  __asm volatile(
      "mrs r2, msp\n"
      "sub r0, r2, #9\n"
      "msr msp, r0\n"
      "mrs %0, msp\n"
      "msr msp, r2\n"
      : "=&r"(v)
      :
      : "r0", "r2", "memory");
  b.msr_msp = v & 3U;
  __asm volatile(
      "mrs r2, psp\n"
      "ldr r0, =0x20001003\n"
      "msr psp, r0\n"
      "mrs %0, psp\n"
      "msr psp, r2\n"
      : "=&r"(v)
      :
      : "r0", "r2", "memory");
  b.msr_psp = v & 3U;
  return b;
}

void stack_pointer() {
  SpBits all{};
  for (int pass = 0; pass < 300; ++pass) {
    const SpBits b = sp_bits();
    all.mov |= b.mov, all.add_imm |= b.add_imm, all.add_reg |= b.add_reg;
    all.sub_reg |= b.sub_reg, all.load |= b.load, all.msr_msp |= b.msr_msp;
    all.msr_psp |= b.msr_psp;
  }
  console_printf("SP bits 1:0 after MOV %lu, ADD imm %lu, ADD reg %lu, SUB reg %lu, LDR %lu\n",
                 static_cast<unsigned long>(all.mov), static_cast<unsigned long>(all.add_imm),
                 static_cast<unsigned long>(all.add_reg), static_cast<unsigned long>(all.sub_reg),
                 static_cast<unsigned long>(all.load));
  console_printf("MSP bits 1:0 after MSR %lu, PSP %lu\n", static_cast<unsigned long>(all.msr_msp),
                 static_cast<unsigned long>(all.msr_psp));
  std::uint32_t before = 0, after = 0, r4 = 0;
  __asm volatile(
      "mov %0, sp\n"
      "ldr r4, =0x600DF00D\n"
      "svc 0\n"
      "mov %1, sp\n"
      "mov %2, r4\n"
      : "=&r"(before), "=&r"(after), "=&r"(r4)
      :
      : "r4", "memory");
  console_printf("return after the handler moved MSP by 2: SP %s, r4 %08lX\n",
                 before == after ? "as before" : "moved", static_cast<unsigned long>(r4));
}

void print_row(const char* label, const std::uint32_t* v, unsigned n) {
  console_print(label);
  for (unsigned i = 0; i < n; ++i) console_printf(" %08lX", static_cast<unsigned long>(v[i]));
  console_print("\n");
}

void mpu_registers() {
  console_printf("MPU TYPE %08lX CTRL %08lX RNR %08lX\n", static_cast<unsigned long>(reg(kMpuType)),
                 static_cast<unsigned long>(reg(kMpuCtrl)),
                 static_cast<unsigned long>(reg(kMpuRnr)));
  reg(kMpuCtrl) = 0xFFFFFFFCU;  // PRIVDEFENA and reserved bits; the MPU stays off
  console_printf("CTRL after 0xFFFFFFFC: %08lX\n", static_cast<unsigned long>(reg(kMpuCtrl)));
  reg(kMpuCtrl) = 0;
  constexpr unsigned kRegions = 8;
  std::uint32_t rbar[kRegions], rasr[kRegions];
  for (unsigned r = 0; r < kRegions; ++r) {
    reg(kMpuRnr) = r;
    reg(kMpuRbar) = 0x20000000U + 0x1000U * r + 0x0FU;  // VALID clear: REGION ignored
    reg(kMpuRasr) = 0xFFFF0000U | (0x1111U * r) | 0x3EU;
  }
  for (unsigned r = 0; r < kRegions; ++r) {
    reg(kMpuRnr) = kRegions - 1U - r;
    rbar[kRegions - 1U - r] = reg(kMpuRbar);
    rasr[kRegions - 1U - r] = reg(kMpuRasr);
  }
  print_row("RBAR", rbar, kRegions);
  print_row("RASR", rasr, kRegions);
  reg(kMpuRbar) = 0x08004000U | kRbarValid | 6U;
  console_printf("RBAR with VALID, region 6: RNR %lu, RBAR %08lX\n",
                 static_cast<unsigned long>(reg(kMpuRnr)),
                 static_cast<unsigned long>(reg(kMpuRbar)));
  reg(alias(kMpuRbar, 1)) = 0x10000000U | kRbarValid | 3U;
  reg(alias(kMpuRasr, 2)) = 0x0306002BU;
  console_printf("aliases: RNR %lu, RBAR %08lX RBAR_A3 %08lX, RASR %08lX RASR_A1 %08lX\n",
                 static_cast<unsigned long>(reg(kMpuRnr)),
                 static_cast<unsigned long>(reg(kMpuRbar)),
                 static_cast<unsigned long>(reg(alias(kMpuRbar, 3))),
                 static_cast<unsigned long>(reg(kMpuRasr)),
                 static_cast<unsigned long>(reg(alias(kMpuRasr, 1))));
  reg(kMpuRnr) = 6;
  console_printf("region 6 again: RBAR %08lX RASR %08lX\n",
                 static_cast<unsigned long>(reg(kMpuRbar)),
                 static_cast<unsigned long>(reg(kMpuRasr)));
}

}  // namespace

int main() {
  console_init();
  for (int i = 0; i < START_SHIFT; ++i) __asm volatile("nop");
  systick::start(TICK_PERIOD);
  stack_pointer();
  mpu_registers();
  systick::stop();
  console_printf("SysTick taken: %s\n", ticks > 0U ? "yes" : "no");
  return 0;
}
