// Exception corners of the Armv7-M architecture, with SysTick landing at
// different instructions (TICK_PERIOD, START_SHIFT):
// - thread mode on the process stack (CONTROL.SPSEL = 1): the frame goes on
//   PSP, the handler runs on MSP with EXC_RETURN 0xFFFFFFFD (0xFFFFFFED
//   with a floating-point frame), MSP and PSP read right inside it, and
//   the thread gets its stack back on return;
// - ICSR.RETTOBASE: 1 in a handler with nothing else active, 0 in one that
//   pre-empted another;
// - FAULTMASK is cleared by the return from an exception other than NMI;
//   PRIMASK is not;
// - BX to an even address clears EPSR.T, and the instruction there takes a
//   UsageFault (INVSTATE) with that address stacked, also when SysTick is
//   taken between the branch and the fault;
// - the SRAM bit-band alias (0x22000000) reads and writes single bits.
// Only what does not depend on where the interrupts land is printed.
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

constexpr std::uint32_t kTickPeriod = TICK_PERIOD;

constexpr std::uintptr_t kIcsr = 0xE000ED04U, kShpr2 = 0xE000ED1CU, kShpr3 = 0xE000ED20U,
                         kShcsr = 0xE000ED24U, kCfsr = 0xE000ED28U;
constexpr std::uint32_t kPendSvSet = 1U << 28, kRetToBase = 1U << 11, kUsgFaultEna = 1U << 18;

alignas(8) std::uint32_t process_stack[1024];

}  // namespace

extern "C" {
// What the handlers saw on entry, before any push: LR, MSP, PSP, CONTROL.
volatile std::uint32_t svc_entry[4];
volatile std::uint32_t svc_op, svc_icsr, svc_stacked_r0, pendsv_icsr;
volatile std::uint32_t tick_count, tick_lr_and = ~0U, tick_lr_or;
volatile std::uint32_t fault_count, fault_cfsr, fault_pc, fault_xpsr;
extern void even_target();
void SVC_Handler();
void PendSV_Handler();
void SysTick_Handler();
void UsageFault_Handler();
void svc_body();
void tick_body();
void usage_fault_body(std::uint32_t* frame);
void call_on_process_stack(void (*fn)(), std::uint32_t* top);
void branch_even();
}

__attribute__((naked)) void SVC_Handler() {
  __asm volatile(
      "ldr r0, =svc_entry\n"
      "str lr, [r0]\n"
      "mrs r1, msp\n"
      "str r1, [r0, #4]\n"
      "mrs r1, psp\n"
      "str r1, [r0, #8]\n"
      "mrs r1, control\n"
      "str r1, [r0, #12]\n"
      "b svc_body\n");
}

void svc_body() {
  const std::uint32_t lr = svc_entry[0];
  const auto* frame =
      reinterpret_cast<const std::uint32_t*>((lr & 4U) ? svc_entry[2] : svc_entry[1]);
  svc_stacked_r0 = frame[0];
  svc_icsr = reg(kIcsr);
  if (svc_op == 1) __asm volatile("cpsid f\ncpsid i" ::: "memory");
  if (svc_op == 2) {
    reg(kIcsr) = kPendSvSet;  // PendSV has the higher priority: pre-empts here
    __asm volatile("dsb\nisb" ::: "memory");
  }
}

void PendSV_Handler() {
  pendsv_icsr = reg(kIcsr);
}

__attribute__((naked)) void SysTick_Handler() {
  __asm volatile(
      "ldr r0, =tick_lr_and\n"
      "ldr r1, [r0]\n"
      "and r1, r1, lr\n"
      "str r1, [r0]\n"
      "ldr r0, =tick_lr_or\n"
      "ldr r1, [r0]\n"
      "orr r1, r1, lr\n"
      "str r1, [r0]\n"
      "b tick_body\n");
}

void tick_body() {
  tick_count = tick_count + 1U;
}

// The frame is on the stack EXC_RETURN names.
__attribute__((naked)) void UsageFault_Handler() {
  __asm volatile(
      "tst lr, #4\n"
      "ite eq\n"
      "mrseq r0, msp\n"
      "mrsne r0, psp\n"
      "b usage_fault_body\n");
}

// Records the fault, sets the stacked EPSR.T again and clears CFSR, so that
// the return runs the instruction at the branch target in the Thumb state.
void usage_fault_body(std::uint32_t* frame) {
  fault_cfsr = reg(kCfsr);
  fault_pc = frame[6];
  fault_xpsr = frame[7];
  frame[7] |= 1U << 24;
  reg(kCfsr) = 0xFFFFFFFFU;
  fault_count = fault_count + 1U;
}

// fn runs in thread mode on the process stack from `top`.
__attribute__((naked)) void call_on_process_stack(void (*)(), std::uint32_t*) {
  __asm volatile(
      "push {r4, lr}\n"
      "msr psp, r1\n"
      "mrs r4, control\n"
      "orr r2, r4, #2\n"
      "msr control, r2\n"
      "isb\n"
      "blx r0\n"
      "mrs r2, control\n"
      "bic r2, r2, #2\n"
      "msr control, r2\n"
      "isb\n"
      "pop {r4, pc}\n");
}

// ADR gives the word address with bit 0 clear: BX leaves the Thumb state.
__attribute__((naked)) void branch_even() {
  __asm volatile(
      "adr r0, even_target\n"
      "bx r0\n"
      ".balign 4\n"
      ".global even_target\n"  // not a Thumb function: ADR leaves bit 0 clear
      "even_target:\n"
      "bx lr\n");
}

namespace {

struct ProcessSeen {
  std::uint32_t lr, msp_before, msp_in, psp_before, psp_in, sp_after, control_in, control_after,
      stacked_r0;
};
ProcessSeen basic_seen, fp_seen;

// An SVC from the process stack, its marker in R0; SP around it.
void svc_from_thread(ProcessSeen& seen, std::uint32_t marker) {
  std::uint32_t psp_before = 0, sp_after = 0, msp = 0;
  svc_op = 0;
  __asm volatile(
      "mrs %2, msp\n"
      "mov r0, %3\n"
      "mov %0, sp\n"
      "svc 0\n"
      "mov %1, sp\n"
      : "=&r"(psp_before), "=&r"(sp_after), "=&r"(msp)
      : "r"(marker)
      : "r0", "memory");
  seen.lr = svc_entry[0];
  seen.msp_before = msp;
  seen.msp_in = svc_entry[1];
  seen.psp_before = psp_before;
  seen.psp_in = svc_entry[2];
  seen.sp_after = sp_after;
  seen.control_in = svc_entry[3];
  std::uint32_t control = 0;
  __asm volatile("mrs %0, control" : "=r"(control));
  seen.control_after = control;
  seen.stacked_r0 = svc_stacked_r0;
}

volatile std::uint32_t work_sum;

// Stack-heavy work on the process stack while SysTick interrupts it.
void process_work() {
  svc_from_thread(basic_seen, 0x600DF00DU);
  float f = 1.5f;
  __asm volatile("vadd.f32 %0, %0, %0" : "+t"(f));  // CONTROL.FPCA: the next frame is FP
  svc_from_thread(fp_seen, 0xF00DCAFEU);
  systick::start(kTickPeriod);
  volatile std::uint32_t acc[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (std::uint32_t i = 0; i < 20000; ++i) {
    const std::uint32_t k = i & 7U;
    acc[k] = acc[k] * 1664525U + 1013904223U + acc[(k + 3U) & 7U];
  }
  systick::stop();
  std::uint32_t sum = 0;
  for (const auto v : acc) sum ^= v;
  work_sum = sum + static_cast<std::uint32_t>(f);
}

void print_process(const char* what, const ProcessSeen& s, std::uint32_t marker) {
  console_printf("%s: EXC_RETURN 0x%08lX, frame on PSP %s (PSP down by %lu), MSP in handler %s\n",
                 what, static_cast<unsigned long>(s.lr), s.stacked_r0 == marker ? "yes" : "no",
                 static_cast<unsigned long>(s.psp_before - s.psp_in),
                 s.msp_in == s.msp_before ? "same" : "moved");
  console_printf("%s: CONTROL in handler 0x%lX, SP after %s, CONTROL after 0x%lX\n", what,
                 static_cast<unsigned long>(s.control_in & 3U),
                 s.sp_after == s.psp_before ? "restored" : "wrong",
                 static_cast<unsigned long>(s.control_after & 3U));
}

}  // namespace

int main() {
  console_init();
  for (int i = 0; i < START_SHIFT; ++i) __asm volatile("nop");
  // SVCall below PendSV, so that a pended PendSV pre-empts the SVC handler.
  reg(kShpr2) = 0x80U << 24;
  reg(kShpr3) = (reg(kShpr3) & ~(0xFFU << 16)) | (0x40U << 16);
  reg(kShcsr) = reg(kShcsr) | kUsgFaultEna;

  call_on_process_stack(process_work, process_stack + 1024);
  print_process("svc on PSP", basic_seen, 0x600DF00DU);
  print_process("svc on PSP, FP frame", fp_seen, 0xF00DCAFEU);
  console_printf("SysTick on PSP: taken %s, every EXC_RETURN 0x%08lX..0x%08lX, work 0x%08lX\n",
                 tick_count > 0U ? "yes" : "no", static_cast<unsigned long>(tick_lr_and),
                 static_cast<unsigned long>(tick_lr_or), static_cast<unsigned long>(work_sum));

  svc_op = 0;
  __asm volatile("svc 0" ::: "memory");
  console_printf("RETTOBASE alone %lu, VECTACTIVE %lu\n",
                 static_cast<unsigned long>((svc_icsr & kRetToBase) >> 11),
                 static_cast<unsigned long>(svc_icsr & 0x1FFU));
  svc_op = 2;
  __asm volatile("svc 0" ::: "memory");
  console_printf("RETTOBASE nested %lu, VECTACTIVE %lu\n",
                 static_cast<unsigned long>((pendsv_icsr & kRetToBase) >> 11),
                 static_cast<unsigned long>(pendsv_icsr & 0x1FFU));

  svc_op = 1;
  __asm volatile("svc 0" ::: "memory");
  std::uint32_t faultmask = 0, primask = 0;
  __asm volatile("mrs %0, faultmask\nmrs %1, primask" : "=r"(faultmask), "=r"(primask));
  __asm volatile("cpsie i" ::: "memory");
  console_printf("after return: FAULTMASK %lu, PRIMASK %lu\n",
                 static_cast<unsigned long>(faultmask), static_cast<unsigned long>(primask));

  // Branches to an even address, with SysTick landing anywhere among them.
  tick_count = 0;
  systick::start(kTickPeriod / 4U + 3U);
  constexpr std::uint32_t kBranches = 300;
  std::uint32_t right = 0;
  for (std::uint32_t i = 0; i < kBranches; ++i) {
    branch_even();
    const auto target = reinterpret_cast<std::uintptr_t>(&even_target) & ~1U;
    if (fault_cfsr == (1U << 17) && fault_pc == target && (fault_xpsr & (1U << 24)) == 0U) ++right;
    fault_cfsr = 0;
  }
  systick::stop();
  console_printf("BX to even: %lu faults, %lu INVSTATE at the target with T clear\n",
                 static_cast<unsigned long>(fault_count), static_cast<unsigned long>(right));

  // Bit-band: bit n of the byte at A is the word at 0x22000000 + (A - 0x20000000) * 32 + n * 4.
  static volatile std::uint32_t band_word = 0x12345678U;
  const auto alias = [](volatile std::uint32_t* word, unsigned bit) {
    const auto a = reinterpret_cast<std::uintptr_t>(word);
    return reinterpret_cast<volatile std::uint32_t*>(0x22000000U + (a - 0x20000000U) * 32U +
                                                     bit * 4U);
  };
  *alias(&band_word, 0) = 1U;
  *alias(&band_word, 3) = 0U;
  *alias(&band_word, 31) = 1U;
  std::uint32_t bits = 0;
  for (unsigned b = 0; b < 8; ++b) bits |= *alias(&band_word, b) << b;
  console_printf("SRAM bit-band: word 0x%08lX, low byte read bit by bit 0x%02lX\n",
                 static_cast<unsigned long>(band_word), static_cast<unsigned long>(bits));
  return 0;
}
