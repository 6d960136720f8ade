// Fixed-wiring transport of the kolva module: the SPI handle is passed
// directly, chip-select is PD13, and every routine returns the platform's
// own status. Frames are those of the descriptor-based driver; the two are
// alternatives and never linked into the same image (several names clash).
#pragma once

#include <cstdint>

#include "stm32f4xx_hal.h"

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

// Start configuration written by MX_KOLVA_Init. Owned by the caller.
typedef struct {
  std::uint8_t ch_enable;  // for KOLVA_CH_EN
  std::uint8_t ch_mode;    // for KOLVA_MODE
} ox_kolva_device_t;

extern "C" {

// Writes ch_mode, then ch_enable, then lets the module settle for 1 s.
// Neither status is examined: both writes and the wait always happen.
void MX_KOLVA_Init(SPI_HandleTypeDef* hspi3, ox_kolva_device_t* dev_config);

// The status of the first refused start, or HAL_OK.
HAL_StatusTypeDef MX_KOLVA_Receive(SPI_HandleTypeDef* hspi, std::uint8_t sub_address,
                                   std::uint8_t* pData, std::uint16_t Size);
HAL_StatusTypeDef MX_KOLVA_Transmit(SPI_HandleTypeDef* hspi, std::uint8_t sub_address,
                                    std::uint8_t* pData, std::uint16_t Size);
// The three raw bytes of a channel register, least significant first.
HAL_StatusTypeDef KOLVA_Receive_DATA(SPI_HandleTypeDef* hspi, std::uint8_t sub_address,
                                     std::uint8_t* pData);

void ox_delay_ms(std::uint32_t time);
void ox_delay_us(std::uint32_t time);

// A 24-bit two's-complement count, in units of 1/131072.
float uint32_to_float(std::uint32_t num);

}  // extern "C"
