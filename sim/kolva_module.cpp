#include "kolva_module.h"

#include <cmath>

#include "kolva_reset_key.h"

namespace sim {
namespace {

constexpr std::uint8_t kReadBit = 0x80U;
constexpr std::uint8_t kLastRegister = static_cast<std::uint8_t>(KolvaModule::Reg::Id);
constexpr std::uint8_t kModeReserved = 0xF0U;
constexpr std::int32_t kCountMin = -0x800000;
constexpr std::int32_t kCountMax = 0x7FFFFF;
constexpr double kCountsPerUnit = 131072.0;

constexpr bool is_channel(std::uint8_t reg) {
  return reg < KolvaModule::kChannels;
}

}  // namespace

KolvaModule::KolvaModule() {
  power_on();
}

void KolvaModule::power_on() {
  selected_ = false;
  has_address_ = false;
  ch_en_ = 0U;
  mode_ = 0U;
  status_ = kChDataUpdate;
  id_ = kDefaultId;
  volt_counts_.fill(0);
  amp_counts_.fill(0);
}

std::int32_t KolvaModule::to_count(double value) {
  const double counts = std::nearbyint(value * kCountsPerUnit);
  if (counts <= kCountMin) {
    return kCountMin;
  }
  if (counts >= kCountMax) {
    return kCountMax;
  }
  return static_cast<std::int32_t>(counts);
}

void KolvaModule::set_voltage(int channel, double volts) {
  volt_counts_.at(static_cast<std::size_t>(channel - 1)) = to_count(volts);
  status_ |= kChDataUpdate;
}

void KolvaModule::set_current(int channel, double milliamperes) {
  amp_counts_.at(static_cast<std::size_t>(channel - 1)) = to_count(milliamperes);
  status_ |= kChDataUpdate;
}

void KolvaModule::set_count(int channel, std::int32_t count) {
  const auto index = static_cast<std::size_t>(channel - 1);
  volt_counts_.at(index) = count;
  amp_counts_.at(index) = count;
  status_ |= kChDataUpdate;
}

bool KolvaModule::current_mode(int channel) const {
  return ((mode_ >> ((channel - 1) / 2)) & 1U) != 0U;
}

std::int32_t KolvaModule::count_of(int channel) const {
  if ((ch_en_ & (1U << (channel - 1))) == 0U) {
    return 0;
  }
  const auto index = static_cast<std::size_t>(channel - 1);
  return current_mode(channel) ? amp_counts_[index] : volt_counts_[index];
}

std::size_t KolvaModule::width_of(std::uint8_t reg) {
  if (is_channel(reg)) {
    return 3U;
  }
  switch (static_cast<Reg>(reg)) {
    case Reg::ChEn:
    case Reg::Mode:
      return 1U;
    case Reg::Status:
    case Reg::Reset:
    case Reg::Id:
      return 4U;
    case Reg::Ch1:
      break;
  }
  return 0U;
}

void KolvaModule::chip_select(bool level_high) {
  if (!present_) return;
  if (!level_high && !selected_) {
    selected_ = true;
    begin_frame();
  } else if (level_high && selected_) {
    end_frame();
    selected_ = false;
  }
}

void KolvaModule::begin_frame() {
  has_address_ = false;
  index_ = 0U;
  next_out_ = 0x00U;
  frame_ = Frame{};
}

std::uint8_t KolvaModule::exchange(std::uint8_t mosi) {
  if (!present_ || !selected_) {
    return 0xFFU;  // data-out is high impedance while deselected
  }
  const std::uint8_t out = next_out_;
  if (!has_address_) {
    has_address_ = true;
    address_ = mosi;
    frame_.address = mosi;
    frame_.read = (mosi & kReadBit) != 0U;
  } else {
    frame_.data.push_back(frame_.read ? out : mosi);
    ++index_;
  }
  next_out_ = frame_.read ? read_byte(static_cast<std::uint8_t>(address_ & ~kReadBit), index_) : 0U;
  return out;
}

std::uint8_t KolvaModule::read_byte(std::uint8_t reg, std::size_t index) {
  if (index >= width_of(reg)) {
    return 0x00U;
  }
  std::uint32_t word = 0U;
  if (is_channel(reg)) {
    word = static_cast<std::uint32_t>(count_of(reg + 1)) & 0xFFFFFFU;
  } else if (reg == static_cast<std::uint8_t>(Reg::ChEn)) {
    word = ch_en_;
  } else if (reg == static_cast<std::uint8_t>(Reg::Mode)) {
    word = mode_;
  } else if (reg == static_cast<std::uint8_t>(Reg::Status)) {
    word = status_;
  } else if (reg == static_cast<std::uint8_t>(Reg::Id)) {
    word = id_;
  }
  return static_cast<std::uint8_t>(word >> (8U * index));
}

void KolvaModule::end_frame() {
  if (!has_address_) {
    status_ |= kSpiError;
  } else {
    const auto reg = static_cast<std::uint8_t>(address_ & ~kReadBit);
    const std::size_t width = width_of(reg);
    if (reg > kLastRegister || width == 0U) {
      status_ |= kSubAddrError;
    } else if (frame_.read) {
      if (reg == static_cast<std::uint8_t>(Reg::Reset)) {
        status_ |= kSubAddrError;
      } else if (index_ > width) {
        status_ |= kSpiError;
      }
      if (is_channel(reg) && index_ > 0U) {
        const int channel = reg + 1;
        if ((ch_en_ & (1U << reg)) == 0U) {
          status_ |= kAdcReadError;
        }
        const std::int32_t count = count_of(channel);
        if (count == kCountMin || count == kCountMax) {
          status_ |= kParameterError;
        }
        status_ &= static_cast<std::uint8_t>(~kChDataUpdate);
      }
      if (reg == static_cast<std::uint8_t>(Reg::Status) && index_ == width) {
        status_ &= kChDataUpdate;  // flags reported: clear the error bits
      }
    } else {
      apply_write();
    }
  }
  if (on_frame) {
    on_frame(frame_);
  }
}

void KolvaModule::apply_write() {
  const auto reg = static_cast<std::uint8_t>(address_);
  if (is_channel(reg) || reg == static_cast<std::uint8_t>(Reg::Status) ||
      reg == static_cast<std::uint8_t>(Reg::Id)) {
    status_ |= kSubAddrError;
    return;
  }
  if (index_ != width_of(reg)) {
    status_ |= kSpiError;
    return;
  }
  const auto& data = frame_.data;
  switch (static_cast<Reg>(reg)) {
    case Reg::ChEn:
      ch_en_ = data[0];
      status_ |= kChDataUpdate;
      break;
    case Reg::Mode:
      if ((data[0] & kModeReserved) != 0U) {
        status_ |= kRegsError;
      }
      mode_ = static_cast<std::uint8_t>(data[0] & ~kModeReserved);
      status_ |= kChDataUpdate;
      break;
    case Reg::Reset: {
      const std::uint32_t key = data[0] | (std::uint32_t{data[1]} << 8U) |
                                (std::uint32_t{data[2]} << 16U) | (std::uint32_t{data[3]} << 24U);
      if (key != kolva_reset_key) {
        status_ |= kRegsFail;
        break;
      }
      ch_en_ = 0U;
      mode_ = 0U;
      status_ = kChDataUpdate;
      ++resets_;
      break;
    }
    default:
      break;
  }
}

}  // namespace sim
