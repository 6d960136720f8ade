// The kolva module's register map: sub-addresses and register bits, as both
// the driver and the fixed-wiring transport name them.
#pragma once

#include <cstdint>

// Register sub-addresses. A read sets bit 7 of the address byte.
inline constexpr std::uint8_t KOLVA_CH1 = 0x00U;
inline constexpr std::uint8_t KOLVA_CH2 = 0x01U;
inline constexpr std::uint8_t KOLVA_CH3 = 0x02U;
inline constexpr std::uint8_t KOLVA_CH4 = 0x03U;
inline constexpr std::uint8_t KOLVA_CH5 = 0x04U;
inline constexpr std::uint8_t KOLVA_CH6 = 0x05U;
inline constexpr std::uint8_t KOLVA_CH7 = 0x06U;
inline constexpr std::uint8_t KOLVA_CH8 = 0x07U;
inline constexpr std::uint8_t KOLVA_CH_EN = 0x08U;
inline constexpr std::uint8_t KOLVA_MODE = 0x09U;
inline constexpr std::uint8_t KOLVA_STATUS = 0x0AU;
inline constexpr std::uint8_t KOLVA_RESET = 0x0BU;
inline constexpr std::uint8_t KOLVA_ID = 0x0CU;

// KOLVA_CH_EN: bit n-1 enables channel n.
inline constexpr std::uint8_t KOLVA_CH1_EN = 0x01U;
inline constexpr std::uint8_t KOLVA_CH2_EN = 0x02U;
inline constexpr std::uint8_t KOLVA_CH3_EN = 0x04U;
inline constexpr std::uint8_t KOLVA_CH4_EN = 0x08U;
inline constexpr std::uint8_t KOLVA_CH5_EN = 0x10U;
inline constexpr std::uint8_t KOLVA_CH6_EN = 0x20U;
inline constexpr std::uint8_t KOLVA_CH7_EN = 0x40U;
inline constexpr std::uint8_t KOLVA_CH8_EN = 0x80U;

// KOLVA_MODE: a set bit puts that channel pair into current measurement.
inline constexpr std::uint8_t KOLVA_ALL_VOLTAGE_MODE = 0x00U;
inline constexpr std::uint8_t KOLVA_C1_C2_ELECTRIC_MODE = 0x01U;
inline constexpr std::uint8_t KOLVA_C3_C4_ELECTRIC_MODE = 0x02U;
inline constexpr std::uint8_t KOLVA_C5_C6_ELECTRIC_MODE = 0x04U;
inline constexpr std::uint8_t KOLVA_C7_C8_ELECTRIC_MODE = 0x08U;
