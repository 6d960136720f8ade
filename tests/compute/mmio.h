// A memory-mapped register of the compute images: the word at `offset`
// from a unit's base address.
#pragma once

#include <cstdint>

inline volatile std::uint32_t& reg(std::uintptr_t base, std::uint32_t offset) {
  return *reinterpret_cast<volatile std::uint32_t*>(base + offset);
}
