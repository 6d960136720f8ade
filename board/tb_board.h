// Carrier board: the five analog routing lines and the two keys.
#pragma once

#include <cstdint>

#include "stm32f4xx_hal.h"

// A line of the carrier board: a port of the MCU and a pin mask on it.
enum class stm32_tb_port : std::uint8_t { A, C, I };
struct stm32_tb_line_t {
  stm32_tb_port port;
  std::uint16_t pin;
};

// Routing outputs.
inline constexpr stm32_tb_line_t STM32_TB_V_A_LINE{stm32_tb_port::A, GPIO_PIN_6};  // high: voltage
inline constexpr stm32_tb_line_t STM32_TB_CH1_4_LINE{stm32_tb_port::A, GPIO_PIN_11};
inline constexpr stm32_tb_line_t STM32_TB_CH5_8_LINE{stm32_tb_port::A, GPIO_PIN_12};
inline constexpr stm32_tb_line_t STM32_TB_CODE1_LINE{stm32_tb_port::A, GPIO_PIN_7};
inline constexpr stm32_tb_line_t STM32_TB_CODE0_LINE{stm32_tb_port::A, GPIO_PIN_8};
// Key inputs, low while pressed.
inline constexpr stm32_tb_line_t STM32_TB_KEY0_LINE{stm32_tb_port::I, GPIO_PIN_8};
inline constexpr stm32_tb_line_t STM32_TB_KEY1_LINE{stm32_tb_port::C, GPIO_PIN_13};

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
