// CRC-32 (IEEE 802.3, reflected, polynomial 0xEDB88320) by a 256-entry table
// built at start, over a pseudo-random buffer fed ROUNDS times in a row.
#include <array>
#include <cstddef>
#include <cstdint>

#include "console.h"
#include "prng.h"

#ifndef CRC_BYTES
#define CRC_BYTES 4096
#endif
#ifndef CRC_ROUNDS
#define CRC_ROUNDS 8
#endif

namespace {

std::array<std::uint32_t, 256> table;
std::array<std::uint8_t, CRC_BYTES> buffer;

void make_table() {
  for (std::uint32_t n = 0; n < table.size(); ++n) {
    std::uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1U) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
}

// The running register, without the final inversion.
std::uint32_t update(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFFU] ^ (crc >> 8);
  return crc;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  return ~update(0xFFFFFFFFU, data, size);
}

}  // namespace

int main() {
  console_init();
  make_table();
  Prng prng(0x9E3779B97F4A7C15ULL);
  for (auto& byte : buffer) byte = static_cast<std::uint8_t>(prng.next32());

  static constexpr std::uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const std::uint32_t check = crc32(kCheck, sizeof kCheck);

  std::uint32_t crc = 0xFFFFFFFFU;
  for (int round = 0; round < CRC_ROUNDS; ++round) crc = update(crc, buffer.data(), buffer.size());
  console_printf("crc32(\"123456789\") = 0x%08lX\n", static_cast<unsigned long>(check));
  console_printf("crc32 of %u bytes x %d = 0x%08lX\n", static_cast<unsigned>(buffer.size()),
                 CRC_ROUNDS, static_cast<unsigned long>(~crc));
  return 0;
}
