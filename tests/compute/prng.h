// A small deterministic generator for the images' operands (xorshift64*).
#pragma once

#include <cstdint>

class Prng {
 public:
  explicit Prng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next64() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  std::uint32_t next32() { return static_cast<std::uint32_t>(next64() >> 32); }

 private:
  std::uint64_t state_;
};

// FNV-1a, to fold results into one printed figure.
class Fnv1a {
 public:
  void add(std::uint8_t byte) { hash_ = (hash_ ^ byte) * 0x01000193U; }
  void add32(std::uint32_t word) {
    for (int i = 0; i < 4; ++i) add(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  void add64(std::uint64_t word) {
    add32(static_cast<std::uint32_t>(word));
    add32(static_cast<std::uint32_t>(word >> 32));
  }
  std::uint32_t value() const { return hash_; }

 private:
  std::uint32_t hash_ = 0x811C9DC5U;
};
