// The STM32F429's memory map and the board's time base.
#pragma once

#include <cstdint>

#include "models/peripheral.h"

namespace vboard {

inline constexpr std::uint32_t kCoreClockHz = 16'000'000;
inline constexpr Cycles cycles_from_seconds(double s) {
  return static_cast<Cycles>(s * kCoreClockHz + 0.5);
}
inline constexpr double seconds_from_cycles(Cycles c) {
  return static_cast<double>(c) / kCoreClockHz;
}
inline constexpr std::uint64_t ns_from_cycles(Cycles c) {
  return c * 125U / 2U;
}
inline constexpr double us_from_cycles(Cycles c) {
  return static_cast<double>(c) / 16.0;
}

namespace memory_map {
inline constexpr std::uint32_t kFlash = 0x08000000U, kFlashSize = 2U << 20;
inline constexpr std::uint32_t kSram = 0x20000000U, kSramSize = 192U << 10;
inline constexpr std::uint32_t kCcm = 0x10000000U, kCcmSize = 64U << 10;
// Bit-band: each word of the alias is one bit of the first 1 MiB of SRAM.
inline constexpr std::uint32_t kSramBitBand = 0x22000000U, kSramBitBandSize = 0x02000000U;
inline constexpr std::uint32_t kPeripherals = 0x40000000U, kPeripheralsSize = 0x00080000U;
inline constexpr std::uint32_t kPeripheralBitBand = 0x42000000U;
inline constexpr std::uint32_t kPpb = 0xE0000000U, kPpbSize = 0x00100000U;
// The units the board wires to the outside world (units.cpp places them).
inline constexpr std::uint32_t kSpi3 = 0x40003C00U, kUsart1 = 0x40011000U;
}  // namespace memory_map

// Interrupt lines of the units modelled here (units.cpp places them).
inline constexpr int kAdcIrq = 18;  // ADC1, ADC2 and ADC3
inline constexpr int kUsart1Irq = 37;
inline constexpr int kSpi3Irq = 51;

}  // namespace vboard
