#include "bench.h"

#include <cstdio>

namespace bench {
namespace {

struct RoutingPin {
  std::uint16_t pin;
  sim::CarrierBoard::Line line;
};
constexpr RoutingPin kRoutingPins[] = {
    {GPIO_PIN_6, sim::CarrierBoard::Line::VA},     {GPIO_PIN_7, sim::CarrierBoard::Line::CODE1},
    {GPIO_PIN_8, sim::CarrierBoard::Line::CODE0},  {GPIO_PIN_11, sim::CarrierBoard::Line::CH1_4},
    {GPIO_PIN_12, sim::CarrierBoard::Line::CH5_8},
};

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
  host::on_pin_write([this](host::Port port, std::uint16_t pin, GPIO_PinState level) {
    const bool high = level == GPIO_PIN_SET;
    if (port == host::Port::D && pin == GPIO_PIN_13) {
      module.chip_select(high);
    }
    if (port == host::Port::A) {
      for (const auto& r : kRoutingPins) {
        if (r.pin == pin) {
          carrier.drive(r.line, high);
        }
      }
    }
  });
  host::attach_spi_slave([this](std::uint8_t mosi) { return module.exchange(mosi); });
  host::drive_input(host::Port::I, GPIO_PIN_8, [this] { return level_of(carrier.read_key(0)); });
  host::drive_input(host::Port::C, GPIO_PIN_13, [this] { return level_of(carrier.read_key(1)); });
  module.on_frame = [this](const Frame& f) { frames.push_back(f); };
  spi_.State = HAL_SPI_STATE_READY;
  spi_.Instance = SPI3;
  // Chip-select idles high, as the pin set-up leaves it.
  HAL_GPIO_WritePin(GPIOD, GPIO_PIN_13, GPIO_PIN_SET);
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
    if (w.port == host::Port::D && w.pin == GPIO_PIN_13) {
      out.push_back(w.level == GPIO_PIN_SET);
    }
  }
  return out;
}

}  // namespace bench
