// Float-to-double conversion for the run-time ABI (__aeabi_f2d).
//
// The FPv4-SP unit has no double precision, so "%f" of a float goes through
// this helper. libgcc keeps it in one object with the whole double adder
// (about 900 bytes of flash); this image needs only the conversion, which
// is exact: every float is a double. Base procedure-call standard, as for
// every run-time helper: the float's bits in r0, the double's in r0:r1.
#include <cstdint>

extern "C" std::uint64_t __aeabi_f2d(std::uint32_t bits);

std::uint64_t __aeabi_f2d(std::uint32_t bits) {
  constexpr std::uint32_t kMantissaBits = 23U;
  constexpr std::uint32_t kMantissaMask = (1U << kMantissaBits) - 1U;
  constexpr std::uint32_t kQuietBit = 1U << 22;
  constexpr std::uint32_t kFloatExpMax = 0xFFU;
  constexpr std::uint32_t kDoubleExpMax = 0x7FFU;
  constexpr std::uint32_t kRebias = 1023U - 127U;

  const std::uint64_t sign = static_cast<std::uint64_t>(bits >> 31) << 63;
  std::uint32_t exponent = (bits >> kMantissaBits) & kFloatExpMax;
  std::uint32_t mantissa = bits & kMantissaMask;

  if (exponent == kFloatExpMax) {
    // Infinity stays infinity; a NaN keeps its payload and becomes quiet.
    exponent = kDoubleExpMax;
    if (mantissa != 0U) {
      mantissa |= kQuietBit;
    }
  } else if (exponent != 0U) {
    exponent += kRebias;
  } else if (mantissa != 0U) {
    // Subnormal float, normal double: move the leading one up to the hidden
    // bit (bit 23); each place shifted lowers the exponent by one.
    const auto shift = static_cast<std::uint32_t>(__builtin_clz(mantissa)) - 8U;
    mantissa = (mantissa << shift) & kMantissaMask;
    exponent = kRebias + 1U - shift;
  }  // else: signed zero, exponent and mantissa 0
  return sign | (static_cast<std::uint64_t>(exponent) << 52) |
         (static_cast<std::uint64_t>(mantissa) << (52U - kMantissaBits));
}
