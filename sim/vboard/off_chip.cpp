#include "off_chip.h"

namespace vboard {
namespace wiring = sim::wiring;

OffChip::OffChip(const std::array<Gpio*, 9>& ports, Spi& spi, Usart& console, Observers& observers,
                 const Timebase& time, std::function<Cycles()> now)
    : ports_(ports), console_(console), observers_(observers), now_(std::move(now)) {
  for (Gpio* p : ports_) p->watch(observers_);
  for (const wiring::Pin& p : wiring::kPins) port(p.port).connect(p.pin, nets_[p.signal]);
  wiring::attach(nets_, module_, carrier_, [this, &time] { return time.ns(now_()); });
  const auto pin = [this](wiring::Signal s) {
    const wiring::Pin& p = wiring::of(s);
    return Gpio::Route{&port(p.port), p.pin, p.alternate, p.name};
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
  console_.tx_line().route(pin(wiring::Signal::ConsoleTx));
  console_.tx_line().watch(observers_);
}

void OffChip::reset() {
  module_.power_on();
  for (const Gpio* p : ports_) p->connected();
  console_.tx_line().reset();
}

void OffChip::restore(const Saved& saved) {
  console_.tx_line().restore(saved.console_pin_reported);
  module_.restore(saved.module);
  carrier_.restore(saved.carrier);
  for (const Gpio* p : ports_) p->connected();
}

}  // namespace vboard
