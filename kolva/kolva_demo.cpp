// The measurement demonstration.
#include "kolva_demo.h"

#include <array>
#include <cstdio>

#include "console_delay.h"
#include "tb_board.h"

namespace {

constexpr std::uint32_t kAfterReadMs = 1000U;
constexpr std::uint32_t kAfterSwitchMs = 1000U;
constexpr std::uint8_t kPassEnd = KOLVA_OP_NUM + 1U;
constexpr std::size_t kLineBytes = 128U;

constexpr std::array<const char*, 7> kStatusLines{
    "sub addr error\n", "regs error\n",      "regs fail\n",           "spi error\n",
    "adc read error\n", "parameter error\n", "channel data update\n",
};

}  // namespace

extern "C" {

void status_printf(std::uint8_t status) {
  // The lines hold no conversions: they go out as they stand, without a
  // trip through the formatter and its stack.
  for (std::size_t bit = 0U; bit < kStatusLines.size(); ++bit) {
    if ((status & (1U << bit)) != 0U) {
      ptintf_info(kStatusLines[bit]);
    }
  }
}

int kolva_demo_entry(SPI_HandleTypeDef* hspi) {
  std::uint32_t id = 0U;
  std::uint8_t status = 0U;
  std::uint8_t channel = KOLVA_CH_SELECT;
  std::uint8_t v_a_select = STM32_TB_V_A_SELECT;
  std::array<float, KOLVA_OP_NUM> chan_data{};
  std::array<char, kLineBytes> uart_buf{};

  stm32_tb_channel_select(KOLVA_CH_SELECT, STM32_TB_V_A_SELECT);

  ox_kolva_device_t kolva_dev{hspi, KOLVA_CS_GPIOX, KOLVA_CS_PIN, KOLVA_CH_EN_OP, KOLVA_CH_MODE};
  if (kolva_init(&kolva_dev) < 0) {
    return KOLVA_FUN_ERROR;
  }
  if (kolva_get_id(&kolva_dev, &id) < 0) {
    return KOLVA_FUN_ERROR;
  }
  std::snprintf(uart_buf.data(), uart_buf.size(), "id: 0x%x\n", static_cast<unsigned>(id));
  ptintf_info(uart_buf.data());
  if (kolva_get_status(&kolva_dev, &status) < 0) {
    return KOLVA_FUN_ERROR;
  }
  status_printf(status);

  for (;;) {
    const bool voltage = v_a_select == KOLVA_VOLTAGE_MODE;
    ptintf_info(voltage ? "Current Voltage mode:\n" : "Current Anneter mode:\n");
    while (channel < kPassEnd) {
      if (kolva_ch_data_get(&kolva_dev, channel, chan_data.data()) < 0) {
        return KOLVA_FUN_ERROR;
      }
      const float Voltage_Current = chan_data[0];
      if (voltage) {
        std::snprintf(uart_buf.data(), uart_buf.size(), "channel %d voltage: %f V\n", int{channel},
                      static_cast<double>(Voltage_Current));
      } else {
        std::snprintf(uart_buf.data(), uart_buf.size(), "channel %d anneter: %f mA\n", int{channel},
                      static_cast<double>(Voltage_Current));
      }
      ptintf_info(uart_buf.data());
      ++channel;
      // Route the next channel now: it settles during the pause.
      stm32_tb_channel_select(channel, v_a_select);
      delay_ms(kAfterReadMs);
    }
    channel = KOLVA_CH_SELECT;
    v_a_select = v_a_select == KOLVA_VOLTAGE_MODE ? KOLVA_ANNETER_MODE : KOLVA_VOLTAGE_MODE;
    // The carrier switches before the module does.
    stm32_tb_channel_select(channel, v_a_select);
    if (kolva_ch_mode_set(&kolva_dev, KOLVA_OP_ALL_CHAN, v_a_select) < 0) {
      return KOLVA_FUN_ERROR;
    }
    delay_ms(kAfterSwitchMs);
    ptintf_info("\n\n");
  }
}

}  // extern "C"
