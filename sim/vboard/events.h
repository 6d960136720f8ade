// What the board's units publish, and the observers that watch it: traces,
// waveforms, records and tools subscribe; none of them sits in the path of
// the data, and a unit with nobody watching pays for one empty check.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "models/spi.h"
#include "models/usart.h"

namespace vboard {

struct Action;

// The module's register at an address byte (bit 7, the read flag, aside).
inline const char* kolva_register_name(std::uint8_t address) {
  constexpr const char* names[] = {"CH1", "CH2",   "CH3",  "CH4",    "CH5",   "CH6", "CH7",
                                   "CH8", "CH_EN", "MODE", "STATUS", "RESET", "ID"};
  const unsigned reg = address & 0x7FU;
  return reg < std::size(names) ? names[reg] : "?";
}

// A net of the board (board_wiring.h) changed level: the net as it reads now.
struct NetEvent {
  Cycles when = 0;
  const sim::Net* net = nullptr;
};

struct ConsoleByte {
  char byte;
  Cycles when;
};

struct BoardError {
  Cycles when = 0;
  std::uint32_t pc = 0;  // start of the block that made the access
  std::string text;
};

// What started a system reset; RCC_CSR's flags say the same to the firmware.
enum class ResetCause : std::uint8_t { Software, IndependentWatchdog, WindowWatchdog, Pin };
inline constexpr std::size_t kResetCauses = 4;
inline const char* to_string(ResetCause cause) {
  switch (cause) {
    case ResetCause::Software:
      return "software";
    case ResetCause::IndependentWatchdog:
      return "IWDG";
    case ResetCause::WindowWatchdog:
      return "WWDG";
    case ResetCause::Pin:
      return "pin";
  }
  return "?";
}

struct ResetEvent {
  Cycles when = 0;
  ResetCause cause = ResetCause::Software;
};

struct ExceptionEntry {
  Cycles when = 0;
  int exception = 0;
  std::uint32_t return_address = 0;
};

// Every callback may call Board::request_stop(): the run then stops at the
// next block boundary, with the state exact there.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void console_byte(std::uint8_t /*byte*/, Cycles /*when*/) {}
  // The console's character on USART1 TX, bit timing included; published
  // when it has left, just before its console_byte.
  virtual void console_character(const Usart::Character& /*character*/) {}
  virtual void pin_change(const PinEvent& /*event*/) {}
  virtual void net_change(const NetEvent& /*event*/) {}
  virtual void frame_begin(const BusFrame& /*frame*/) {}
  virtual void frame_end(const BusFrame& /*frame*/) {}
  // Each byte on the bus, when it starts shifting and when it is done.
  virtual void spi_byte(const Spi::Byte& /*byte*/, bool /*done*/) {}
  virtual void exception_entry(const ExceptionEntry& /*entry*/) {}
  // A system reset, as the core starts again from the reset vector.
  virtual void system_reset(const ResetEvent& /*event*/) {}
  virtual void board_error(const BoardError& /*error*/) {}
  // The outside world changed: a scenario action (setting or event) took
  // effect at `when`.
  virtual void world_action(const Action& /*action*/, Cycles /*when*/) {}
  // A run (Board::run_until) returns.
  virtual void run_end(Cycles /*now*/) {}
};

// The list of observers; it watches the ports, SPI3's bus and USART1's TX
// line for them.
class Observers final : public Gpio::Watcher, public SpiBus::Watcher, public SerialLine::Watcher {
 public:
  void add(Observer* o) {
    if (std::find(list_.begin(), list_.end(), o) == list_.end()) list_.push_back(o);
  }
  void remove(Observer* o) { list_.erase(std::remove(list_.begin(), list_.end(), o), list_.end()); }
  bool empty() const { return list_.empty(); }
  template <class Call>
  void publish(Call&& call) const {
    for (std::size_t i = 0; i < list_.size(); ++i) call(*list_[i]);
  }
  void pin_change(const PinEvent& event) override {
    publish([&](Observer& o) { o.pin_change(event); });
  }
  void frame_begin(const BusFrame& frame) override {
    publish([&](Observer& o) { o.frame_begin(frame); });
  }
  void frame_end(const BusFrame& frame) override {
    publish([&](Observer& o) { o.frame_end(frame); });
  }
  void spi_byte(const SpiByte& byte, bool done) override {
    publish([&](Observer& o) { o.spi_byte(byte, done); });
  }
  void console_character(const UsartCharacter& c) override {
    publish([&](Observer& o) { o.console_character(c); });
    publish([&](Observer& o) { o.console_byte(c.byte, c.end); });
  }

 private:
  std::vector<Observer*> list_;
};

}  // namespace vboard
