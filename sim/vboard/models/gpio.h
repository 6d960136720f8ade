// GPIO port (RM0090 section 8), GPIOA..GPIOI at 0x40020000 + 0x400 * n.
// Pins in general-purpose output mode drive their ODR level (open-drain only
// the low level); every other pin is left to the outside world, which the
// board wires in as input sources. IDR reads the level on each pin.
// The port reports each change of what it drives, pin by pin.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "models/peripheral.h"

namespace vboard {

class Gpio final : public Peripheral {
 public:
  enum Offset : std::uint32_t {
    MODER = 0x00,
    OTYPER = 0x04,
    OSPEEDR = 0x08,
    PUPDR = 0x0C,
    IDR = 0x10,
    ODR = 0x14,
    BSRR = 0x18,
    LCKR = 0x1C,
    AFRL = 0x20,
    AFRH = 0x24,
  };
  enum class Mode : std::uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };
  enum class Pull : std::uint8_t { None = 0, Up = 1, Down = 2 };
  static constexpr int kPins = 16;

  Gpio(BusContext& bus, int port);  // port 0 = A .. 8 = I

  std::string_view name() const override { return name_; }
  // Registers and internal state (saved.h).
  template <class Self>
  static auto tied(Self& s) {
    return std::tie(s.moder_, s.otyper_, s.ospeedr_, s.pupdr_, s.odr_, s.lckr_, s.afrl_, s.afrh_);
  }
  auto save() const { return saved(tied(*this)); }
  template <class State>
  void restore(const State& state) {
    tied(*this) = state;
  }
  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset) const override;

  char letter() const { return static_cast<char>('A' + port_); }
  Mode mode(int pin) const { return static_cast<Mode>((moder_ >> (2 * pin)) & 3U); }
  Pull pull(int pin) const { return static_cast<Pull>((pupdr_ >> (2 * pin)) & 3U); }
  bool open_drain(int pin) const { return (otyper_ >> pin) & 1U; }
  unsigned speed(int pin) const { return (ospeedr_ >> (2 * pin)) & 3U; }
  unsigned alternate(int pin) const {
    return pin < 8 ? (afrl_ >> (4 * pin)) & 0xFU : (afrh_ >> (4 * (pin - 8))) & 0xFU;
  }
  std::uint32_t odr() const { return odr_; }
  // Level the MCU drives on the pin, or none when it leaves the pin alone.
  std::optional<bool> driven(int pin) const;
  // Level on the pin as the input buffer sees it.
  bool level(int pin) const;

  // Outside world: a source for a pin's level when the MCU does not drive it.
  void set_input_source(int pin, std::function<bool()> source) {
    sources_[static_cast<std::size_t>(pin)] = std::move(source);
  }
  // Called for every pin whose driven level changes.
  std::function<void(int pin, std::optional<bool> driven)> on_drive_change;

 private:
  std::uint32_t idr() const;
  void update_drive(const std::array<std::optional<bool>, kPins>& before);
  std::array<std::optional<bool>, kPins> drive_snapshot() const;

  int port_;
  char name_[6] = {'G', 'P', 'I', 'O', 'A', '\0'};
  std::uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0, lckr_ = 0, afrl_ = 0,
                afrh_ = 0;
  std::array<std::function<bool()>, kPins> sources_{};
};

}  // namespace vboard
