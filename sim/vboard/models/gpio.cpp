#include "models/gpio.h"

namespace vboard {

// The ports differ only in reset values: the debug pins (JTAG/SWD, on A and
// B) start in alternate mode with their pulls.
constexpr std::array<Gpio::Row, 10> Gpio::port_rows(std::uint32_t moder, std::uint32_t ospeedr,
                                                    std::uint32_t pupdr) {
  return {
      Row::at(MODER, "MODER", moder).stores(&State::moder),
      Row::at(OTYPER, "OTYPER", 0).stores(&State::otyper, 0xFFFFU),
      Row::at(OSPEEDR, "OSPEEDR", ospeedr).stores(&State::ospeedr),
      Row::at(PUPDR, "PUPDR", pupdr).stores(&State::pupdr),
      Row::at(IDR, "IDR", 0).computed(&Gpio::idr_view).on_read(&Gpio::idr),
      Row::at(ODR, "ODR", 0).stores(&State::odr, 0xFFFFU),
      Row::at(BSRR, "BSRR", 0).on_write(&Gpio::set_reset),                  // write-only: reads 0
      Row::at(LCKR, "LCKR", 0).stores(&State::lckr).writes_not_modelled(),  // the key sequence
      Row::at(AFRL, "AFRL", 0).stores(&State::afrl),
      Row::at(AFRH, "AFRH", 0).stores(&State::afrh),
  };
}
constexpr std::array<Gpio::Row, 10> Gpio::kPortA = port_rows(0xA8000000U, 0x0C000000U, 0x64000000U);
constexpr std::array<Gpio::Row, 10> Gpio::kPortB = port_rows(0x00000280U, 0x000000C0U, 0x00000100U);
constexpr std::array<Gpio::Row, 10> Gpio::kPort = port_rows(0, 0, 0);

Gpio::Gpio(BusContext& bus, int port)
    : RegisterFile(bus, port == 0   ? kPortA
                        : port == 1 ? kPortB
                                    : kPort),
      port_(port) {
  name_[4] = static_cast<char>('A' + port);
}

std::optional<bool> Gpio::driven(int pin) const {
  std::optional<bool> out;
  if (mode(pin) == Mode::Output)
    out = ((s_.odr >> pin) & 1U) != 0;
  else if (mode(pin) == Mode::Alternate)
    if (const sim::Net* unit =
            alternates_[static_cast<std::size_t>(pin) * kAlternates + alternate(pin)])
      out = unit->driven();
  if (out && *out && open_drain(pin)) return std::nullopt;
  return out;
}

void Gpio::set_outside(int pin, std::optional<bool> level) {
  const auto bit = static_cast<std::uint16_t>(1U << pin);
  s_.outside = static_cast<std::uint16_t>(level ? s_.outside | bit : s_.outside & ~bit);
  s_.outside_high =
      static_cast<std::uint16_t>(level && *level ? s_.outside_high | bit : s_.outside_high & ~bit);
}

bool Gpio::level_seen(int pin, bool sample) const {
  if (const auto d = driven(pin)) return *d;
  if (mode(pin) == Mode::Analog) return false;  // input buffer off
  if ((s_.outside >> pin) & 1U) return (s_.outside_high >> pin) & 1U;
  if (sim::Net* net = nets_[static_cast<std::size_t>(pin)])
    if (const auto level = sample ? net->read() : net->level()) return *level;
  return pull(pin) == Pull::Up;
}

bool Gpio::level(int pin) const {
  return level_seen(pin, true);
}

std::uint32_t Gpio::idr() {
  std::uint32_t v = 0;
  for (int pin = 0; pin < kPins; ++pin)
    if (level(pin)) v |= 1U << pin;
  return v;
}

// A debugger's view must not count as a read of the keys.
std::uint32_t Gpio::idr_view() const {
  std::uint32_t v = 0;
  for (int pin = 0; pin < kPins; ++pin)
    if (level_view(pin)) v |= 1U << pin;
  return v;
}

void Gpio::connected() const {
  for (int pin = 0; pin < kPins; ++pin)
    if (sim::Net* net = nets_[static_cast<std::size_t>(pin)]) net->restore(driven(pin));
}

// Set and reset halves can be written on their own; set wins.
void Gpio::set_reset(const RegisterWrite& w) {
  s_.odr = (s_.odr & ~(w.merged >> 16)) | (w.merged & 0xFFFFU);
}

void Gpio::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const auto before = drive_snapshot();
  RegisterFile::write(offset, value, size);
  report_drive(before);
  const std::uint32_t reg = offset & ~3U;
  if ((reg == MODER || reg == AFRL || reg == AFRH) && on_routing) on_routing();
}

Gpio::Drive Gpio::drive_snapshot() const {
  Drive s{};
  for (int pin = 0; pin < kPins; ++pin) s[static_cast<std::size_t>(pin)] = driven(pin);
  return s;
}

// A pin that changes is also a change the board looks at by the next block
// (an edge detector on it).
void Gpio::report_drive(const Drive& before) {
  for (int pin = 0; pin < kPins; ++pin) {
    const auto now = driven(pin);
    if (now != before[static_cast<std::size_t>(pin)]) drive_changed(pin, now);
  }
}

void Gpio::drive_changed(int pin, std::optional<bool> now) {
  bus_.model_changed();
  if (watcher_ != nullptr) watcher_->pin_change({bus_.now(), letter(), pin, now});
  if (sim::Net* net = nets_[static_cast<std::size_t>(pin)]) net->drive(now);
}

}  // namespace vboard
