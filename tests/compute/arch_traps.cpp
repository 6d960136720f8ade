// Faults of the Armv7-M architecture that code meets by its data, with
// SysTick landing at different instructions (TICK_PERIOD, START_SHIFT):
// - CCR.DIV_0_TRP: SDIV/UDIV by zero is a UsageFault (DIVBYZERO) at the
//   divide; without it the quotient is 0;
// - UNALIGNED: LDRD/STRD, LDM/STM, VLDR/VSTR, VLDM/VSTM and LDREX/STREX off
//   an unaligned address always, also off a base the same block computes
//   from two registers or loads after a store, inside an IT block and not
//   when its condition fails, with what ran before it in the block run
//   once; LDR/STR of halfwords and words (signed too) only with
//   CCR.UNALIGN_TRP;
// - the local exclusive monitor is cleared by exception entry and return:
//   LDREX, an exception, STREX fails (1, memory unchanged);
// - a load or store to unmapped space (0x30000000) is a precise BusFault:
//   PRECISERR and BFARVALID, BFAR the address, the faulting instruction
//   stacked, and what ran before it in its block is not run again;
// - UDF, 16 and 32 bits, is a UsageFault (UNDEFINSTR) at the instruction.
// The fault handlers record CFSR, BFAR and the stacked PC, clear CFSR and
// return past the faulting instruction.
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

constexpr std::uintptr_t kCcr = 0xE000ED14U, kShcsr = 0xE000ED24U, kCfsr = 0xE000ED28U,
                         kBfar = 0xE000ED38U;
constexpr std::uint32_t kUnalignTrp = 1U << 3, kDiv0Trp = 1U << 4;
constexpr std::uint32_t kFaultEnables = 7U << 16;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
constexpr std::uint32_t kUndefInstr = 1U << 16, kUnaligned = 1U << 24, kDivByZero = 1U << 25,
                        kPreciseBus = (1U << 9) | (1U << 15);

alignas(8) std::uint8_t buffer[64];

}  // namespace

extern "C" {
volatile std::uint32_t faults, last_cfsr, last_bfar, last_pc, ticks;
void UsageFault_Handler();
void BusFault_Handler();
void SysTick_Handler();
void fault_body(std::uint32_t* frame);
// Labels on the instructions expected to fault.
extern const std::uint16_t at_udiv[], at_sdiv_inner[], at_ldrd[], at_ldrd_inner[], at_strd[],
    at_ldm[], at_stm[], at_vldr[], at_vstm[], at_ldrex[], at_ldrh[], at_str[], at_ldrsh[],
    at_bus_load[], at_bus_store[], at_ldrd_sum[], at_ldm_loaded[], at_strd_it[], at_vldr_sum[],
    at_vstm_sum[], at_ldrd_loop[], at_ldm_it[], at_ldm_pc[], at_udf[], at_udf_w[];
}

__attribute__((naked)) void UsageFault_Handler() {
  __asm volatile(
      "tst lr, #4\n"
      "ite eq\n"
      "mrseq r0, msp\n"
      "mrsne r0, psp\n"
      "b fault_body\n");
}

__attribute__((naked)) void BusFault_Handler() {
  __asm volatile(
      "tst lr, #4\n"
      "ite eq\n"
      "mrseq r0, msp\n"
      "mrsne r0, psp\n"
      "b fault_body\n");
}

void SysTick_Handler() {
  ticks = ticks + 1U;
}

// Records the fault and returns past the instruction (16 or 32 bits).
void fault_body(std::uint32_t* frame) {
  last_cfsr = reg(kCfsr);
  last_bfar = reg(kBfar);
  last_pc = frame[6];
  const auto first = *reinterpret_cast<const std::uint16_t*>(frame[6]);
  frame[6] += (first >> 11) >= 0x1DU ? 4U : 2U;
  reg(kCfsr) = 0xFFFFFFFFU;
  faults = faults + 1U;
}

namespace {

struct Seen {
  std::uint32_t faults, cfsr, pc;
};
Seen take() {
  const Seen s{faults, last_cfsr, last_pc};
  faults = 0;
  last_cfsr = 0;
  last_pc = 0;
  return s;
}

void print(const char* what, const Seen& s, const std::uint16_t* expected_at,
           std::uint32_t expected_cfsr) {
  console_printf("%s: %lu fault, CFSR 0x%08lX, %s\n", what, static_cast<unsigned long>(s.faults),
                 static_cast<unsigned long>(s.cfsr),
                 s.faults == 0 ? "-"
                 : s.pc == reinterpret_cast<std::uintptr_t>(expected_at) && s.cfsr == expected_cfsr
                     ? "at the instruction"
                     : "elsewhere");
}

__attribute__((noinline)) std::uint32_t udiv(std::uint32_t n, std::uint32_t d) {
  std::uint32_t q = 0xEEEEEEEEU;
  __asm volatile(
      ".global at_udiv\n"
      "at_udiv: udiv %0, %1, %2\n"
      : "+r"(q)
      : "r"(n), "r"(d));
  return q;
}

// The divisor made in the same block as the divide.
__attribute__((noinline)) std::int32_t sdiv_inner(std::int32_t n, std::int32_t d) {
  std::int32_t q = 0x11111111;
  __asm volatile(
      "mov r3, %2\n"
      "adds r3, r3, #0\n"
      ".global at_sdiv_inner\n"
      "at_sdiv_inner: sdiv %0, %1, r3\n"
      : "+r"(q)
      : "r"(n), "r"(d)
      : "r3", "cc");
  return q;
}

void divides() {
  console_printf("udiv 7/0 without the trap: %lu\n", static_cast<unsigned long>(udiv(7, 0)));
  reg(kCcr) = reg(kCcr) | kDiv0Trp;
  // What the destination holds after the fault is not printed: QEMU 7.2
  // stacks a stale value for a register written just before the divide in
  // its block (here the copy of 0xEEEEEEEE into it), where the manual has
  // the instructions before it complete.
  udiv(7, 0);
  print("udiv by 0 with DIV_0_TRP", take(), at_udiv, kDivByZero);
  sdiv_inner(-9, 0);
  print("sdiv by 0, divisor set in its block", take(), at_sdiv_inner, kDivByZero);
  // Many divides, every seventh by zero, while SysTick lands among them.
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < 700; ++i) {
    const std::uint32_t q = udiv(i * 2654435761U, i % 7 == 0 ? 0 : i);
    if (i % 7 != 0) sum += q;
  }
  const Seen s = take();
  console_printf("700 divides, 100 by zero: %lu faults, sum 0x%08lX\n",
                 static_cast<unsigned long>(s.faults), static_cast<unsigned long>(sum));
  reg(kCcr) = reg(kCcr) & ~kDiv0Trp;
}

void undefined() {
  __asm volatile(".global at_udf\nat_udf: udf #7\n" ::: "memory");
  print("UDF #7", take(), at_udf, kUndefInstr);
  __asm volatile(".global at_udf_w\nat_udf_w: udf.w #300\n" ::: "memory");
  print("UDF.W #300", take(), at_udf_w, kUndefInstr);
}

__attribute__((noinline)) void always_aligned() {
  std::uint8_t* odd = buffer + 2;
  std::uint32_t a = 0, b = 0;
  __asm volatile(".global at_ldrd\nat_ldrd: ldrd %0, %1, [%2]\n" : "=&r"(a), "=&r"(b) : "r"(odd));
  print("LDRD at +2", take(), at_ldrd, kUnaligned);
  __asm volatile(
      "add r3, %2, #1\n"
      ".global at_ldrd_inner\n"
      "at_ldrd_inner: ldrd %0, %1, [r3, #8]\n"
      : "=&r"(a), "=&r"(b)
      : "r"(buffer)
      : "r3");
  print("LDRD at +9, base set in its block", take(), at_ldrd_inner, kUnaligned);
  __asm volatile(".global at_strd\nat_strd: strd %0, %1, [%2, #4]\n" ::"r"(a), "r"(b), "r"(odd)
                 : "memory");
  print("STRD at +6", take(), at_strd, kUnaligned);
  __asm volatile(".global at_ldm\nat_ldm: ldm %2, {%0, %1}\n"
                 : "=&r"(a), "=&r"(b)
                 : "r"(buffer + 1));
  print("LDM at +1", take(), at_ldm, kUnaligned);
  __asm volatile(
      "mov r3, %0\n"
      "mov r1, %1\n"
      "mov r2, %2\n"
      ".global at_stm\n"
      "at_stm: stmia r3!, {r1, r2}\n" ::"r"(buffer + 3),
      "r"(a), "r"(b)
      : "r1", "r2", "r3", "memory");
  print("STM at +3", take(), at_stm, kUnaligned);
  float f = 0.0f;
  __asm volatile(".global at_vldr\nat_vldr: vldr %0, [%1]\n" : "=t"(f) : "r"(odd));
  print("VLDR at +2", take(), at_vldr, kUnaligned);
  __asm volatile(".global at_vstm\nat_vstm: vstmia %0, {s0-s1}\n" ::"r"(buffer + 1) : "memory");
  print("VSTM at +1", take(), at_vstm, kUnaligned);
  __asm volatile(".global at_ldrex\nat_ldrex: ldrex %0, [%1]\n" : "=r"(a) : "r"(odd));
  print("LDREX at +2", take(), at_ldrex, kUnaligned);
  // Word-aligned: no fault.
  __asm volatile("ldrd %0, %1, [%2, #4]\n" : "=&r"(a), "=&r"(b) : "r"(buffer));
  __asm volatile("vldr %0, [%1, #4]\n" : "=t"(f) : "r"(buffer));
  print("LDRD and VLDR at +4", take(), nullptr, 0);
}

__attribute__((noinline)) void strd_if(std::uint32_t condition, std::uint32_t two) {
  __asm volatile(
      "add r3, %0, %1\n"
      "cmp %2, #1\n"
      "it eq\n"
      ".global at_strd_it\n"
      "at_strd_it: strdeq %2, %3, [r3, #8]\n" ::"r"(buffer),
      "r"(two), "r"(condition), "r"(two)
      : "r3", "cc", "memory");
}

// The base as the block starts with it, the access inside an IT block.
__attribute__((noinline)) void ldm_if(std::uint32_t condition, const std::uint8_t* base) {
  __asm volatile(
      "cmp %0, #1\n"
      "it eq\n"
      ".global at_ldm_it\n"
      "at_ldm_it: ldmeq %1, {r0, r1}\n" ::"r"(condition),
      "r"(base)
      : "r0", "r1", "cc");
}

// A load of the PC that faults: nothing branches (the handler returns past it).
__attribute__((noinline)) void ldm_pc_if(std::uint32_t condition, const std::uint8_t* base) {
  __asm volatile(
      "cmp %0, #1\n"
      "it eq\n"
      ".global at_ldm_pc\n"
      "at_ldm_pc: ldmeq %1, {r0, pc}\n" ::"r"(condition),
      "r"(base)
      : "r0", "cc", "memory");
}

__attribute__((noinline)) std::uint32_t ldrd_off(std::uint32_t offset) {
  std::uint32_t a = 0, b = 0;
  __asm volatile(
      "add r3, %2, %3\n"
      ".global at_ldrd_loop\n"
      "at_ldrd_loop: ldrd %0, %1, [r3, #8]\n"
      : "=&r"(a), "=&r"(b)
      : "r"(buffer), "r"(offset)
      : "r3");
  return a ^ b;
}

// Bases made inside the block from what its start does not tell: a sum of
// two registers, a word loaded after a store. The count before the access
// must come out once: what ran before it in its block is not run again.
__attribute__((noinline)) void unfollowed_bases(std::uint32_t two, std::uint32_t three) {
  std::uint32_t a = 0, b = 0, before = 0;
  static std::uint8_t* volatile pointer;
  __asm volatile(
      "adds %2, %2, #1\n"
      "add r3, %3, %4\n"
      ".global at_ldrd_sum\n"
      "at_ldrd_sum: ldrd %0, %1, [r3]\n"
      "adds %2, %2, #1\n"
      : "=&r"(a), "=&r"(b), "+r"(before)
      : "r"(buffer), "r"(two)
      : "r3", "cc");
  Seen s = take();
  print("LDRD at +2, base a sum of registers", s, at_ldrd_sum, kUnaligned);
  console_printf("  counted before it %lu\n", static_cast<unsigned long>(before));
  pointer = buffer;
  before = 0;
  __asm volatile(
      "adds %2, %2, #1\n"
      "str %4, [%3]\n"
      "ldr r3, [%3]\n"
      ".global at_ldm_loaded\n"
      "at_ldm_loaded: ldm r3, {%0, %1}\n"
      "adds %2, %2, #1\n"
      : "=&r"(a), "=&r"(b), "+r"(before)
      : "r"(&pointer), "r"(buffer + three)
      : "r3", "cc", "memory");
  s = take();
  print("LDM at +3, base loaded after a store", s, at_ldm_loaded, kUnaligned);
  console_printf("  counted before it %lu\n", static_cast<unsigned long>(before));
  for (std::uint32_t condition = 0; condition < 2; ++condition) {
    strd_if(condition, two);
    s = take();
    console_printf("STRD at +10 in an IT block, condition %s: %lu fault%s\n",
                   condition != 0 ? "true" : "false", static_cast<unsigned long>(s.faults),
                   s.faults != 0 && s.pc == reinterpret_cast<std::uintptr_t>(at_strd_it) &&
                           s.cfsr == kUnaligned
                       ? " at it"
                       : "");
    ldm_pc_if(condition, buffer + 3);
    s = take();
    console_printf(
        "LDM of r0 and PC at +3 in an IT block, condition %s: %lu fault%s\n",
        condition != 0 ? "true" : "false", static_cast<unsigned long>(s.faults),
        s.faults != 0 && s.pc == reinterpret_cast<std::uintptr_t>(at_ldm_pc) && s.cfsr == kUnaligned
            ? " at it"
            : "");
    ldm_if(condition, buffer + 1);
    s = take();
    console_printf(
        "LDM at +1 in an IT block, base from the start, condition %s: %lu fault%s\n",
        condition != 0 ? "true" : "false", static_cast<unsigned long>(s.faults),
        s.faults != 0 && s.pc == reinterpret_cast<std::uintptr_t>(at_ldm_it) && s.cfsr == kUnaligned
            ? " at it"
            : "");
  }
  float f = 0.0f;
  __asm volatile(
      "add r3, %1, %2\n"
      ".global at_vldr_sum\n"
      "at_vldr_sum: vldr %0, [r3, #4]\n"
      : "=t"(f)
      : "r"(buffer), "r"(three)
      : "r3");
  print("VLDR at +7, base a sum of registers", take(), at_vldr_sum, kUnaligned);
  __asm volatile(
      "add r3, %0, %1\n"
      ".global at_vstm_sum\n"
      "at_vstm_sum: vstmia r3, {s0-s1}\n" ::"r"(buffer),
      "r"(two)
      : "r3", "memory");
  print("VSTM at +2, base a sum of registers", take(), at_vstm_sum, kUnaligned);
  // Many LDRDs off a computed base, every seventh unaligned, while SysTick
  // lands among them.
  std::uint32_t sum = 0, right = 0;
  for (std::uint32_t i = 0; i < 700; ++i) {
    const std::uint32_t v = ldrd_off(i % 7 == 0 ? two : 4U * (i % 3));
    if (i % 7 != 0) sum += v;
    if (last_pc == reinterpret_cast<std::uintptr_t>(at_ldrd_loop)) ++right;
    last_pc = 0;
  }
  s = take();
  console_printf("700 LDRDs off a sum, 100 unaligned: %lu faults, %lu at it, sum 0x%08lX\n",
                 static_cast<unsigned long>(s.faults), static_cast<unsigned long>(right),
                 static_cast<unsigned long>(sum));
}

__attribute__((noinline)) void single_accesses(const char* when) {
  std::uint8_t* odd = buffer + 1;
  std::uint32_t v = 0;
  std::int32_t sv = 0;
  __asm volatile(".global at_ldrh\nat_ldrh: ldrh %0, [%1]\n" : "=r"(v) : "r"(odd));
  Seen s = take();
  console_printf(
      "%s: LDRH at +1 %lu fault%s\n", when, static_cast<unsigned long>(s.faults),
      s.faults != 0 && s.pc == reinterpret_cast<std::uintptr_t>(at_ldrh) ? " at it" : "");
  __asm volatile(".global at_str\nat_str: str %0, [%1, #2]\n" ::"r"(v), "r"(odd) : "memory");
  s = take();
  console_printf("%s: STR at +3 %lu fault%s\n", when, static_cast<unsigned long>(s.faults),
                 s.faults != 0 && s.pc == reinterpret_cast<std::uintptr_t>(at_str) ? " at it" : "");
  __asm volatile(".global at_ldrsh\nat_ldrsh: ldrsh.w %0, [%1, #4]\n" : "=r"(sv) : "r"(odd));
  s = take();
  console_printf(
      "%s: LDRSH at +5 %lu fault%s\n", when, static_cast<unsigned long>(s.faults),
      s.faults != 0 && s.pc == reinterpret_cast<std::uintptr_t>(at_ldrsh) ? " at it" : "");
  __asm volatile("ldrb %0, [%1]\n" : "=r"(v) : "r"(odd));
  console_printf("%s: LDRB at +1 %lu faults\n", when, static_cast<unsigned long>(take().faults));
}

volatile std::uint32_t monitor_word = 5;

__attribute__((noinline)) void exclusives() {
  std::uint32_t status = 9, value = 0;
  auto* word = const_cast<std::uint32_t*>(&monitor_word);
  __asm volatile(
      "ldrex %1, [%2]\n"
      "adds %1, %1, #1\n"
      "strex %0, %1, [%2]\n"
      : "=&r"(status), "=&r"(value)
      : "r"(word)
      : "cc", "memory");
  console_printf("LDREX, STREX: status %lu, word %lu\n", static_cast<unsigned long>(status),
                 static_cast<unsigned long>(monitor_word));
  __asm volatile(
      "ldrex %1, [%2]\n"
      "adds %1, %1, #1\n"
      "svc 0\n"
      "strex %0, %1, [%2]\n"
      : "=&r"(status), "=&r"(value)
      : "r"(word)
      : "cc", "memory");
  console_printf("LDREX, SVC, STREX: status %lu, word %lu\n", static_cast<unsigned long>(status),
                 static_cast<unsigned long>(monitor_word));
  // An atomic increment retried until it holds, with SysTick landing
  // between LDREX and STREX now and then.
  std::uint32_t retries = 0;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    do {
      __asm volatile(
          "ldrex %1, [%2]\n"
          "adds %1, %1, #1\n"
          "nop\nnop\nnop\nnop\n"
          "b 1f\n"
          "1: strex %0, %1, [%2]\n"
          : "=&r"(status), "=&r"(value)
          : "r"(word)
          : "cc", "memory");
      retries += status;
    } while (status != 0U);
  }
  console_printf("2000 increments: word %lu, retried %s\n",
                 static_cast<unsigned long>(monitor_word), retries > 0U ? "yes" : "no");
}

__attribute__((noinline)) void bus_faults() {
  std::uint32_t before = 0, v = 0;
  __asm volatile(
      "adds %0, %0, #1\n"
      ".global at_bus_load\n"
      "at_bus_load: ldr %1, [%2]\n"
      "adds %0, %0, #1\n"
      : "+r"(before), "=&r"(v)
      : "r"(0x30000000U)
      : "cc");
  Seen s = take();
  console_printf(
      "load from 0x30000000: %lu fault, CFSR 0x%08lX, BFAR 0x%08lX, %s; around it %lu\n",
      static_cast<unsigned long>(s.faults), static_cast<unsigned long>(s.cfsr),
      static_cast<unsigned long>(last_bfar),
      s.pc == reinterpret_cast<std::uintptr_t>(at_bus_load) ? "at the instruction" : "elsewhere",
      static_cast<unsigned long>(before));
  before = 0;
  __asm volatile(
      "adds %0, %0, #1\n"
      ".global at_bus_store\n"
      "at_bus_store: str %0, [%1, #8]\n"
      "adds %0, %0, #1\n"
      : "+r"(before)
      : "r"(0x30000000U)
      : "cc", "memory");
  s = take();
  console_printf(
      "store to 0x30000008: %lu fault, CFSR 0x%08lX, BFAR 0x%08lX, %s; around it %lu\n",
      static_cast<unsigned long>(s.faults), static_cast<unsigned long>(s.cfsr),
      static_cast<unsigned long>(last_bfar),
      s.pc == reinterpret_cast<std::uintptr_t>(at_bus_store) ? "at the instruction" : "elsewhere",
      static_cast<unsigned long>(before));
}

}  // namespace

extern "C" void SVC_Handler();
extern "C" void SVC_Handler() {}

int main() {
  console_init();
  for (int i = 0; i < START_SHIFT; ++i) __asm volatile("nop");
  reg(kShcsr) = reg(kShcsr) | kFaultEnables;
  for (auto& b : buffer) b = static_cast<std::uint8_t>(&b - buffer);
  systick::start(TICK_PERIOD);
  divides();
  undefined();
  always_aligned();
  unfollowed_bases(2, 3);
  single_accesses("UNALIGN_TRP 0");
  reg(kCcr) = reg(kCcr) | kUnalignTrp;
  single_accesses("UNALIGN_TRP 1");
  reg(kCcr) = reg(kCcr) & ~kUnalignTrp;
  exclusives();
  bus_faults();
  systick::stop();
  console_printf("SysTick taken: %s\n", ticks > 0U ? "yes" : "no");
  return 0;
}
