// Carrier board: routing lines and keys.
#include "tb_board.h"

#include "console_delay.h"

namespace {

constexpr std::uint32_t kSettleMs = 200U;
constexpr std::uint32_t kDebounceMs = 30U;
constexpr std::uint8_t kLastLowBankChannel = 4U;
constexpr unsigned kChannelsPerBank = 4U;
constexpr unsigned kChannelWrap = 9U;

GPIO_TypeDef* gpio(stm32_tb_port port) {
  switch (port) {
    case stm32_tb_port::A:
      return GPIOA;
    case stm32_tb_port::C:
      return GPIOC;
    case stm32_tb_port::I:
      break;
  }
  return GPIOI;
}

GPIO_PinState level(bool high) {
  return high ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void write(const stm32_tb_line_t& line, bool high) {
  HAL_GPIO_WritePin(gpio(line.port), line.pin, level(high));
}

bool released(const stm32_tb_line_t& line) {
  return HAL_GPIO_ReadPin(gpio(line.port), line.pin) == GPIO_PIN_SET;
}

}  // namespace

extern "C" {

void stm32_tb_channel_select(std::uint8_t channel, std::uint8_t v_a_select) {
  // One line per write, in this order; the lines pass through intermediate
  // combinations that the settling wait covers.
  write(STM32_TB_V_A_LINE, v_a_select == 0U);
  const bool low_bank = channel <= kLastLowBankChannel;
  write(STM32_TB_CH1_4_LINE, low_bank);
  write(STM32_TB_CH5_8_LINE, !low_bank);
  if (channel >= 1U) {
    const unsigned code = (channel - 1U) % kChannelsPerBank;
    write(STM32_TB_CODE1_LINE, (code & 2U) != 0U);
    write(STM32_TB_CODE0_LINE, (code & 1U) != 0U);
  }
  delay_ms(kSettleMs);
}

std::uint8_t key_scan(std::uint8_t* channel, std::uint8_t* v_a_select) {
  bool key0_up = released(STM32_TB_KEY0_LINE);
  bool key1_up = released(STM32_TB_KEY1_LINE);
  if (key0_up && key1_up) {
    return 0U;
  }
  delay_ms(kDebounceMs);
  key0_up = released(STM32_TB_KEY0_LINE);
  key1_up = released(STM32_TB_KEY1_LINE);
  if (key0_up && key1_up) {
    return 0U;  // a bounce
  }
  if (!key0_up) {
    const unsigned next = (unsigned{*channel} + 1U) % kChannelWrap;  // 255 + 1 is 256 here
    *channel = static_cast<std::uint8_t>(next == 0U ? 1U : next);
  }
  if (!key1_up) {
    *v_a_select = *v_a_select == 0U ? 1U : 0U;
  }
  // Wait until key 0 and then key 1 read released back to back.
  do {
    while (!released(STM32_TB_KEY0_LINE)) {
    }
  } while (!released(STM32_TB_KEY1_LINE));
  return 1U;
}

}  // extern "C"
