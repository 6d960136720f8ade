// The kolva module's bus frames and count conversion, shared by the driver
// and the fixed-wiring transport. Internal linkage: each object module keeps
// its own copy and exports none of it.
//
// Read frame:  CS low, 100 us, address | 0x80, 100 us, Size bytes in, 100 us, CS high.
// Write frame: CS low, 100 us, address, 100 us, Size bytes out, 50 us, CS high, 100 us.
// The bytes move in the SPI interrupt while the waits run; at 4 MHz a byte
// takes 2 us, so a transfer of up to 4 bytes, interrupt work included, ends
// well inside the wait behind its start. The caller's buffer and the local
// address byte stay alive until the routine returns.
#pragma once

#include <cstdint>

#include "stm32f4xx_hal.h"

namespace kolva_frame {
namespace {

constexpr std::uint8_t kReadFlag = 0x80U;
constexpr std::uint32_t kPassesPerMs = 5000U;  // loop passes per nominal unit
constexpr std::uint32_t kPassesPerUs = 10U;
constexpr std::uint32_t kGapUs = 100U;
constexpr std::uint32_t kWriteTailUs = 50U;

using DelayUs = void (*)(std::uint32_t);

struct ChipSelect {
  GPIO_TypeDef* port;
  std::uint16_t pin;
  void set(GPIO_PinState level) const { HAL_GPIO_WritePin(port, pin, level); }
};

// A refused start ends the frame with chip-select released, so that the next
// frame begins on a falling edge. Left low, the module would take the next
// frame for the tail of this one.
inline HAL_StatusTypeDef abort(const ChipSelect& cs, HAL_StatusTypeDef status) {
  cs.set(GPIO_PIN_SET);
  return status;
}

template <DelayUs wait_us>
HAL_StatusTypeDef read(SPI_HandleTypeDef* hspi, const ChipSelect& cs, std::uint8_t sub_address,
                       std::uint8_t* pData, std::uint16_t Size) {
  std::uint8_t send_buf = static_cast<std::uint8_t>(sub_address | kReadFlag);
  cs.set(GPIO_PIN_RESET);
  wait_us(kGapUs);
  HAL_StatusTypeDef status = HAL_SPI_Transmit_IT(hspi, &send_buf, 1U);
  if (status != HAL_OK) {
    return abort(cs, status);
  }
  wait_us(kGapUs);
  status = HAL_SPI_Receive_IT(hspi, pData, Size);
  if (status != HAL_OK) {
    return abort(cs, status);
  }
  wait_us(kGapUs);
  cs.set(GPIO_PIN_SET);
  return HAL_OK;
}

template <DelayUs wait_us>
HAL_StatusTypeDef write(SPI_HandleTypeDef* hspi, const ChipSelect& cs, std::uint8_t sub_address,
                        std::uint8_t* pData, std::uint16_t Size) {
  std::uint8_t send_buf = sub_address;  // bit 7 clear: a write
  cs.set(GPIO_PIN_RESET);
  wait_us(kGapUs);
  HAL_StatusTypeDef status = HAL_SPI_Transmit_IT(hspi, &send_buf, 1U);
  if (status != HAL_OK) {
    return abort(cs, status);
  }
  wait_us(kGapUs);
  status = HAL_SPI_Transmit_IT(hspi, pData, Size);
  if (status != HAL_OK) {
    return abort(cs, status);
  }
  wait_us(kWriteTailUs);
  cs.set(GPIO_PIN_SET);
  wait_us(kGapUs);
  return HAL_OK;
}

// 24-bit two's-complement count to V or mA: 2^17 counts per unit. Both steps
// are exact in single precision (24 significant bits, power-of-two scale).
inline float count_to_float(std::uint32_t num) {
  constexpr float kCountsPerUnit = 131072.0F;
  constexpr std::uint32_t kSignBit = 0x800000U;
  constexpr std::uint32_t kCountRange = 0x1000000U;
  if (num < kSignBit) {
    return static_cast<float>(num) / kCountsPerUnit;
  }
  return -(static_cast<float>(kCountRange - num) / kCountsPerUnit);
}

}  // namespace
}  // namespace kolva_frame
