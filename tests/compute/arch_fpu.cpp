// The FPU's corners, from the Armv7-M manual: FPSCR's cumulative flags with
// flush-to-zero, default NaN, the rounding modes and the alternative
// half-precision format; VCVT between floating-point and fixed-point (to
// fixed-point rounds toward zero, from fixed-point to nearest, whatever
// FPSCR.RMode says); a new floating-point context taking AHP, DN, FZ and
// RMode from FPDSCR; FPCCR.ASPEN = 0 (no automatic preservation: a basic
// frame, and the thread sees what the handler left); FPCCR.LSPACT and FPCAR
// while a lazy save is pending, read just before the first floating-point
// instruction; lazy stacking with a handler nested in one.
//
// SysTick's handler uses the FPU and leaves other S0-S15, FPSCR modes and
// flags and APSR's Q and GE bits behind: none of it may show in the
// thread's results. It is masked (BASEPRI) where the thread has no
// floating-point context of its own to protect.
#include <cstdint>
#include <cstring>

#include "arch.h"

namespace arch {
volatile std::uint32_t ticks;
}

namespace {

constexpr std::uint32_t kFz = 1U << 24, kDn = 1U << 25, kAhp = 1U << 26;
constexpr std::uint32_t kRp = 1U << 22, kRm = 2U << 22, kRz = 3U << 22;
constexpr std::uint8_t kMaskSysTick = 0xF0U;  // BASEPRI: SysTick (0xF0) masked

}  // namespace

extern "C" {

// SysTick: counts, then clobbers what an exception frame must restore.
extern const std::uint32_t systick_fp_values[16];
const std::uint32_t systick_fp_values[16] = {0x7FC00001U, 0x00000001U, 0xFF800000U, 0x3F800000U,
                                             0x80000000U, 0x7F7FFFFFU, 0x00400000U, 0xC0490FDBU,
                                             0x7F812345U, 0x33C00000U, 0x1E3CE508U, 0xBF800000U,
                                             0x00800000U, 0x40000000U, 0x12345678U, 0x87654321U};
void SysTick_Handler();
__attribute__((naked)) void SysTick_Handler() {
  __asm volatile(
      "ldr r0, =_ZN4arch5ticksE\n"
      "ldr r1, [r0]\n"
      "adds r1, r1, #1\n"
      "str r1, [r0]\n"
      "vmrs r2, fpscr\n"
      "eor r2, r2, #(0x1F << 22)\n"  // other AHP, DN, FZ and rounding mode
      "orr r2, r2, #0xF0000000\n"    // NZCV
      "orr r2, r2, #0x9F\n"          // every cumulative flag
      "vmsr fpscr, r2\n"
      "ldr r3, =systick_fp_values\n"
      "vldmia r3, {s0-s15}\n"
      "vadd.f32 s0, s0, s1\n"
      "vmul.f32 s2, s2, s3\n"
      "vdiv.f32 s4, s6, s12\n"
      "vcmpe.f32 s5, s0\n"
      "vmrs APSR_nzcv, fpscr\n"
      "ldr r2, =0xF80F0000\n"  // N Z C V Q and GE[3:0]
      "msr APSR_nzcvqg, r2\n"
      "bx lr\n"
      ".ltorg\n");
}

// PendSV and SVCall run the action the thread set before raising them.
void (*volatile pendsv_action)();
void (*volatile svc_action)();
void PendSV_Handler();
void SVC_Handler();
__attribute__((naked)) void PendSV_Handler() {
  __asm volatile(
      "ldr r0, =pendsv_action\n"
      "ldr r0, [r0]\n"
      "bx r0\n"
      ".ltorg\n");
}
__attribute__((naked)) void SVC_Handler() {
  __asm volatile(
      "ldr r0, =svc_action\n"
      "ldr r0, [r0]\n"
      "bx r0\n"
      ".ltorg\n");
}

// What the handlers saw, word by word.
volatile std::uint32_t seen[24];

// A new context: EXC_RETURN and CONTROL, then FPSCR as the first
// floating-point instruction sees it (FPDSCR's modes), CONTROL after it, a
// sum that shows the rounding mode in force and FPSCR after it.
void new_context_action();
__attribute__((naked)) void new_context_action() {
  __asm volatile(
      "ldr r1, =seen\n"
      "str lr, [r1, #0]\n"
      "mrs r2, control\n"
      "str r2, [r1, #4]\n"
      "vmrs r2, fpscr\n"
      "str r2, [r1, #8]\n"
      "mrs r2, control\n"
      "str r2, [r1, #12]\n"
      "vmov.f32 s0, #1.0\n"
      "movw r2, #0\n"
      "movt r2, #0x33C0\n"  // 1.5 * 2^-24: 1 + it rounds up to nearest, down toward minus
      "vmov s1, r2\n"
      "vadd.f32 s2, s0, s1\n"
      "vmov r2, s2\n"
      "str r2, [r1, #16]\n"
      "movs r2, #1\n"  // a denormal input: flushed under FZ
      "vmov s3, r2\n"
      "vadd.f32 s4, s3, s3\n"
      "vmov r2, s4\n"
      "str r2, [r1, #20]\n"
      "vmrs r2, fpscr\n"
      "str r2, [r1, #24]\n"
      "bx lr\n"
      ".ltorg\n");
}

// FPCCR.ASPEN = 0: EXC_RETURN and CONTROL, FPSCR as the thread left it,
// then S0 and FPSCR changed for the thread to find, and CONTROL after
// floating-point instructions (FPCA stays clear).
void no_preservation_action();
__attribute__((naked)) void no_preservation_action() {
  __asm volatile(
      "ldr r1, =seen\n"
      "str lr, [r1, #0]\n"
      "mrs r2, control\n"
      "str r2, [r1, #4]\n"
      "vmrs r2, fpscr\n"
      "str r2, [r1, #8]\n"
      "vmov.f32 s0, #-2.5\n"
      "vmov.f32 s15, #0.5\n"
      "mov r2, #(1 << 22)\n"  // round toward plus infinity, no flags
      "vmsr fpscr, r2\n"
      "mrs r2, control\n"
      "str r2, [r1, #12]\n"
      "bx lr\n"
      ".ltorg\n");
}

// A lazy save pending: FPCCR and FPCAR - SP read just before the first
// floating-point instruction, in the same straight-line code; FPCCR after
// it; what the save wrote to the frame (S0, S15, FPSCR).
void lazy_action();
__attribute__((naked)) void lazy_action() {
  __asm volatile(
      "ldr r0, =0xE000EF34\n"
      "ldr r3, =seen\n"
      "str lr, [r3, #0]\n"
      "ldr r1, [r0]\n"
      "ldr r2, [r0, #4]\n"
      "vmov.f32 s0, #3.0\n"
      "ldr r12, [r0]\n"
      "str r1, [r3, #4]\n"
      "mov r1, sp\n"
      "sub r2, r2, r1\n"
      "str r2, [r3, #8]\n"
      "str r12, [r3, #12]\n"
      "ldr r2, [sp, #0x20]\n"
      "str r2, [r3, #16]\n"
      "ldr r2, [sp, #0x5C]\n"
      "str r2, [r3, #20]\n"
      "ldr r2, [sp, #0x60]\n"
      "str r2, [r3, #24]\n"
      "bx lr\n"
      ".ltorg\n");
}

// Nested, the outer handler without floating point of its own: PendSV
// reads FPCCR, raises SVCall (higher priority), whose floating-point
// instruction makes the thread's pending save; PendSV then sees what SVC
// left in S0 and FPCCR.
void nested_inner_action();
__attribute__((naked)) void nested_inner_action() {
  __asm volatile(
      "ldr r3, =seen\n"
      "str lr, [r3, #32]\n"
      "ldr r0, =0xE000EF34\n"
      "ldr r1, [r0]\n"
      "str r1, [r3, #36]\n"
      "vmov.f32 s0, #-3.0\n"
      "vmov.f32 s1, #7.0\n"
      "ldr r1, [r0]\n"
      "str r1, [r3, #40]\n"
      "bx lr\n"
      ".ltorg\n");
}
void nested_outer_action();
__attribute__((naked)) void nested_outer_action() {
  __asm volatile(
      "push {r4, lr}\n"
      "ldr r4, =seen\n"
      "str lr, [r4, #0]\n"
      "ldr r0, =0xE000EF34\n"
      "ldr r1, [r0]\n"
      "str r1, [r4, #4]\n"
      "svc #1\n"
      "ldr r0, =0xE000EF34\n"
      "ldr r1, [r0]\n"
      "str r1, [r4, #8]\n"
      "vmov r1, s0\n"
      "str r1, [r4, #12]\n"
      "vmov r1, s1\n"
      "str r1, [r4, #16]\n"
      "pop {r4, pc}\n"
      ".ltorg\n");
}

// Nested, the outer handler with a context of its own: PendSV saves the
// thread's state with its first instruction and sets S0; SVCall is entered
// with a floating-point frame reserved for PendSV, overwrites S0 and
// returns; PendSV finds its S0 again.
void nested_fp_inner_action();
__attribute__((naked)) void nested_fp_inner_action() {
  __asm volatile(
      "ldr r3, =seen\n"
      "str lr, [r3, #32]\n"
      "ldr r0, =0xE000EF34\n"
      "ldr r1, [r0]\n"
      "str r1, [r3, #36]\n"
      "ldr r1, [r0, #4]\n"
      "mov r2, sp\n"
      "sub r1, r1, r2\n"
      "str r1, [r3, #40]\n"
      "vmov.f32 s0, #9.0\n"
      "ldr r1, [sp, #0x20]\n"  // PendSV's S0, saved at that instruction
      "str r1, [r3, #44]\n"
      "bx lr\n"
      ".ltorg\n");
}
void nested_fp_outer_action();
__attribute__((naked)) void nested_fp_outer_action() {
  __asm volatile(
      "push {r4, lr}\n"
      "ldr r4, =seen\n"
      "str lr, [r4, #0]\n"
      "vmov.f32 s0, #5.0\n"
      "svc #2\n"
      "vmov r1, s0\n"
      "str r1, [r4, #4]\n"
      "ldr r0, =0xE000EF34\n"
      "ldr r1, [r0]\n"
      "str r1, [r4, #8]\n"
      "pop {r4, pc}\n"
      ".ltorg\n");
}

}  // extern "C"

namespace {

// One floating-point operation on S0 (a) and S1 (b) into S2 (preset to b)
// under `mode`, from clear flags: the result and FPSCR after it.
struct FpResult {
  std::uint32_t value, fpscr;
};

enum class Op : std::uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  Sqrt,
  Fma,
  Mla,
  Cmpe,
  Cmp,
  ToHalf,
  FromHalf,
  ToInt,
  ToIntR,
  FromInt,
  ToFixed,
  FromFixed,
  FromFixedU,
  FromFixed16,
  FromFixedU16,
};
constexpr const char* kOpNames[] = {
    "vadd",           "vsub",           "vmul",           "vdiv",          "vsqrt",
    "vfma",           "vmla",           "vcmpe",          "vcmp",          "vcvtb.f16",
    "vcvtb.f32",      "vcvt.s32",       "vcvtr.s32",      "vcvt.f32.s32",  "vcvt.s32#4",
    "vcvt.f32.s32#4", "vcvt.f32.u32#1", "vcvt.f32.s16#3", "vcvt.f32.u16#8"};
constexpr unsigned kOps = sizeof kOpNames / sizeof kOpNames[0];

// The inline assembly is the same around every instruction; only the
// instruction differs, and it must be a string literal.
#define FP_OP(insn)                                        \
  __asm volatile(                                          \
      "vmsr fpscr, %[m]\n"                                 \
      "vmov s0, %[a]\n"                                    \
      "vmov s1, %[b]\n"                                    \
      "vmov s2, %[b]\n" insn                               \
      "\n"                                                 \
      "vmov %[v], s2\n"                                    \
      "vmrs %[s], fpscr\n"                                 \
      "vmsr fpscr, %[z]\n"                                 \
      : [v] "=&r"(r.value), [s] "=&r"(r.fpscr)             \
      : [m] "r"(mode), [a] "r"(a), [b] "r"(b), [z] "r"(0U) \
      : "s0", "s1", "s2")

FpResult fp_op(Op op, std::uint32_t a, std::uint32_t b, std::uint32_t mode) {
  FpResult r{};
  switch (op) {
    case Op::Add:
      FP_OP("vadd.f32 s2, s0, s1");
      break;
    case Op::Sub:
      FP_OP("vsub.f32 s2, s0, s1");
      break;
    case Op::Mul:
      FP_OP("vmul.f32 s2, s0, s1");
      break;
    case Op::Div:
      FP_OP("vdiv.f32 s2, s0, s1");
      break;
    case Op::Sqrt:
      FP_OP("vsqrt.f32 s2, s0");
      break;
    case Op::Fma:
      FP_OP("vfma.f32 s2, s0, s1");
      break;
    case Op::Mla:
      FP_OP("vmla.f32 s2, s0, s1");
      break;
    case Op::Cmpe:
      FP_OP("vcmpe.f32 s0, s1");
      break;
    case Op::Cmp:
      FP_OP("vcmp.f32 s0, s1");
      break;
    case Op::ToHalf:
      FP_OP("vcvtb.f16.f32 s2, s0");
      break;
    case Op::FromHalf:
      FP_OP("vcvtb.f32.f16 s2, s0");
      break;
    case Op::ToInt:
      FP_OP("vcvt.s32.f32 s2, s0");
      break;
    case Op::ToIntR:
      FP_OP("vcvtr.s32.f32 s2, s0");
      break;
    case Op::FromInt:
      FP_OP("vcvt.f32.s32 s2, s0");
      break;
    case Op::ToFixed:
      FP_OP("vmov s2, s0\nvcvt.s32.f32 s2, s2, #4");
      break;
    case Op::FromFixed:
      FP_OP("vmov s2, s0\nvcvt.f32.s32 s2, s2, #4");
      break;
    case Op::FromFixedU:
      FP_OP("vmov s2, s0\nvcvt.f32.u32 s2, s2, #1");
      break;
    case Op::FromFixed16:
      FP_OP("vmov s2, s0\nvcvt.f32.s16 s2, s2, #3");
      break;
    case Op::FromFixedU16:
      FP_OP("vmov s2, s0\nvcvt.f32.u16 s2, s2, #8");
      break;
  }
  return r;
}
#undef FP_OP

struct Operands {
  std::uint32_t a, b;
};
constexpr Operands kOperands[] = {
    {0x00000000U, 0x00000000U},  // 0, 0
    {0x3F800000U, 0x00000000U},  // 1, 0
    {0x7F7FFFFFU, 0x40000000U},  // the largest finite, 2
    {0x1E3CE508U, 0x1E3CE508U},  // 1e-20, 1e-20: the product is a denormal
    {0x00000001U, 0x3F800000U},  // the smallest denormal, 1
    {0x80400000U, 0x00400000U},  // denormals
    {0x00800000U, 0x3F000000U},  // the smallest normal, 0.5: an exact denormal
    {0x7FC12345U, 0x3F800000U},  // a quiet NaN with a payload
    {0x3F800000U, 0x7F812345U},  // a signalling NaN
    {0x3F800000U, 0x33C00000U},  // 1 + 1.5 * 2^-24: rounding decides
    {0xBF800000U, 0xB3C00000U},  // the same, negative
    {0xBF800000U, 0x40490FDBU},  // -1, pi
    {0x7F800000U, 0xFF800000U},  // +inf, -inf
    {0x7FFFFFF7U, 0x4F000000U},  // an integer that needs rounding; 2^31
    {0xFFFFFF7FU, 0xCF000001U},
    {0x477FE000U, 0x38800000U},  // 65504 and 2^-14, half precision's limits
    {0x47800000U, 0x33800000U},  // 65536: beyond IEEE half, within AHP
    {0x12347BFFU, 0xABCD8001U},  // half-precision and 16-bit fixed operands in the low half
    {0xC02DF854U, 0x4048F5C3U},  // -2.71828, 3.14
};
constexpr std::uint32_t kModes[] = {0, kFz, kDn, kFz | kDn, kRp, kRm, kRz, kAhp | kRz};
constexpr unsigned kModeCount = sizeof kModes / sizeof kModes[0];

void arithmetic(arch::Results& out) {
  for (unsigned op = 0; op < kOps; ++op) {
    std::uint32_t row[kModeCount];
    for (unsigned m = 0; m < kModeCount; ++m) {
      Fnv1a h;
      for (const Operands& o : kOperands) {
        const FpResult r = fp_op(static_cast<Op>(op), o.a, o.b, kModes[m]);
        h.add32(r.value);
        h.add32(r.fpscr);
      }
      row[m] = h.value();
    }
    out.row(kOpNames[op], row, kModeCount);
  }
  // The conversions from fixed-point one by one, in every rounding mode.
  for (unsigned m = 4; m < 7; ++m) {
    const FpResult r = fp_op(Op::FromFixed, 0x7FFFFFF7U, 0, kModes[m]);
    const FpResult u = fp_op(Op::FromFixedU, 0xFFFFFF7FU, 0, kModes[m]);
    const std::uint32_t v[] = {r.value, r.fpscr, u.value, u.fpscr};
    out.row("from fixed, rounding mode", v, 4);
  }
}

// VCVT from fixed-point as the first instruction after a branch, and
// inside an IT block, taken and not taken.
std::uint32_t from_fixed_in_it(std::uint32_t fixed, std::uint32_t take, std::uint32_t mode) {
  std::uint32_t v;
  __asm volatile(
      "vmsr fpscr, %[m]\n"
      "vmov s2, %[x]\n"
      "cmp %[t], #0\n"
      "it ne\n"
      "vcvtne.f32.s32 s2, s2, #2\n"
      "vmov %[v], s2\n"
      "vmsr fpscr, %[z]\n"
      : [v] "=&r"(v)
      : [m] "r"(mode), [x] "r"(fixed), [t] "r"(take), [z] "r"(0U)
      : "s2", "cc");
  return v;
}

std::uint32_t from_fixed_after_branch(std::uint32_t fixed, std::uint32_t mode) {
  std::uint32_t v;
  __asm volatile(
      "vmsr fpscr, %[m]\n"
      "vmov s2, %[x]\n"
      "b 1f\n"
      "1: vcvt.f32.u32 s2, s2, #3\n"
      "vcvt.f32.u32 s3, s2\n"
      "vmov %[v], s2\n"
      "vmsr fpscr, %[z]\n"
      : [v] "=&r"(v)
      : [m] "r"(mode), [x] "r"(fixed), [z] "r"(0U)
      : "s2", "s3");
  return v;
}

void conversions_in_place(arch::Results& out) {
  std::uint32_t v[6];
  v[0] = from_fixed_in_it(0x7FFFFFF7U, 1, kRz);
  v[1] = from_fixed_in_it(0x7FFFFFF7U, 0, kRz);
  v[2] = from_fixed_in_it(0x7FFFFFF7U, 1, kRp);
  v[3] = from_fixed_after_branch(0xFFFFFFFFU, kRz);
  v[4] = from_fixed_after_branch(0xFFFFFFFFU, kRm);
  v[5] = from_fixed_after_branch(0xFFFFFFFFU, 0);
  out.row("from fixed in IT, after a branch", v, 6);
}

void load_thread_fp(std::uint32_t fpscr) {
  __asm volatile(
      "vmov.f32 s0, #1.25\n"
      "vmov.f32 s15, #-6.0\n"
      "vmsr fpscr, %0\n" ::"r"(fpscr)
      : "s0", "s15");
}

void read_thread_fp(std::uint32_t* v) {
  __asm volatile(
      "vmov %0, s0\n"
      "vmov %1, s15\n"
      "vmrs %2, fpscr\n"
      : "=r"(v[0]), "=r"(v[1]), "=r"(v[2]));
}

std::uint32_t control() {
  std::uint32_t c;
  __asm volatile("mrs %0, control" : "=r"(c));
  return c;
}

void set_control(std::uint32_t c) {
  __asm volatile("msr control, %0\nisb" : : "r"(c) : "memory");
}

void clear_seen() {
  for (auto& w : seen) w = 0;
}

// The thread's FPSCR before each exception: a mode and flags of its own.
constexpr std::uint32_t kThreadFpscr = 0x20000000U | kRp | 0x11U;  // C, RP, IXC and IOC

void new_context(arch::Results& out) {
  arch::reg(arch::kFpdscr) = kAhp | kDn | kFz | kRm;
  // A handler's first floating-point instruction, the thread's context
  // lazily reserved.
  load_thread_fp(kThreadFpscr);
  clear_seen();
  pendsv_action = new_context_action;
  arch::pend_pendsv();
  std::uint32_t t[3];
  read_thread_fp(t);
  const std::uint32_t v[] = {seen[0], seen[1], seen[2], seen[3], seen[4],
                             seen[5], seen[6], t[0],    t[1],    t[2]};
  out.row("new context in a handler", v, 10);
  // The thread's own: FPCA cleared by hand, then a floating-point
  // instruction. SysTick is masked: without a context of its own the
  // thread's registers are not preserved for it.
  arch::set_basepri(kMaskSysTick);
  load_thread_fp(kThreadFpscr);
  set_control(0);
  std::uint32_t fpscr = 0, after = 0;
  __asm volatile("vmrs %0, fpscr\nmrs %1, control" : "=r"(fpscr), "=r"(after));
  arch::set_basepri(0);
  const std::uint32_t w[] = {fpscr, after};
  out.row("new context in thread mode", w, 2);
  arch::reg(arch::kFpdscr) = 0;
  __asm volatile("vmsr fpscr, %0" : : "r"(0U));
}

void no_preservation(arch::Results& out) {
  arch::set_basepri(kMaskSysTick);
  arch::reg(arch::kFpccr) = arch::kFpccrLspen;  // ASPEN = 0
  arch::barrier();
  // FPCA clear: a basic frame, and nothing of the FPU is preserved.
  set_control(0);
  load_thread_fp(kRz | 0x4U);
  const std::uint32_t before = control();
  clear_seen();
  pendsv_action = no_preservation_action;
  arch::pend_pendsv();
  std::uint32_t t[3];
  read_thread_fp(t);
  const std::uint32_t v[] = {before, seen[0], seen[1], seen[2], seen[3], t[0], t[1], t[2]};
  out.row("ASPEN=0, FPCA clear", v, 8);
  // FPCA set by hand: the frame is a floating-point one all the same.
  set_control(4);
  load_thread_fp(kRz | 0x4U);
  clear_seen();
  arch::pend_pendsv();
  read_thread_fp(t);
  const std::uint32_t w[] = {seen[0], seen[1], seen[2], seen[3], t[0], t[1], t[2]};
  out.row("ASPEN=0, FPCA set", w, 7);
  arch::reg(arch::kFpccr) = arch::kFpccrAspen | arch::kFpccrLspen;
  arch::barrier();
  __asm volatile("vmsr fpscr, %0" : : "r"(0U));
  arch::set_basepri(0);
}

void lazy(arch::Results& out) {
  load_thread_fp(kThreadFpscr);
  clear_seen();
  pendsv_action = lazy_action;
  arch::pend_pendsv();
  std::uint32_t t[3];
  read_thread_fp(t);
  const std::uint32_t v[] = {seen[0], seen[1], seen[2], seen[3], seen[4],
                             seen[5], seen[6], t[0],    t[1],    t[2]};
  out.row("lazy save", v, 10);
  // Without lazy stacking the state is saved at entry.
  arch::reg(arch::kFpccr) = arch::kFpccrAspen;
  arch::barrier();
  load_thread_fp(kThreadFpscr);
  clear_seen();
  arch::pend_pendsv();
  read_thread_fp(t);
  arch::reg(arch::kFpccr) = arch::kFpccrAspen | arch::kFpccrLspen;
  arch::barrier();
  const std::uint32_t w[] = {seen[0], seen[1], seen[2], seen[3], seen[4],
                             seen[5], seen[6], t[0],    t[1],    t[2]};
  out.row("LSPEN=0", w, 10);
  __asm volatile("vmsr fpscr, %0" : : "r"(0U));
}

void nested(arch::Results& out) {
  load_thread_fp(kThreadFpscr);
  clear_seen();
  pendsv_action = nested_outer_action;
  svc_action = nested_inner_action;
  arch::pend_pendsv();
  std::uint32_t t[3];
  read_thread_fp(t);
  const std::uint32_t v[] = {seen[0], seen[1],  seen[2], seen[3], seen[4], seen[8],
                             seen[9], seen[10], t[0],    t[1],    t[2]};
  out.row("nested, outer without FP", v, 11);
  load_thread_fp(kThreadFpscr);
  clear_seen();
  pendsv_action = nested_fp_outer_action;
  svc_action = nested_fp_inner_action;
  arch::pend_pendsv();
  read_thread_fp(t);
  const std::uint32_t w[] = {seen[0],  seen[1],  seen[2], seen[8], seen[9],
                             seen[10], seen[11], t[0],    t[1],    t[2]};
  out.row("nested, outer with FP", w, 10);
  __asm volatile("vmsr fpscr, %0" : : "r"(0U));
}

// Work under SysTick while FPDSCR is not 0 (each handler entry then
// begins a new context with its modes) and with conversions from
// fixed-point under round toward zero in the loop: the thread's results
// must not depend on where the interrupts land.
void under_interrupts(arch::Results& out) {
  arch::reg(arch::kFpdscr) = kDn | kFz | kRm;
  Prng prng(0x9E3779B97F4A7C15ULL);
  Fnv1a h;
  float acc = 0.0f;
  for (unsigned i = 0; i < 400; ++i) {
    const std::uint32_t fixed = prng.next32();
    std::uint32_t converted;
    __asm volatile(
        "vmsr fpscr, %[m]\n"
        "vmov s4, %[x]\n"
        "vcvt.f32.s32 s4, s4, #7\n"
        "vmov s5, %[x]\n"
        "vcvt.f32.u32 s5, s5, #20\n"
        "vadd.f32 s4, s4, s5\n"
        "vmov %[v], s4\n"
        "vmsr fpscr, %[z]\n"
        : [v] "=&r"(converted)
        : [m] "r"(kRz), [x] "r"(fixed), [z] "r"(0U)
        : "s4", "s5");
    float f;
    std::memcpy(&f, &converted, sizeof f);
    acc = acc * 0.75f + f * 1.0e-6f;
    h.add32(converted);
  }
  std::uint32_t acc_bits;
  std::memcpy(&acc_bits, &acc, sizeof acc_bits);
  arch::reg(arch::kFpdscr) = 0;
  const std::uint32_t v[] = {h.value(), acc_bits};
  out.row("conversions under interrupts, FPDSCR set", v, 2);
}

}  // namespace

int main() {
  arch::set_priorities(0x40U, 0xC0U, 0xF0U);
  return arch::run_rounds("fpu", [](arch::Results& out) {
    arithmetic(out);
    conversions_in_place(out);
    new_context(out);
    no_preservation(out);
    lazy(out);
    nested(out);
    under_interrupts(out);
  });
}
