// Carrier board: the five analog routing lines and the two keys.
#pragma once

#include <cstdint>

#include "board_pins.h"
#include "stm32f4xx_hal.h"

// A line of the carrier board: a port of the MCU and a pin mask on it.
enum class stm32_tb_port : std::uint8_t { A, C, I };
struct stm32_tb_line_t {
  stm32_tb_port port;
  std::uint16_t pin;
};

// A line of the board's pin table, on a port the carrier uses.
constexpr stm32_tb_line_t stm32_tb_line(board_pins::Use use) {
  const board_pins::Pin& p = board_pins::of(use);
  return {p.port == board_pins::Port::A   ? stm32_tb_port::A
          : p.port == board_pins::Port::C ? stm32_tb_port::C
                                          : stm32_tb_port::I,
          p.mask()};
}

// Routing outputs.
inline constexpr stm32_tb_line_t STM32_TB_V_A_LINE =
    stm32_tb_line(board_pins::Use::VA);  // high: voltage
inline constexpr stm32_tb_line_t STM32_TB_CH1_4_LINE = stm32_tb_line(board_pins::Use::Ch1_4);
inline constexpr stm32_tb_line_t STM32_TB_CH5_8_LINE = stm32_tb_line(board_pins::Use::Ch5_8);
inline constexpr stm32_tb_line_t STM32_TB_CODE1_LINE = stm32_tb_line(board_pins::Use::Code1);
inline constexpr stm32_tb_line_t STM32_TB_CODE0_LINE = stm32_tb_line(board_pins::Use::Code0);
// Key inputs, low while pressed.
inline constexpr stm32_tb_line_t STM32_TB_KEY0_LINE = stm32_tb_line(board_pins::Use::Key0);
inline constexpr stm32_tb_line_t STM32_TB_KEY1_LINE = stm32_tb_line(board_pins::Use::Key1);
// Every line is on a port the carrier's type names.
constexpr bool stm32_tb_on_port(board_pins::Use use) {
  const board_pins::Port port = board_pins::of(use).port;
  return port == board_pins::Port::A || port == board_pins::Port::C || port == board_pins::Port::I;
}
static_assert(stm32_tb_on_port(board_pins::Use::VA) && stm32_tb_on_port(board_pins::Use::Ch1_4) &&
              stm32_tb_on_port(board_pins::Use::Ch5_8) &&
              stm32_tb_on_port(board_pins::Use::Code1) &&
              stm32_tb_on_port(board_pins::Use::Code0) && stm32_tb_on_port(board_pins::Use::Key0) &&
              stm32_tb_on_port(board_pins::Use::Key1));

extern "C" {

// Routes `channel` (1..8; 0 keeps the code lines, 9 and above select the
// 5..8 bank) in the voltage position (v_a_select 0) or the current position
// (any other value), then waits 200 ms for the switches to settle.
void stm32_tb_channel_select(std::uint8_t channel, std::uint8_t v_a_select);

// Polls the keys once. A debounced press of key 0 steps *channel through
// 1..8, one of key 1 flips *v_a_select; returns 1 after the keys are
// released, 0 at once when no key is down or the press was a bounce.
std::uint8_t key_scan(std::uint8_t* channel, std::uint8_t* v_a_select);

}  // extern "C"
