// Clock, pin and interrupt side of the peripherals, called back by the
// platform's init operations. They replace the platform's empty defaults by
// name, so they live in the image beside the handlers, not in a module.
#include "board_pins.h"
#include "stm32f4xx_hal.h"

namespace {
namespace pins = board_pins;
using pins::Use;
// Each peripheral's pins share one port: one set-up call each.
static_assert(pins::of(Use::Sck).port == pins::of(Use::Miso).port &&
              pins::of(Use::Sck).port == pins::of(Use::Mosi).port);
static_assert(pins::of(Use::ConsoleTx).port == pins::of(Use::ConsoleRx).port);
constexpr std::uint16_t kSpi3Pins = pins::mask(Use::Sck, Use::Miso, Use::Mosi);
constexpr std::uint16_t kUsart1Pins = pins::mask(Use::ConsoleTx, Use::ConsoleRx);
constexpr auto kSpi3Port = pins::of(Use::Sck).port;
constexpr auto kUsart1Port = pins::of(Use::ConsoleTx).port;
}  // namespace

extern "C" {

void HAL_MspInit(void) {
  __HAL_RCC_SYSCFG_CLK_ENABLE();
  __HAL_RCC_PWR_CLK_ENABLE();
}

void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) {
  GPIO_InitTypeDef GPIO_InitStruct{};
  if (hspi->Instance != SPI3) {
    return;
  }
  __HAL_RCC_SPI3_CLK_ENABLE();
  __HAL_RCC_GPIOB_CLK_ENABLE();
  // Clock, data in, data out.
  GPIO_InitStruct.Pin = kSpi3Pins;
  GPIO_InitStruct.Mode = pins::of(Use::Sck).mode;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
  GPIO_InitStruct.Alternate = pins::of(Use::Sck).alternate;
  HAL_GPIO_Init(pins::gpio(kSpi3Port), &GPIO_InitStruct);
  HAL_NVIC_SetPriority(SPI3_IRQn, 0U, 0U);
  HAL_NVIC_EnableIRQ(SPI3_IRQn);
}

void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
  GPIO_InitTypeDef GPIO_InitStruct{};
  if (huart->Instance != USART1) {
    return;
  }
  __HAL_RCC_USART1_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  // Transmit, receive.
  GPIO_InitStruct.Pin = kUsart1Pins;
  GPIO_InitStruct.Mode = pins::of(Use::ConsoleTx).mode;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
  GPIO_InitStruct.Alternate = pins::of(Use::ConsoleTx).alternate;
  HAL_GPIO_Init(pins::gpio(kUsart1Port), &GPIO_InitStruct);
  HAL_NVIC_SetPriority(USART1_IRQn, 0U, 0U);
  HAL_NVIC_EnableIRQ(USART1_IRQn);
}

}  // extern "C"
