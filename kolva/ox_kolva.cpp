// Fixed-wiring transport of the kolva module.
#include "ox_kolva.h"

#include "busy_wait.h"

namespace {

constexpr std::uint8_t kReadFlag = 0x80U;
constexpr std::uint32_t kPassesPerMs = 5000U;
constexpr std::uint32_t kPassesPerUs = 10U;
constexpr std::uint32_t kFrameGapUs = 100U;
constexpr std::uint32_t kWriteTailUs = 50U;
constexpr std::uint32_t kInitSettleMs = 1000U;
constexpr std::uint16_t kChannelBytes = 3U;

constexpr float kCountsPerUnit = 131072.0F;
constexpr std::uint32_t kSignBit = 0x800000U;
constexpr std::uint32_t kCountRange = 0x1000000U;

// The module's chip-select, fixed by the wiring.
void chip_select(GPIO_PinState level) { HAL_GPIO_WritePin(GPIOD, GPIO_PIN_13, level); }

// A refused start ends the frame with chip-select released, so that the
// next frame starts on a falling edge.
HAL_StatusTypeDef abort_frame(HAL_StatusTypeDef status) {
  chip_select(GPIO_PIN_SET);
  return status;
}

}  // namespace

extern "C" {

void ox_delay_ms(std::uint32_t time) {
  for (std::uint32_t i = 0U; i < time; ++i) {
    busy_wait_passes(kPassesPerMs);
  }
}

void ox_delay_us(std::uint32_t time) {
  for (std::uint32_t i = 0U; i < time; ++i) {
    busy_wait_passes(kPassesPerUs);
  }
}

HAL_StatusTypeDef MX_KOLVA_Receive(SPI_HandleTypeDef* hspi, std::uint8_t sub_address,
                                   std::uint8_t* pData, std::uint16_t Size) {
  std::uint8_t send_buf = static_cast<std::uint8_t>(sub_address | kReadFlag);
  chip_select(GPIO_PIN_RESET);
  ox_delay_us(kFrameGapUs);
  HAL_StatusTypeDef status = HAL_SPI_Transmit_IT(hspi, &send_buf, 1U);
  if (status != HAL_OK) {
    return abort_frame(status);
  }
  ox_delay_us(kFrameGapUs);
  status = HAL_SPI_Receive_IT(hspi, pData, Size);
  if (status != HAL_OK) {
    return abort_frame(status);
  }
  ox_delay_us(kFrameGapUs);
  chip_select(GPIO_PIN_SET);
  return status;
}

HAL_StatusTypeDef MX_KOLVA_Transmit(SPI_HandleTypeDef* hspi, std::uint8_t sub_address,
                                    std::uint8_t* pData, std::uint16_t Size) {
  std::uint8_t send_buf = sub_address;
  chip_select(GPIO_PIN_RESET);
  ox_delay_us(kFrameGapUs);
  HAL_StatusTypeDef status = HAL_SPI_Transmit_IT(hspi, &send_buf, 1U);
  if (status != HAL_OK) {
    return abort_frame(status);
  }
  ox_delay_us(kFrameGapUs);
  status = HAL_SPI_Transmit_IT(hspi, pData, Size);
  if (status != HAL_OK) {
    return abort_frame(status);
  }
  ox_delay_us(kWriteTailUs);
  chip_select(GPIO_PIN_SET);
  ox_delay_us(kFrameGapUs);
  return status;
}

HAL_StatusTypeDef KOLVA_Receive_DATA(SPI_HandleTypeDef* hspi, std::uint8_t sub_address,
                                     std::uint8_t* pData) {
  return MX_KOLVA_Receive(hspi, sub_address, pData, kChannelBytes);
}

void MX_KOLVA_Init(SPI_HandleTypeDef* hspi3, ox_kolva_device_t* dev_config) {
  std::uint8_t mode = dev_config->ch_mode;
  static_cast<void>(MX_KOLVA_Transmit(hspi3, KOLVA_MODE, &mode, 1U));
  std::uint8_t enable = dev_config->ch_enable;
  static_cast<void>(MX_KOLVA_Transmit(hspi3, KOLVA_CH_EN, &enable, 1U));
  ox_delay_ms(kInitSettleMs);
}

float uint32_to_float(std::uint32_t num) {
  if (num < kSignBit) {
    return static_cast<float>(num) / kCountsPerUnit;
  }
  return -(static_cast<float>(kCountRange - num) / kCountsPerUnit);
}

}  // extern "C"
