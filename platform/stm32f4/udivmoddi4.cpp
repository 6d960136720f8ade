// 64-bit unsigned division for the run-time ABI (__aeabi_uldivmod calls it).
//
// picolibc's "%f" formatting divides 64-bit values by small constants.
// libgcc's __udivmoddi4 is built for speed (about 700 bytes of flash); this
// one is restoring shift-and-subtract division, about a tenth of that, at
// most 64 steps per call: microseconds per formatted number at 16 MHz.
// Division by zero never reaches it (__aeabi_uldivmod traps it first).
#include <cstdint>

extern "C" std::uint64_t __udivmoddi4(std::uint64_t numerator, std::uint64_t denominator,
                                      std::uint64_t* remainder);

std::uint64_t __udivmoddi4(std::uint64_t numerator, std::uint64_t denominator,
                           std::uint64_t* remainder) {
  std::uint64_t quotient = 0U;
  if (denominator != 0U && denominator <= numerator) {
    // Line the divisor's top bit up with the dividend's, then take one
    // quotient bit per step on the way back down.
    int steps = __builtin_clzll(denominator) - __builtin_clzll(numerator);
    denominator <<= steps;
    for (; steps >= 0; --steps) {
      quotient <<= 1U;
      if (numerator >= denominator) {
        numerator -= denominator;
        quotient |= 1U;
      }
      denominator >>= 1U;
    }
  }
  if (remainder != nullptr) {
    *remainder = numerator;
  }
  return quotient;
}
