// SysTick (ARMv7-M system control space) on the core clock, with its
// interrupt, for the compute images that take one.
#pragma once

#include <cstdint>

#include "mmio.h"

namespace systick {

constexpr std::uintptr_t kCsr = 0xE000E010U;
constexpr std::uintptr_t kRvr = 0xE000E014U;
constexpr std::uintptr_t kCvr = 0xE000E018U;
constexpr std::uint32_t kEnableTickCoreClock = 7U;  // ENABLE, TICKINT, CLKSOURCE

using ::reg;

// An interrupt every `period` core cycles, the first a period from now.
inline void start(std::uint32_t period) {
  reg(kRvr) = period - 1U;
  reg(kCvr) = 0U;
  reg(kCsr) = kEnableTickCoreClock;
}

inline void stop() {
  reg(kCsr) = 0U;
}

}  // namespace systick
