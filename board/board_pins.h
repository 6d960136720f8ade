// The MCU's pins on this board and the configuration the firmware gives
// them: one table for main's set-up, the peripherals' pin hooks, the demo's
// chip-select, the carrier's routing lines and keys and the fixed-wiring
// transport. Every entry is a constant with internal linkage: nothing here
// adds a symbol to a module.
#pragma once

#include <cstdint>

#include "stm32f4xx_hal.h"

namespace board_pins {

enum class Port : std::uint8_t { A, B, C, D, E, F, G, H, I };

enum class Use : std::uint8_t {
  Key0,        // carrier key 0, low while pressed
  Key1,        // carrier key 1, low while pressed
  ChipSelect,  // kolva module chip-select, active low
  VA,          // carrier routing: high selects the voltage position
  Code1,       // carrier routing: channel code, high bit
  Code0,       // carrier routing: channel code, low bit
  Ch1_4,       // carrier routing: bank of channels 1-4
  Ch5_8,       // carrier routing: bank of channels 5-8
  Spare,       // not connected; held at a defined level
  Sck,         // SPI3 to the module
  Miso,
  Mosi,
  ConsoleTx,  // USART1 to the console
  ConsoleRx,
};

// The level an output gets before it becomes an output.
enum class Start : std::uint8_t { AsIs, Low, High };

struct Pin {
  Use use;
  Port port;
  std::uint8_t number;  // 0..15
  std::uint32_t mode;   // GPIO_MODE_*
  Start start;
  std::uint32_t alternate;  // GPIO_AF*, for the alternate-function pins

  constexpr std::uint16_t mask() const { return static_cast<std::uint16_t>(1U << number); }
  constexpr char letter() const { return static_cast<char>('A' + static_cast<int>(port)); }
};

// The general-purpose pins, in the order main's set-up brings them up.
constexpr Pin kGeneral[] = {
    {Use::Key0, Port::I, 8, GPIO_MODE_INPUT, Start::AsIs, 0},
    {Use::Key1, Port::C, 13, GPIO_MODE_INPUT, Start::AsIs, 0},
    {Use::ChipSelect, Port::D, 13, GPIO_MODE_OUTPUT_PP, Start::AsIs, 0},  // set high first
    {Use::Spare, Port::H, 14, GPIO_MODE_INPUT, Start::AsIs, 0},
    {Use::Spare, Port::A, 1, GPIO_MODE_OUTPUT_PP, Start::Low, 0},
    {Use::VA, Port::A, 6, GPIO_MODE_OUTPUT_PP, Start::Low, 0},
    {Use::Code1, Port::A, 7, GPIO_MODE_OUTPUT_PP, Start::Low, 0},
    {Use::Code0, Port::A, 8, GPIO_MODE_OUTPUT_PP, Start::High, 0},
    {Use::Ch1_4, Port::A, 11, GPIO_MODE_OUTPUT_PP, Start::Low, 0},
    {Use::Ch5_8, Port::A, 12, GPIO_MODE_OUTPUT_PP, Start::Low, 0},
    {Use::Spare, Port::B, 12, GPIO_MODE_OUTPUT_PP, Start::High, 0},
    {Use::Spare, Port::B, 13, GPIO_MODE_OUTPUT_PP, Start::High, 0},
    {Use::Spare, Port::B, 14, GPIO_MODE_OUTPUT_PP, Start::High, 0},
};

// The pins of SPI3 and USART1, in their alternate functions.
constexpr Pin kAlternate[] = {
    {Use::Sck, Port::B, 3, GPIO_MODE_AF_PP, Start::AsIs, GPIO_AF6_SPI3},
    {Use::Miso, Port::B, 4, GPIO_MODE_AF_PP, Start::AsIs, GPIO_AF6_SPI3},
    {Use::Mosi, Port::B, 5, GPIO_MODE_AF_PP, Start::AsIs, GPIO_AF6_SPI3},
    {Use::ConsoleTx, Port::A, 9, GPIO_MODE_AF_PP, Start::AsIs, GPIO_AF7_USART1},
    {Use::ConsoleRx, Port::A, 10, GPIO_MODE_AF_PP, Start::AsIs, GPIO_AF7_USART1},
};

// The pin of a use that has one pin (every use but Spare).
constexpr const Pin& of(Use use) {
  for (const Pin& p : kAlternate)
    if (p.use == use) return p;
  for (const Pin& p : kGeneral)
    if (p.use == use) return p;
  return kGeneral[0];
}

// The pins of one peripheral's port as one mask, for a single set-up call.
constexpr std::uint16_t mask(Use first, Use second) {
  return of(first).mask() | of(second).mask();
}
constexpr std::uint16_t mask(Use first, Use second, Use third) {
  return static_cast<std::uint16_t>(mask(first, second) | of(third).mask());
}

// The port's registers. A peripheral address is no constant expression on
// the chip, so this is a function; with a constant port it folds away.
inline GPIO_TypeDef* gpio(Port port) {
  switch (port) {
    case Port::A:
      return GPIOA;
    case Port::B:
      return GPIOB;
    case Port::C:
      return GPIOC;
    case Port::D:
      return GPIOD;
    case Port::E:
      return GPIOE;
    case Port::F:
      return GPIOF;
    case Port::G:
      return GPIOG;
    case Port::H:
      return GPIOH;
    case Port::I:
      break;
  }
  return GPIOI;
}

// The port of a use's pin, looked up when compiling.
template <Use use>
GPIO_TypeDef* gpio() {
  constexpr Port port = of(use).port;
  return gpio(port);
}

}  // namespace board_pins
