// Fixed-wiring transport of the kolva module.
#include "ox_kolva.h"

#include "board_pins.h"
#include "busy_wait.h"
#include "kolva_frame.h"

namespace {

constexpr std::uint32_t kInitSettleMs = 1000U;
constexpr std::uint16_t kChannelBytes = 3U;

// The module's chip-select, fixed by the wiring.
constexpr std::uint16_t kChipSelectPin = board_pins::of(board_pins::Use::ChipSelect).mask();
kolva_frame::ChipSelect chip_select() {
  return {board_pins::gpio<board_pins::Use::ChipSelect>(), kChipSelectPin};
}

}  // namespace

extern "C" {

void ox_delay_ms(std::uint32_t time) {
  busy_wait_units(time, kolva_frame::kPassesPerMs);
}

void ox_delay_us(std::uint32_t time) {
  busy_wait_units(time, kolva_frame::kPassesPerUs);
}

HAL_StatusTypeDef MX_KOLVA_Receive(SPI_HandleTypeDef* hspi, std::uint8_t sub_address,
                                   std::uint8_t* pData, std::uint16_t Size) {
  return kolva_frame::read<ox_delay_us>(hspi, chip_select(), sub_address, pData, Size);
}

HAL_StatusTypeDef MX_KOLVA_Transmit(SPI_HandleTypeDef* hspi, std::uint8_t sub_address,
                                    std::uint8_t* pData, std::uint16_t Size) {
  return kolva_frame::write<ox_delay_us>(hspi, chip_select(), sub_address, pData, Size);
}

HAL_StatusTypeDef KOLVA_Receive_DATA(SPI_HandleTypeDef* hspi, std::uint8_t sub_address,
                                     std::uint8_t* pData) {
  return MX_KOLVA_Receive(hspi, sub_address, pData, kChannelBytes);
}

void MX_KOLVA_Init(SPI_HandleTypeDef* hspi3, ox_kolva_device_t* dev_config) {
  // Neither status is examined: both writes and the wait always happen.
  std::uint8_t mode = dev_config->ch_mode;
  static_cast<void>(MX_KOLVA_Transmit(hspi3, KOLVA_MODE, &mode, 1U));
  std::uint8_t enable = dev_config->ch_enable;
  static_cast<void>(MX_KOLVA_Transmit(hspi3, KOLVA_CH_EN, &enable, 1U));
  ox_delay_ms(kInitSettleMs);
}

float uint32_to_float(std::uint32_t num) {
  return kolva_frame::count_to_float(num);
}

}  // extern "C"
