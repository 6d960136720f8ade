// GPIO: pin set-up, read, and set/reset through BSRR (RM0090 section 8).
#include "stm32f4xx_hal.h"

namespace {

constexpr std::uint32_t kPinsPerPort = 16U;
constexpr std::uint32_t kPinsPerAfr = 8U;
constexpr std::uint32_t kModerAf = 0x2U;
constexpr std::uint32_t kModerAnalog = 0x3U;

// Replaces the `width`-bit field of pin `pin` in a per-pin register.
void set_pin_field(volatile std::uint32_t& reg, std::uint32_t pin, std::uint32_t width,
                   std::uint32_t value) {
  const std::uint32_t shift = pin * width;
  const std::uint32_t mask = ((1U << width) - 1U) << shift;
  reg = (reg & ~mask) | ((value << shift) & mask);
}

}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
  const std::uint32_t moder = GPIO_Init->Mode & GPIO_MODE_MODER_MASK;
  const bool drives = moder == GPIO_MODE_OUTPUT_PP || moder == kModerAf;
  for (std::uint32_t pin = 0U; pin < kPinsPerPort; ++pin) {
    if ((GPIO_Init->Pin & (1U << pin)) == 0U) {
      continue;
    }
    // Output stage, pulls and alternate function first, so that the pin
    // starts in its final configuration when MODER switches it over.
    if (drives) {
      set_pin_field(GPIOx->OSPEEDR, pin, 2U, GPIO_Init->Speed);
      set_pin_field(GPIOx->OTYPER, pin, 1U, (GPIO_Init->Mode & GPIO_MODE_OD_FLAG) != 0U ? 1U : 0U);
    }
    if (moder != kModerAnalog) {
      set_pin_field(GPIOx->PUPDR, pin, 2U, GPIO_Init->Pull);
    }
    if (moder == kModerAf) {
      set_pin_field(GPIOx->AFR[pin / kPinsPerAfr], pin % kPinsPerAfr, 4U, GPIO_Init->Alternate);
    }
    set_pin_field(GPIOx->MODER, pin, 2U, moder);
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin) {
  return (GPIOx->IDR & GPIO_Pin) != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

// One BSRR write: set bits in the low half, reset bits in the high half; the
// other pins of the port are untouched.
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin, GPIO_PinState PinState) {
  GPIOx->BSRR = PinState != GPIO_PIN_RESET ? GPIO_Pin : static_cast<std::uint32_t>(GPIO_Pin) << 16U;
}

}  // extern "C"
