// GPIO port (RM0090 section 8), GPIOA..GPIOI at 0x40020000 + 0x400 * n.
// Pins in general-purpose output mode drive their ODR level, pins in
// alternate function mode what their unit's output net carries (open-drain
// only the low level); every other pin is left to the outside world: a level
// held from outside, the net the board connects it to, else its pull. IDR
// reads the level on each pin. The port reports each change of what it
// drives, pin by pin, and drives the pin's net with it.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "models/registers.h"
#include "net.h"

namespace vboard {

// A change of what a pin drives.
struct PinEvent {
  Cycles when = 0;
  char port = 'A';
  int pin = 0;
  std::optional<bool> driven;  // none: the MCU let go of the pin
};

struct GpioState {
  std::uint32_t moder, otyper, ospeedr, pupdr, odr, lckr, afrl, afrh;
  // Pins the outside world drives to a level (bit n), and the levels.
  std::uint16_t outside = 0, outside_high = 0;
};

class Gpio final : public RegisterFile<Gpio, GpioState> {
 public:
  // A pin between a unit and a wire off the chip, joined in its alternate
  // function.
  struct Route {
    const Gpio* port = nullptr;
    int pin = 0;
    unsigned alternate = 0;
    const char* name = "";
    bool joined() const {
      return port->mode(pin) == Mode::Alternate && port->alternate(pin) == alternate;
    }
    // PB3 (SCK)
    std::string label() const {
      return std::string("P") + port->letter() + std::to_string(pin) + " (" + name + ")";
    }
  };
  using State = GpioState;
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
  // Any write may change what the port drives: each changed pin is reported.
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  char letter() const { return static_cast<char>('A' + port_); }
  Mode mode(int pin) const { return static_cast<Mode>((s_.moder >> (2 * pin)) & 3U); }
  Pull pull(int pin) const { return static_cast<Pull>((s_.pupdr >> (2 * pin)) & 3U); }
  bool open_drain(int pin) const { return (s_.otyper >> pin) & 1U; }
  unsigned speed(int pin) const { return (s_.ospeedr >> (2 * pin)) & 3U; }
  unsigned alternate(int pin) const {
    return pin < 8 ? (s_.afrl >> (4 * pin)) & 0xFU : (s_.afrh >> (4 * (pin - 8))) & 0xFU;
  }
  std::uint32_t odr() const { return s_.odr; }
  // Level the MCU drives on the pin, or none when it leaves the pin alone.
  std::optional<bool> driven(int pin) const;
  // Level on the pin as the input buffer sees it.
  bool level(int pin) const;
  // The same without counting as a sample of the net's driver (what a
  // debugger or an edge detector looks at).
  bool level_view(int pin) const { return level_seen(pin, false); }

  // Outside world: the net on the pin. The pin drives it with what it
  // drives; while the MCU does not drive the pin, the input reads the net,
  // or the pin's pull where the net floats. The net is not the port's
  // state: after a reset or a snapshot, connected() resets its driver.
  void connect(int pin, sim::Net& net) { nets_[static_cast<std::size_t>(pin)] = &net; }
  void connected() const;
  // Who watches the port: each pin whose driven level changes, before its
  // net hears of it.
  class Watcher {
   public:
    virtual void pin_change(const PinEvent& event) = 0;

   protected:
    ~Watcher() = default;
  };
  void watch(Watcher& watcher) { watcher_ = &watcher; }
  // What the port drives, pin by pin; report_drive(before) reports each
  // pin that changed since (a reset the outside world sees).
  using Drive = std::array<std::optional<bool>, kPins>;
  Drive drive_snapshot() const;
  void report_drive(const Drive& before);
  // Outside world: the pin held at `level` (none: let go), in the port's
  // state (a snapshot keeps it, a system reset does not touch the world).
  void set_outside(int pin, std::optional<bool> level);
  std::pair<std::uint16_t, std::uint16_t> outside() const { return {s_.outside, s_.outside_high}; }
  void restore_outside(std::pair<std::uint16_t, std::uint16_t> levels) {
    s_.outside = levels.first;
    s_.outside_high = levels.second;
  }

  // A unit's output reaching the pin in alternate function `alternate`: a
  // net the unit drives (a timer channel's), which the pin in that
  // function drives on its own net as it does its ODR level.
  void connect_alternate(int pin, unsigned alternate, const sim::Net& output) {
    alternates_[static_cast<std::size_t>(pin) * kAlternates + alternate] = &output;
  }
  // A unit's output on a pin in alternate function mode changed: reported
  // as a change of what the pin drives.
  void alternate_changed(int pin) {
    if (mode(pin) == Mode::Alternate) drive_changed(pin, driven(pin));
  }
  // MODER or AFRL/AFRH were written: the pins' routing to units may differ.
  std::function<void()> on_routing;

 private:
  static constexpr std::array<Row, 10> port_rows(std::uint32_t moder, std::uint32_t ospeedr,
                                                 std::uint32_t pupdr);
  static const std::array<Row, 10> kPortA, kPortB, kPort;
  bool level_seen(int pin, bool sample) const;
  void drive_changed(int pin, std::optional<bool> now);
  std::uint32_t idr();  // a read: a net's driver may count it
  std::uint32_t idr_view() const;
  void set_reset(const RegisterWrite&);

  int port_;
  char name_[6] = {'G', 'P', 'I', 'O', 'A', '\0'};
  std::array<sim::Net*, kPins> nets_{};
  static constexpr std::size_t kAlternates = 16;  // AF0..AF15
  std::array<const sim::Net*, kPins * kAlternates> alternates_{};
  Watcher* watcher_ = nullptr;
};

}  // namespace vboard
