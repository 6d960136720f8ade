// Shared by the architecture images: system registers of the Armv7-M
// system control space, and the rounds every image runs its checks in.
//
// An image runs its whole set of checks several times: once with SysTick
// off, then with SysTick interrupting every few hundred cycles at periods
// that are primes (so that the interrupts walk over the instructions) and
// after a start shift of a few cycles (so that they land elsewhere again).
// The handler disturbs everything the architecture says an exception must
// leave as it was. The first round prints every result; each later round
// prints only the sum of its results, which must be the first round's.
#pragma once

#include <cstdint>

#include "mmio.h"

#include "console.h"
#include "prng.h"
#include "systick.h"

// Built with -DARCH_PRINT_ALL=1, every round prints every result: a round
// that differs then shows where.
#ifndef ARCH_PRINT_ALL
#define ARCH_PRINT_ALL 0
#endif

namespace arch {

using ::reg;

constexpr std::uintptr_t kIcsr = 0xE000ED04U;
constexpr std::uintptr_t kVtor = 0xE000ED08U;
constexpr std::uintptr_t kAircr = 0xE000ED0CU;
constexpr std::uintptr_t kShpr2 = 0xE000ED1CU;  // SVCall priority in bits 31:24
constexpr std::uintptr_t kShpr3 = 0xE000ED20U;  // PendSV 23:16, SysTick 31:24
constexpr std::uintptr_t kFpccr = 0xE000EF34U;
constexpr std::uintptr_t kFpcar = 0xE000EF38U;
constexpr std::uintptr_t kFpdscr = 0xE000EF3CU;
constexpr std::uint32_t kIcsrPendsvSet = 1U << 28;
constexpr std::uint32_t kFpccrAspen = 1U << 31, kFpccrLspen = 1U << 30;

inline void barrier() {
  __asm volatile("dsb\nisb" ::: "memory");
}

inline void set_basepri(std::uint32_t v) {
  __asm volatile("msr basepri, %0\nisb" : : "r"(v) : "memory");
}

// Priorities: SysTick lowest, so that it only ever interrupts thread mode.
inline void set_priorities(std::uint8_t svcall, std::uint8_t pendsv, std::uint8_t systick) {
  reg(kShpr2) = std::uint32_t{svcall} << 24;
  reg(kShpr3) = std::uint32_t{systick} << 24 | std::uint32_t{pendsv} << 16;
}

// Everything stored before the pend is stored before it: the exception may
// be taken right after the write (the compiler would otherwise be free to
// move ordinary stores past it).
inline void pend_pendsv() {
  __asm volatile("" ::: "memory");
  reg(kIcsr) = kIcsrPendsvSet;
  barrier();
}

// The vector table copied to SRAM and VTOR pointed at it, so that an image
// can put handlers of its own in any slot (the start-up's table sends every
// device interrupt to Default_Handler): 16 + 91 entries, aligned to the next
// power of two.
alignas(512) inline std::uint32_t ram_vectors[128];

inline void use_ram_vectors() {
  const auto* flash = reinterpret_cast<const volatile std::uint32_t*>(reg(kVtor));
  for (unsigned i = 0; i < 16 + 91; ++i) ram_vectors[i] = flash[i];
  reg(kVtor) = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(ram_vectors));
  barrier();
}

inline void set_vector(int exception, void (*handler)()) {
  ram_vectors[exception] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handler));
}

// Results of one round: printed in the first, summed in every one.
class Results {
 public:
  explicit Results(bool print) : print_(print) {}
  void put(const char* label, std::uint32_t value) {
    sum_.add32(value);
    if (print_) console_printf("%s %08lX\n", label, static_cast<unsigned long>(value));
  }
  // A row of values under one label.
  void row(const char* label, const std::uint32_t* values, unsigned n) {
    for (unsigned i = 0; i < n; ++i) sum_.add32(values[i]);
    if (!print_) return;
    char line[16 * 9 + 2];
    unsigned at = 0;
    for (unsigned i = 0; i < n && at + 10 < sizeof line; ++i) {
      static const char digits[] = "0123456789ABCDEF";
      line[at++] = ' ';
      for (int shift = 28; shift >= 0; shift -= 4) line[at++] = digits[(values[i] >> shift) & 0xFU];
    }
    line[at++] = '\n';
    line[at] = '\0';
    console_print(label);
    console_print(line);
  }
  std::uint32_t sum() const { return sum_.value(); }

 private:
  bool print_;
  Fnv1a sum_;
};

struct Round {
  std::uint32_t period;  // SysTick period in cycles, 0: off
  std::uint32_t shift;   // delay before the checks, in passes of a short loop
};
constexpr Round kRounds[] = {{0, 0}, {997, 0}, {613, 1}, {331, 3}, {1499, 7}, {211, 2}};

inline void shift(std::uint32_t passes) {
  for (std::uint32_t i = 0; i < passes; ++i) __asm volatile("nop");
}

extern volatile std::uint32_t ticks;  // counted by the image's SysTick handler

// Runs `checks(results)` in every round and prints the sums.
template <class Checks>
int run_rounds(const char* image, Checks checks) {
  console_init();
  std::uint32_t first = 0;
  bool all_same = true;
  bool interrupted = false;
  for (unsigned r = 0; r < sizeof kRounds / sizeof kRounds[0]; ++r) {
    Results results(r == 0 || ARCH_PRINT_ALL);
    const std::uint32_t ticks_before = ticks;
    if (kRounds[r].period != 0) systick::start(kRounds[r].period);
    shift(kRounds[r].shift);
    checks(results);
    systick::stop();
    if (ticks != ticks_before) interrupted = true;
    if (r == 0) {
      first = results.sum();
      console_printf("%s: sum %08lX\n", image, static_cast<unsigned long>(first));
    } else if (results.sum() != first) {
      all_same = false;
      console_printf("round %u (SysTick every %lu cycles, shift %lu): sum %08lX differs\n", r,
                     static_cast<unsigned long>(kRounds[r].period),
                     static_cast<unsigned long>(kRounds[r].shift),
                     static_cast<unsigned long>(results.sum()));
    }
  }
  console_printf("%s: every round %s; interrupted: %s\n", image,
                 all_same ? "the same" : "NOT the same", interrupted ? "yes" : "no");
  return 0;
}

}  // namespace arch
