// Simulated time from core cycles. The core counts cycles of HCLK, whose
// rate follows the clock tree (the HSI's 16 MHz at reset, the PLL's 168 MHz
// once the firmware switches to it): the time of a cycle is the time the
// rate last changed plus the cycles since at that rate. Peripherals clocked
// from HCLK (SysTick, the APB units through their prescalers) count in
// cycles and follow a change by themselves; what is fixed in seconds
// (scenario events, the run's length, the watchdog's LSI, the waveform's
// nanoseconds) converts through here.
//
// Until the rate first changes, every conversion is exactly the 16 MHz one
// of memory_map.h (seconds_from_cycles, ns_from_cycles, cycles_from_seconds).
#pragma once

#include <cstdint>
#include <vector>

#include "memory_map.h"

namespace vboard {

class Timebase {
  __extension__ typedef unsigned __int128 Wide;

 public:
  struct Epoch {
    Cycles from = 0;       // first cycle at this rate
    std::uint64_t ps = 0;  // its time, in picoseconds
    std::uint32_t hz = kCoreClockHz;
    bool operator==(const Epoch& o) const { return from == o.from && ps == o.ps && hz == o.hz; }
  };

  std::uint32_t hz() const { return epochs_.back().hz; }
  // How many times the rate has changed.
  std::size_t changes() const { return epochs_.size() - 1; }
  const std::vector<Epoch>& epochs() const { return epochs_; }

  // The core runs at `hz` from cycle `now` on (not before the last change).
  void change(Cycles now, std::uint32_t hz) {
    if (hz == epochs_.back().hz) return;
    epochs_.push_back({now, ps(now), hz});
  }
  void reset() { epochs_.assign(1, Epoch{}); }

  std::uint64_t ps(Cycles c) const {
    if (c == kNever) return kNever;
    const Epoch& e = at(c);
    return e.ps +
           static_cast<std::uint64_t>(static_cast<Wide>(c - e.from) * 1'000'000'000'000ULL / e.hz);
  }
  std::uint64_t ns(Cycles c) const {
    const Epoch& e = at(c);
    return e.ps / 1000 +
           static_cast<std::uint64_t>(static_cast<Wide>(c - e.from) * 1'000'000'000ULL / e.hz);
  }
  // Nanoseconds of `d` cycles at the rate in effect at cycle `at`.
  std::uint64_t ns_span(Cycles at, Cycles d) const {
    return static_cast<std::uint64_t>(static_cast<Wide>(d) * 1'000'000'000ULL / this->at(at).hz);
  }
  double seconds(Cycles c) const {
    const Epoch& e = at(c);
    return static_cast<double>(c - e.from) / e.hz + static_cast<double>(e.ps) * 1e-12;
  }
  double us(Cycles from, Cycles to) const {
    const Epoch& e = at(to);
    if (from >= e.from) return static_cast<double>(to - from) * 1e6 / e.hz;
    return static_cast<double>(ps(to) - ps(from)) * 1e-6;
  }

  // The first cycle at or after `ps` picoseconds.
  Cycles cycles_at_ps(std::uint64_t at_ps) const {
    if (at_ps == kNever) return kNever;
    const Epoch& e = at_time(at_ps);
    const auto scaled = static_cast<Wide>(at_ps - e.ps) * e.hz;
    return e.from + static_cast<Cycles>((scaled + 999'999'999'999ULL) / 1'000'000'000'000ULL);
  }
  // The cycle nearest `s` seconds.
  Cycles cycles_at(double s) const {
    const Epoch& e = at_time(static_cast<std::uint64_t>(s * 1e12));
    return e.from + static_cast<Cycles>((s - static_cast<double>(e.ps) * 1e-12) * e.hz + 0.5);
  }
  // `s` seconds after cycle `from`, at the present rate.
  Cycles after(Cycles from, double s) const { return from + static_cast<Cycles>(s * hz() + 0.5); }

 private:
  const Epoch& at(Cycles c) const {
    for (auto e = epochs_.rbegin(); e != epochs_.rend(); ++e)
      if (e->from <= c) return *e;
    return epochs_.front();
  }
  const Epoch& at_time(std::uint64_t at_ps) const {
    for (auto e = epochs_.rbegin(); e != epochs_.rend(); ++e)
      if (e->ps <= at_ps) return *e;
    return epochs_.front();
  }

  std::vector<Epoch> epochs_{Epoch{}};
};

}  // namespace vboard
