#include "off_chip.h"

namespace vboard {
namespace wiring = sim::wiring;

OffChip::OffChip(const std::array<Gpio*, 9>& ports, Spi& spi, Usart& console, Observers& observers,
                 const Timebase& time, std::function<Cycles()> now,
                 std::function<void(std::string)> report)
    : ports_(ports),
      console_(console),
      observers_(observers),
      now_(std::move(now)),
      report_(std::move(report)) {
  for (Gpio* p : ports_) {
    p->on_drive_change = [this, letter = p->letter()](int pin, std::optional<bool> driven) {
      if (observers_.empty()) return;
      const PinEvent event{now_(), letter, pin, driven};
      observers_.publish([&](Observer& o) { o.pin_change(event); });
    };
  }
  for (const wiring::Pin& p : wiring::kPins) port(p.port).connect(p.pin, nets_[p.signal]);
  wiring::attach(nets_, module_, carrier_, [this, &time] { return time.ns(now_()); });
  const auto pin = [this](wiring::Signal s) {
    const wiring::Pin& p = wiring::of(s);
    return SpiBus::Pin{&port(p.port), p.pin, p.alternate, p.name};
  };
  SpiBus& bus = spi.bus();
  bus.route(pin(wiring::Signal::Sck), pin(wiring::Signal::Miso), pin(wiring::Signal::Mosi));
  bus.attach(module_, nets_[wiring::Signal::ChipSelect]);
  bus.watch(observers_);
  for (sim::Net& net : nets_) {
    net.listen([this](const sim::Net& n) {
      if (observers_.empty()) return;
      const NetEvent event{now_(), &n};
      observers_.publish([&](Observer& o) { o.net_change(event); });
    });
  }
  console_.on_transmit = [this](const Usart::Character& c) { transmit(c); };
}

void OffChip::reset() {
  module_.power_on();
  for (const Gpio* p : ports_) p->connected();
  state_ = {};
}

void OffChip::restore(const Saved& saved) {
  state_ = saved.state;
  module_.restore(saved.module);
  carrier_.restore(saved.carrier);
  for (const Gpio* p : ports_) p->connected();
}

void OffChip::transmit(const Usart::Character& c) {
  const wiring::Pin& tx = wiring::of(wiring::Signal::ConsoleTx);
  const Gpio& g = port(tx.port);
  if (g.mode(tx.pin) != Gpio::Mode::Alternate || g.alternate(tx.pin) != tx.alternate) {
    if (!state_.console_pin_reported)
      report_("USART1 sends while PA9 (TX) is not in AF7: nothing reaches the console");
    state_.console_pin_reported = true;
    return;
  }
  if (observers_.empty()) return;
  observers_.publish([&](Observer& o) { o.console_character(c); });
  observers_.publish([&](Observer& o) { o.console_byte(c.byte, c.end); });
}

}  // namespace vboard
