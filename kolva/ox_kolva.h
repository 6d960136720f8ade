// Fixed-wiring transport of the kolva module: the SPI handle is passed
// directly, chip-select is PD13, and every routine returns the platform's
// own status. Frames are those of the descriptor-based driver; the two are
// alternatives and never linked into the same image (several names clash).
#pragma once

#include <cstdint>

#include "kolva_registers.h"
#include "stm32f4xx_hal.h"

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
