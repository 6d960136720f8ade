// The image's own run-time helpers, built for the host and held against the
// host's arithmetic: __aeabi_f2d (float to double, exact) and __udivmoddi4
// (64-bit unsigned division with remainder).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>

extern "C" std::uint64_t __aeabi_f2d(std::uint32_t bits);
extern "C" std::uint64_t __udivmoddi4(std::uint64_t numerator, std::uint64_t denominator,
                                      std::uint64_t* remainder);

namespace {

std::uint64_t host_f2d(std::uint32_t bits) {
  float f = 0.0F;
  std::memcpy(&f, &bits, sizeof f);
  const double d = static_cast<double>(f);
  std::uint64_t out = 0U;
  std::memcpy(&out, &d, sizeof out);
  return out;
}

// Every sign and exponent, including zero/subnormal (0) and infinity/NaN
// (255), with mantissas at the edges and spread over the range. NaNs come
// out quiet with their payload, as the host's conversion makes them.
TEST(AeabiF2d, MatchesTheHostConversionForEveryExponent) {
  for (std::uint32_t sign_exponent = 0U; sign_exponent < 512U; ++sign_exponent) {
    for (std::uint32_t mantissa = 0U; mantissa < (1U << 23); mantissa += 4099U) {
      for (const std::uint32_t m : {mantissa, mantissa ^ 0x7FFFFFU, 1U, 0x400000U, 0x000001U}) {
        const std::uint32_t bits = (sign_exponent << 23) | (m & 0x7FFFFFU);
        ASSERT_EQ(__aeabi_f2d(bits), host_f2d(bits)) << std::hex << "float bits 0x" << bits;
      }
    }
  }
}

// The subnormal path normalises by the leading-zero count: all of them.
TEST(AeabiF2d, MatchesTheHostConversionForEverySubnormal) {
  for (const std::uint32_t sign : {0U, 0x80000000U}) {
    for (std::uint32_t mantissa = 1U; mantissa < (1U << 23); ++mantissa) {
      const std::uint32_t bits = sign | mantissa;
      ASSERT_EQ(__aeabi_f2d(bits), host_f2d(bits)) << std::hex << "float bits 0x" << bits;
    }
  }
}

void expect_division(std::uint64_t n, std::uint64_t d) {
  std::uint64_t remainder = ~0ULL;
  const std::uint64_t quotient = __udivmoddi4(n, d, &remainder);
  ASSERT_EQ(quotient, n / d) << n << " / " << d;
  ASSERT_EQ(remainder, n % d) << n << " % " << d;
}

TEST(Udivmoddi4, MatchesTheHostAroundEveryPowerOfTwo) {
  for (unsigned i = 0U; i < 64U; ++i) {
    for (unsigned j = 0U; j < 64U; ++j) {
      for (const std::uint64_t dn : {0ULL, 1ULL, ~0ULL}) {
        for (const std::uint64_t dd : {0ULL, 1ULL, ~0ULL}) {
          const std::uint64_t d = (1ULL << j) + dd;
          if (d != 0U) {
            expect_division((1ULL << i) + dn, d);
          }
        }
      }
    }
  }
}

// What picolibc's number formatting divides by, and random operands of
// every length.
TEST(Udivmoddi4, MatchesTheHostForRandomOperands) {
  std::mt19937_64 random(20261218U);
  for (const std::uint64_t d : {5ULL, 10ULL, 100ULL, 10000ULL, 100000000ULL, 1000000000ULL}) {
    for (int i = 0; i < 20000; ++i) {
      expect_division(random(), d);
    }
  }
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t n = random() >> (random() % 64U);
    const std::uint64_t d = random() >> (random() % 64U);
    if (d != 0U) {
      expect_division(n, d);
    }
  }
}

TEST(Udivmoddi4, ToleratesANullRemainder) {
  EXPECT_EQ(__udivmoddi4(1000U, 7U, nullptr), 142U);
}

}  // namespace
