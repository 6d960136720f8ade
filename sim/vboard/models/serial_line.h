// A UART's TX line off the chip, owned by the controller that drives it
// (USART1): each character that has left the transmitter reaches the line
// only through the pin's alternate function, and then the line's watcher
// (the board's observers). A character sent without the pin is reported
// once. The shape of the board's serial buses (models/spi_bus.h): the
// controller owns its wires, they hold what is the outside world's.
#pragma once

#include "models/gpio.h"
#include "models/peripheral.h"

namespace vboard {

// A character on TX: the start bit at `start`, then `data_bits` LSB first
// and the stop bits, each `bit_cycles` long; `end` is after the last stop bit.
struct UsartCharacter {
  std::uint8_t byte = 0;
  Cycles start = 0;
  Cycles end = 0;
  Cycles bit_cycles = 0;
  unsigned data_bits = 8;
  unsigned stop_bits = 1;
};

class SerialLine {
 public:
  class Watcher {
   public:
    virtual void console_character(const UsartCharacter& character) = 0;

   protected:
    ~Watcher() = default;
  };

  explicit SerialLine(BusContext& context) : context_(context) {}
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  void route(const Gpio::Route& tx) { tx_ = tx; }
  void watch(Watcher& watcher) { watcher_ = &watcher; }

  // The controller's side: a character has left the transmitter.
  void transmit(const UsartCharacter& character);

  // Power-on of the wire: the report may come again.
  void reset() { reported_ = false; }
  bool reported() const { return reported_; }
  void restore(bool reported) { reported_ = reported; }

 private:
  BusContext& context_;
  std::optional<Gpio::Route> tx_;
  Watcher* watcher_ = nullptr;
  bool reported_ = false;
};

}  // namespace vboard
