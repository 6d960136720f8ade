// The measurement demonstration: sets the kolva module up, prints its
// identifier and status, then reads and prints the eight channels for ever,
// alternating voltage and current passes.
#pragma once

#include <cstdint>

#include "board_pins.h"
#include "kolva_core.h"

// Demo configuration.
inline constexpr std::uint8_t STM32_TB_V_A_SELECT = KOLVA_VOLTAGE_MODE;  // first pass
inline constexpr std::uint8_t KOLVA_CH_MODE = KOLVA_ALL_VOLTAGE_MODE;
// The module's chip-select, from the board's pin table. The port is a
// peripheral address, no constant expression on the chip: a macro.
#define KOLVA_CS_GPIOX (board_pins::gpio<board_pins::Use::ChipSelect>())
inline constexpr std::uint16_t KOLVA_CS_PIN = board_pins::of(board_pins::Use::ChipSelect).mask();
inline constexpr std::uint8_t KOLVA_CH_SELECT = KOLVA_OP_CHAN1;  // first channel of a pass
inline constexpr std::uint8_t KOLVA_CH_EN_OP = KOLVA_ALL_CH_EN;

extern "C" {

// Runs the demonstration on the module behind `hspi`. Returns -1 after the
// first failed driver call; never returns while the module answers.
int kolva_demo_entry(SPI_HandleTypeDef* hspi);

// One console line per set flag of a status byte, bit 0 first; bit 7 has none.
void status_printf(std::uint8_t status);

}  // extern "C"
