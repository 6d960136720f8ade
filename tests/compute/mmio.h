// A memory-mapped register of the compute images: the word at an address,
// or at `offset` from a unit's base address.
#pragma once

#include <cstdint>

inline volatile std::uint32_t& reg(std::uintptr_t address) {
  return *reinterpret_cast<volatile std::uint32_t*>(address);
}

inline volatile std::uint32_t& reg(std::uintptr_t base, std::uint32_t offset) {
  return *reinterpret_cast<volatile std::uint32_t*>(base + offset);
}
