// Driver of the kolva acquisition module.
#include "kolva_core.h"

#include <array>
#include <cstddef>

#include "busy_wait.h"
#include "kolva_frame.h"
#include "kolva_reset_key.h"

namespace {

// Settling times of the module.
constexpr std::uint32_t kInitSettleMs = 1000U;
constexpr std::uint32_t kResetSettleMs = 1500U;
constexpr std::uint32_t kInputSwitchMs = 1000U;
constexpr std::uint32_t kRegisterReadGapUs = 10U;

constexpr std::uint16_t kChannelBytes = 3U;
constexpr std::uint16_t kWordBytes = 4U;

kolva_frame::ChipSelect chip_select_of(const ox_kolva_device_t* dev) {
  return {dev->cs_pgiox, dev->cs_pin};
}

int result_of(HAL_StatusTypeDef status) {
  return status == HAL_OK ? KOLVA_FUN_OK : KOLVA_FUN_ERROR;
}

template <std::size_t N>
std::uint32_t little_endian(const std::array<std::uint8_t, N>& bytes) {
  static_assert(N <= 4U, "a register value is at most 32 bits");
  std::uint32_t value = 0U;
  for (std::size_t i = N; i-- > 0U;) {
    value = (value << 8U) | bytes[i];
  }
  return value;
}

// The mode and enable registers hold one bit per channel (enable) or per
// channel pair (mode); single-channel access is a read-modify-write.
struct ChannelRegister {
  std::uint8_t address;
  std::uint8_t all_set;  // value written for "all channels on / in current mode"
  std::uint8_t channels_per_bit;
};
constexpr ChannelRegister kModeRegister{KOLVA_MODE, KOLVA_ALL_ANNETER_MODE, 2U};
constexpr ChannelRegister kEnableRegister{KOLVA_CH_EN, KOLVA_ALL_CH_EN, 1U};

constexpr unsigned bit_of(const ChannelRegister& reg, std::uint8_t chan) {
  return static_cast<unsigned>(chan - 1U) / reg.channels_per_bit;
}

int register_get(ox_kolva_device_t* dev, const ChannelRegister& reg, std::uint8_t chan,
                 std::uint8_t* p_value) {
  if (dev == nullptr || p_value == nullptr) {
    return KOLVA_VALUE_ERROR;
  }
  if (chan > KOLVA_OP_NUM) {
    return KOLVA_FUN_ERROR;
  }
  std::array<std::uint8_t, 1> value{};
  if (MX_KOLVA_Receive(dev, reg.address, value.data(), 1U) != KOLVA_FUN_OK) {
    return KOLVA_FUN_ERROR;
  }
  kolva_delay_us(kRegisterReadGapUs);
  *p_value = chan == KOLVA_OP_ALL_CHAN
                 ? value[0]
                 : static_cast<std::uint8_t>((unsigned{value[0]} >> bit_of(reg, chan)) & 1U);
  return KOLVA_FUN_OK;
}

int register_set(ox_kolva_device_t* dev, const ChannelRegister& reg, std::uint8_t chan,
                 std::uint8_t on) {
  if (dev == nullptr || chan > KOLVA_OP_NUM) {
    return KOLVA_VALUE_ERROR;
  }
  std::uint8_t value = 0U;
  if (chan == KOLVA_OP_ALL_CHAN) {
    value = on != 0U ? reg.all_set : 0U;
  } else {
    const int ret = register_get(dev, reg, KOLVA_OP_ALL_CHAN, &value);
    if (ret < 0) {
      return ret;
    }
    // Any non-zero request sets the one bit; a wider value would spill
    // into the neighbouring channels' bits.
    const unsigned mask = 1U << bit_of(reg, chan);
    value = static_cast<std::uint8_t>(on != 0U ? (value | mask) : (value & ~mask));
  }
  if (MX_KOLVA_Transmit(dev, reg.address, &value, 1U) != KOLVA_FUN_OK) {
    return KOLVA_FUN_ERROR;
  }
  kolva_delay_ms(kInputSwitchMs);
  return KOLVA_FUN_OK;
}

}  // namespace

extern "C" {

void kolva_delay_ms(std::uint32_t time) {
  busy_wait_units(time, kolva_frame::kPassesPerMs);
}

void kolva_delay_us(std::uint32_t time) {
  busy_wait_units(time, kolva_frame::kPassesPerUs);
}

int MX_KOLVA_Receive(ox_kolva_device_t* dev, std::uint8_t sub_address, std::uint8_t* pData,
                     std::uint16_t Size) {
  return result_of(
      kolva_frame::read<kolva_delay_us>(dev->hspi, chip_select_of(dev), sub_address, pData, Size));
}

int MX_KOLVA_Transmit(ox_kolva_device_t* dev, std::uint8_t sub_address, std::uint8_t* pData,
                      std::uint16_t Size) {
  return result_of(
      kolva_frame::write<kolva_delay_us>(dev->hspi, chip_select_of(dev), sub_address, pData, Size));
}

int kolva_init(ox_kolva_device_t* dev) {
  if (dev == nullptr) {
    return KOLVA_VALUE_ERROR;
  }
  // Mode before enable: a channel never comes up in a mode it was not given.
  std::uint8_t mode = dev->ch_mode;
  if (MX_KOLVA_Transmit(dev, KOLVA_MODE, &mode, 1U) != KOLVA_FUN_OK) {
    return KOLVA_FUN_ERROR;
  }
  std::uint8_t enable = dev->ch_enable;
  if (MX_KOLVA_Transmit(dev, KOLVA_CH_EN, &enable, 1U) != KOLVA_FUN_OK) {
    return KOLVA_FUN_ERROR;
  }
  kolva_delay_ms(kInitSettleMs);
  return KOLVA_FUN_OK;
}

int kolva_reset(ox_kolva_device_t* dev) {
  if (dev == nullptr) {
    return KOLVA_VALUE_ERROR;
  }
  std::array<std::uint8_t, kWordBytes> key{};
  for (std::size_t i = 0U; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(kolva_reset_key >> (8U * i));
  }
  if (MX_KOLVA_Transmit(dev, KOLVA_RESET, key.data(), kWordBytes) != KOLVA_FUN_OK) {
    return KOLVA_FUN_ERROR;
  }
  kolva_delay_ms(kResetSettleMs);
  return KOLVA_FUN_OK;
}

int kolva_get_id(ox_kolva_device_t* dev, std::uint32_t* p_id) {
  if (dev == nullptr || p_id == nullptr) {
    return KOLVA_VALUE_ERROR;
  }
  std::array<std::uint8_t, kWordBytes> buf{};
  if (MX_KOLVA_Receive(dev, KOLVA_ID, buf.data(), kWordBytes) != KOLVA_FUN_OK) {
    return KOLVA_FUN_ERROR;
  }
  *p_id = little_endian(buf);
  return KOLVA_FUN_OK;
}

int kolva_get_status(ox_kolva_device_t* dev, std::uint8_t* p_status) {
  if (dev == nullptr || p_status == nullptr) {
    return KOLVA_VALUE_ERROR;
  }
  std::array<std::uint8_t, kWordBytes> buf{};
  if (MX_KOLVA_Receive(dev, KOLVA_STATUS, buf.data(), kWordBytes) != KOLVA_FUN_OK) {
    return KOLVA_FUN_ERROR;
  }
  *p_status = buf[0];  // the flags; the other three bytes carry nothing
  return KOLVA_FUN_OK;
}

float uint32_to_float(std::uint32_t num) {
  return kolva_frame::count_to_float(num);
}

int kolva_ch_data_get(ox_kolva_device_t* dev, std::uint8_t chan, float* p_chan_data) {
  if (dev == nullptr || p_chan_data == nullptr || chan > KOLVA_OP_NUM) {
    return KOLVA_VALUE_ERROR;
  }
  std::array<std::uint8_t, kChannelBytes> buf{};
  const std::uint8_t first = chan == KOLVA_OP_ALL_CHAN ? 0U : static_cast<std::uint8_t>(chan - 1U);
  const std::uint8_t count = chan == KOLVA_OP_ALL_CHAN ? KOLVA_OP_NUM : 1U;
  for (std::uint8_t i = 0U; i < count; ++i) {
    if (MX_KOLVA_Receive(dev, static_cast<std::uint8_t>(KOLVA_CH1 + first + i), buf.data(),
                         kChannelBytes) != KOLVA_FUN_OK) {
      return KOLVA_FUN_ERROR;
    }
    p_chan_data[i] = uint32_to_float(little_endian(buf));
  }
  return KOLVA_FUN_OK;
}

int kolva_ch_mode_get(ox_kolva_device_t* dev, std::uint8_t chan, std::uint8_t* p_mode_reg) {
  return register_get(dev, kModeRegister, chan, p_mode_reg);
}

int kolva_ch_mode_set(ox_kolva_device_t* dev, std::uint8_t chan, std::uint8_t chan_mode) {
  return register_set(dev, kModeRegister, chan, chan_mode);
}

int kolva_ch_enable_get(ox_kolva_device_t* dev, std::uint8_t chan, std::uint8_t* p_enable_reg) {
  return register_get(dev, kEnableRegister, chan, p_enable_reg);
}

int kolva_ch_enable_set(ox_kolva_device_t* dev, std::uint8_t chan, std::uint8_t chan_enable) {
  return register_set(dev, kEnableRegister, chan, chan_enable);
}

}  // extern "C"
