// 64-bit division and modulo (the run-time library's __aeabi_uldivmod and
// __aeabi_ldivmod) and 32-bit division (the core's UDIV/SDIV) over operands
// of every size, with the core's own answers for the cases C leaves
// undefined: a zero divisor gives 0 (CCR.DIV_0_TRP clear), INT32_MIN / -1
// gives INT32_MIN.
#include <cstdint>
#include <limits>

#include "console.h"
#include "prng.h"

#ifndef DIVIDE_OPERANDS
#define DIVIDE_OPERANDS 5000
#endif

namespace {

constexpr unsigned long kOperands = DIVIDE_OPERANDS;

std::uint32_t udiv(std::uint32_t n, std::uint32_t d) {
  std::uint32_t q;
  __asm volatile("udiv %0, %1, %2" : "=r"(q) : "r"(n), "r"(d));
  return q;
}

std::int32_t sdiv(std::int32_t n, std::int32_t d) {
  std::int32_t q;
  __asm volatile("sdiv %0, %1, %2" : "=r"(q) : "r"(n), "r"(d));
  return q;
}

// Divisors of every width: the generator's word shifted right by 0..63.
std::uint64_t divisor64(Prng& prng) {
  const unsigned shift = prng.next32() & 63U;
  const std::uint64_t d = prng.next64() >> shift;
  return d != 0U ? d : 7U;
}

}  // namespace

int main() {
  console_init();
  Prng prng(0x13198A2E03707344ULL);
  Fnv1a unsigned64, signed64, words;

  for (unsigned long i = 0; i < kOperands; ++i) {
    const std::uint64_t n = prng.next64() >> (prng.next32() & 31U);
    const std::uint64_t d = divisor64(prng);
    unsigned64.add64(n / d);
    unsigned64.add64(n % d);

    const auto sn = static_cast<std::int64_t>(prng.next64());
    auto sd = static_cast<std::int64_t>(divisor64(prng));
    if ((i & 1U) != 0U) sd = -sd;
    if (!(sn == std::numeric_limits<std::int64_t>::min() && sd == -1)) {
      signed64.add64(static_cast<std::uint64_t>(sn / sd));
      signed64.add64(static_cast<std::uint64_t>(sn % sd));
    }

    const std::uint32_t wn = prng.next32();
    const std::uint32_t wd = prng.next32() >> (prng.next32() & 31U);
    words.add32(udiv(wn, wd));
    words.add32(static_cast<std::uint32_t>(
        sdiv(static_cast<std::int32_t>(wn), static_cast<std::int32_t>(wd | 0x80000000U))));
    if (wd != 0U) words.add32(wn % wd);
  }

  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  console_printf("u64 0x%08lX s64 0x%08lX u32/s32 0x%08lX over %lu operands\n",
                 static_cast<unsigned long>(unsigned64.value()),
                 static_cast<unsigned long>(signed64.value()),
                 static_cast<unsigned long>(words.value()), kOperands);
  console_printf("udiv 5/0 = %lu, sdiv -5/0 = %ld, sdiv INT32_MIN/-1 = %ld, sdiv -7/2 = %ld\n",
                 static_cast<unsigned long>(udiv(5U, 0U)), static_cast<long>(sdiv(-5, 0)),
                 static_cast<long>(sdiv(kMin, -1)), static_cast<long>(sdiv(-7, 2)));
  // Read back through volatile, so that the run-time library divides them.
  static volatile std::uint64_t big = 0xFFFFFFFFFFFFFFFFULL;
  static volatile std::int64_t least = std::numeric_limits<std::int64_t>::min();
  console_printf("2^64-1 / 3 = 0x%016llX, %% 10 = %llu, -2^63 / 7 = %lld\n",
                 static_cast<unsigned long long>(big / 3U),
                 static_cast<unsigned long long>(big % 10U), static_cast<long long>(least / 7));
  return 0;
}
