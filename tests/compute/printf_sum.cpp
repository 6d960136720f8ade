// "%f" over many floats with picolibc's double printf (each float promoted
// to double, as the firmware prints its readings), the text folded into a
// checksum. The values span tiny to large magnitudes, both signs, the
// zeros, and a few infinities and NaNs.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "prng.h"

#ifndef PRINTF_VALUES
#define PRINTF_VALUES 1000
#endif

namespace {

constexpr unsigned long kValues = PRINTF_VALUES;

float value_from(std::uint32_t bits) {
  // Exponents 100..163: 2^-27 .. 2^36; every 64th value keeps its own
  // exponent field, which reaches the zeros, subnormals, infinities, NaNs.
  if ((bits & 0x3FU) != 0U) {
    const std::uint32_t exponent = 100U + ((bits >> 6) & 0x3FU);
    bits = (bits & 0x807FFFFFU) | (exponent << 23);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

int main() {
  console_init();
  Prng prng(0x243F6A8885A308D3ULL);
  Fnv1a sum;
  unsigned long characters = 0;
  char text[64] = "";
  for (unsigned long i = 0; i < kValues; ++i) {
    const float f = value_from(prng.next32());
    const int n = std::snprintf(text, sizeof text, "%f", static_cast<double>(f));
    for (int k = 0; k < n; ++k) sum.add(static_cast<std::uint8_t>(text[k]));
    characters += static_cast<unsigned long>(n);
  }
  console_printf("%%f of %lu floats: %lu characters, sum 0x%08lX, last \"%s\"\n", kValues,
                 characters, static_cast<unsigned long>(sum.value()), text);
  return 0;
}
