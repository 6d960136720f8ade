#include "bench.h"

#include <cstdio>

#include "board_wiring.h"

namespace bench {
namespace {

namespace wiring = sim::wiring;

host::Port port_of(char letter) {
  return static_cast<host::Port>(letter - 'A');
}

std::uint16_t mask_of(const wiring::Pin& p) {
  return static_cast<std::uint16_t>(1U << p.pin);
}

GPIO_PinState level_of(bool high) {
  return high ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

}  // namespace

void PrintTo(const WireFrame& f, std::ostream* os) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", f.address);
  *os << "{" << text << ":";
  for (const auto b : f.data) {
    std::snprintf(text, sizeof text, " %02X", b);
    *os << text;
  }
  *os << "}";
}

Bench::Bench() {
  host::reset();
  // The board's nets: the pins the platform writes drive them, the keys'
  // inputs read them.
  wiring::attach(nets, module, carrier);
  host::on_pin_write([this](host::Port port, std::uint16_t pin, GPIO_PinState level) {
    for (const wiring::Pin& p : wiring::kPins)
      if (port_of(p.port) == port && mask_of(p) == pin) nets[p.signal].drive(level == GPIO_PIN_SET);
  });
  host::attach_spi_slave([this](std::uint8_t mosi) { return module.exchange(mosi); });
  for (const wiring::Signal key : {wiring::Signal::Key0, wiring::Signal::Key1}) {
    const wiring::Pin& p = wiring::of(key);
    host::drive_input(port_of(p.port), mask_of(p),
                      [this, key] { return level_of(nets[key].read().value_or(true)); });
  }
  module.on_frame = [this](const Frame& f) { frames.push_back(f); };
  spi_.State = HAL_SPI_STATE_READY;
  spi_.Instance = SPI3;
  // Chip-select idles high, as the pin set-up leaves it.
  const wiring::Pin& cs = wiring::of(wiring::Signal::ChipSelect);
  HAL_GPIO_WritePin(host::gpio_of(port_of(cs.port)), mask_of(cs), GPIO_PIN_SET);
  clear();
}

Bench::~Bench() {
  host::reset();
}

std::vector<WireFrame> Bench::wire() const {
  std::vector<WireFrame> out;
  for (const auto& f : frames) {
    out.push_back({f.address, f.data});
  }
  return out;
}

void Bench::clear() {
  frames.clear();
  host::clear_events();
}

std::vector<bool> Bench::chip_select_writes() const {
  std::vector<bool> out;
  for (const auto& w : host::events_of<host::PinWrite>()) {
    const wiring::Pin& cs = wiring::of(wiring::Signal::ChipSelect);
    if (w.port == port_of(cs.port) && w.pin == mask_of(cs)) {
      out.push_back(w.level == GPIO_PIN_SET);
    }
  }
  return out;
}

}  // namespace bench
