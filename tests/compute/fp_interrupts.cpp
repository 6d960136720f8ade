// Single-precision work while SysTick interrupts it every few hundred
// instructions. The handler uses the FPU itself: it overwrites S0-S15 and
// sets FPSCR to round toward zero with flush-to-zero, so an interrupted
// computation whose floating-point context (S0-S15, FPSCR) is not saved in
// the exception frame and restored on return ends with a different result.
// Only the work's result is printed; when the interrupts landed does not
// change it.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "console.h"
#include "prng.h"
#include "systick.h"

#ifndef FP_STEPS
#define FP_STEPS 20000
#endif

namespace {

constexpr unsigned long kSteps = FP_STEPS;

// SysTick every 997 cycles (a prime, so that the interrupts walk over the
// loop's instructions): about 16 kHz at 16 MHz.
constexpr std::uint32_t kTickPeriod = 997U;

volatile std::uint32_t ticks;
volatile float handler_energy;
const float handler_values[16] = {1.5f, -2.25f, 3.0e-39f, 7.0f, -0.0f, 1.0e30f, -1.0e-3f, 12.5f,
                                  0.1f, -9.75f, 2.0f,     3.0f, 4.0f,  -5.0f,   6.0f,     1.0e-40f};

std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

}  // namespace

extern "C" void SysTick_Handler();
extern "C" void SysTick_Handler() {
  // FPSCR RMode (bits 23:22) = 0b11, round toward zero; FZ (bit 24). S0-S15
  // get the handler's own values, and a compare leaves its flags in FPSCR.
  __asm volatile(
      "vmrs r0, fpscr\n"
      "orr r0, r0, #(7 << 22)\n"
      "vmsr fpscr, r0\n"
      "vldmia %0, {s0-s15}\n"
      "vadd.f32 s0, s0, s1\n"
      "vmul.f32 s2, s2, s3\n"
      "vcmp.f32 s4, s5\n"
      "vmrs APSR_nzcv, fpscr\n"
      :
      : "r"(handler_values)
      : "r0", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12",
        "s13", "s14", "s15", "cc", "memory");
  handler_energy = handler_energy * 0.5f + static_cast<float>(ticks);
  ticks = ticks + 1U;
}

namespace {

// Eight coupled recurrences kept in registers for the whole loop, with
// multiply-accumulate, division and square root: every step's rounding
// feeds the next.
struct State {
  float a = 0.5f, b = -1.25f, c = 3.0f, d = 0.001f, e = 100.0f, f = -7.0f, g = 1.0f, h = 0.0f;
};

State work(unsigned long steps) {
  Prng prng(0xA4093822299F31D0ULL);
  State s;
  for (unsigned long i = 0; i < steps; ++i) {
    const float x = static_cast<float>(static_cast<std::int32_t>(prng.next32() >> 8)) * 1.0e-6f;
    s.a = s.a * 0.999f + x;
    s.b = s.b * 0.75f - s.a * 0.125f;
    s.c = s.c + x / (s.c * s.c + 1.0f);
    s.d = __builtin_sqrtf(s.d * s.d + x * x) * 0.5f;
    s.e = s.e - s.b * 1.0e-3f + s.d;
    s.f = s.f * 0.9f + s.e * 0.01f - s.c;
    s.g = s.g + 1.0f / (s.f * s.f + 3.0f);
    s.h = s.h * 0.99f + s.a * s.g;
  }
  return s;
}

}  // namespace

int main() {
  console_init();
  systick::start(kTickPeriod);

  const State s = work(kSteps);
  const std::uint32_t ticks_during_work = ticks;
  systick::stop();

  Fnv1a sum;
  for (const float v : {s.a, s.b, s.c, s.d, s.e, s.f, s.g, s.h}) sum.add32(bits(v));
  console_printf("fp over %lu steps: a %08lX c %08lX e %08lX g %08lX h %08lX, sum 0x%08lX\n",
                 kSteps, static_cast<unsigned long>(bits(s.a)),
                 static_cast<unsigned long>(bits(s.c)), static_cast<unsigned long>(bits(s.e)),
                 static_cast<unsigned long>(bits(s.g)), static_cast<unsigned long>(bits(s.h)),
                 static_cast<unsigned long>(sum.value()));
  console_printf("interrupted during the work: %s\n", ticks_during_work > 0U ? "yes" : "no");
  return 0;
}
