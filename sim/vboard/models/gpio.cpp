#include "models/gpio.h"

namespace vboard {

Gpio::Gpio(BusContext& bus, int port) : Peripheral(bus), port_(port) {
  name_[4] = static_cast<char>('A' + port);
  reset();
}

void Gpio::reset() {
  // Debug pins (JTAG/SWD) are in alternate mode with pulls at reset.
  switch (port_) {
    case 0:
      moder_ = 0xA8000000U;
      ospeedr_ = 0x0C000000U;
      pupdr_ = 0x64000000U;
      break;
    case 1:
      moder_ = 0x00000280U;
      ospeedr_ = 0x000000C0U;
      pupdr_ = 0x00000100U;
      break;
    default:
      moder_ = ospeedr_ = pupdr_ = 0;
      break;
  }
  otyper_ = odr_ = lckr_ = afrl_ = afrh_ = 0;
}

std::optional<bool> Gpio::driven(int pin) const {
  if (mode(pin) != Mode::Output) return std::nullopt;
  const bool high = (odr_ >> pin) & 1U;
  if (open_drain(pin) && high) return std::nullopt;
  return high;
}

bool Gpio::level(int pin) const {
  if (const auto d = driven(pin)) return *d;
  if (mode(pin) == Mode::Analog) return false;  // input buffer off
  const auto& source = sources_[static_cast<std::size_t>(pin)];
  if (source) return source();
  switch (pull(pin)) {
    case Pull::Up:
      return true;
    default:
      return false;
  }
}

std::uint32_t Gpio::idr() const {
  std::uint32_t v = 0;
  for (int pin = 0; pin < kPins; ++pin)
    if (level(pin)) v |= 1U << pin;
  return v;
}

std::uint32_t Gpio::peek(std::uint32_t offset) const {
  switch (offset & ~3U) {
    case MODER:
      return moder_;
    case OTYPER:
      return otyper_;
    case OSPEEDR:
      return ospeedr_;
    case PUPDR:
      return pupdr_;
    case IDR: {
      // A debugger's view must not count as a read of the keys.
      std::uint32_t v = 0;
      for (int pin = 0; pin < kPins; ++pin) {
        const auto d = driven(pin);
        if (d ? *d : pull(pin) == Pull::Up) v |= 1U << pin;
      }
      return v;
    }
    case ODR:
      return odr_;
    case LCKR:
      return lckr_;
    case AFRL:
      return afrl_;
    case AFRH:
      return afrh_;
    default:
      return 0;  // BSRR is write-only
  }
}

std::uint32_t Gpio::read(std::uint32_t offset, unsigned size) {
  switch (offset & ~3U) {
    case IDR:
      return extract(idr(), offset, size);
    case BSRR:
      return 0;
    case MODER:
    case OTYPER:
    case OSPEEDR:
    case PUPDR:
    case ODR:
    case LCKR:
    case AFRL:
    case AFRH:
      return extract(peek(offset), offset, size);
    default:
      return unimplemented_read(offset, size);
  }
}

std::array<std::optional<bool>, Gpio::kPins> Gpio::drive_snapshot() const {
  std::array<std::optional<bool>, kPins> s{};
  for (int pin = 0; pin < kPins; ++pin) s[static_cast<std::size_t>(pin)] = driven(pin);
  return s;
}

void Gpio::update_drive(const std::array<std::optional<bool>, kPins>& before) {
  if (!on_drive_change) return;
  for (int pin = 0; pin < kPins; ++pin) {
    const auto now = driven(pin);
    if (now != before[static_cast<std::size_t>(pin)]) on_drive_change(pin, now);
  }
}

void Gpio::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const auto before = drive_snapshot();
  switch (offset & ~3U) {
    case MODER:
      moder_ = merge(moder_, offset, value, size);
      break;
    case OTYPER:
      otyper_ = merge(otyper_, offset, value, size) & 0xFFFFU;
      break;
    case OSPEEDR:
      ospeedr_ = merge(ospeedr_, offset, value, size);
      break;
    case PUPDR:
      pupdr_ = merge(pupdr_, offset, value, size);
      break;
    case IDR:
      return;  // read-only
    case ODR:
      odr_ = merge(odr_, offset, value, size) & 0xFFFFU;
      break;
    case BSRR: {
      // Set and reset halves can be written on their own; set wins.
      const std::uint32_t v = merge(0, offset, value, size);
      odr_ = (odr_ & ~(v >> 16)) | (v & 0xFFFFU);
      break;
    }
    case LCKR:
      // The lock key sequence is not modelled.
      unimplemented_write(offset, value, size);
      return;
    case AFRL:
      afrl_ = merge(afrl_, offset, value, size);
      break;
    case AFRH:
      afrh_ = merge(afrh_, offset, value, size);
      break;
    default:
      unimplemented_write(offset, value, size);
      return;
  }
  update_drive(before);
}

}  // namespace vboard
