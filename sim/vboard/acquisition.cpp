#include "acquisition.h"

#include <algorithm>
#include <stdexcept>

namespace vboard {
namespace wiring = sim::wiring;

Acquisition::Acquisition(const std::array<Gpio*, 9>& ports, Spi& spi, Usart& console,
                         const Observers& observers, std::function<Cycles()> now,
                         std::function<void(std::string)> report)
    : ports_(ports),
      spi_(spi),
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
  wiring::attach(nets_, module_, carrier_, [this] { return time_->ns(now_()); });
  nets_[wiring::Signal::ChipSelect].listen([this](const sim::Net&) { chip_select(cs_high()); });
  carrier_.on_key = [this](int key, bool level) {
    if (observers_.empty()) return;
    const KeyEvent event{now_(), key, level};
    observers_.publish([&](Observer& o) { o.key_change(event); });
  };

  spi_.exchange = [this](std::uint8_t mosi) { return exchange(mosi); };
  spi_.on_byte = [this](const Spi::Byte& b, bool done) { byte(b, done); };
  console_.on_transmit = [this](const Usart::Character& c) { transmit(c); };
}

void Acquisition::reset() {
  module_.power_on();
  for (const Gpio* p : ports_) p->connected();
  state_.spi_pins_reported = state_.console_pin_reported = false;
  state_.shifting_recorded = false;
  state_.miso_faults.clear();
  state_.frames.clear();
}

Acquisition::Saved Acquisition::save() const {
  const State& s = state_;
  Saved saved{State{s.stall_at,
                    s.stall_at_frame,
                    s.spi_pins_reported,
                    s.console_pin_reported,
                    s.shifting_frame,
                    s.shifting_recorded,
                    s.miso_faults,
                    {},
                    s.frames_dropped},
              0, module_.save(), carrier_.save()};
  const std::size_t closed = s.frames.empty() ? 0 : std::min(s.shifting_frame, s.frames.size() - 1);
  saved.frames_kept = s.frames_dropped + closed;
  saved.state.frames.assign(s.frames.begin() + static_cast<std::ptrdiff_t>(closed), s.frames.end());
  return saved;
}

void Acquisition::restore(const Saved& saved) {
  std::uint64_t dropped = state_.frames_dropped;
  if (dropped + state_.frames.size() < saved.frames_kept)
    throw std::logic_error("a snapshot restored onto the frames of another run");
  std::vector<BusFrame> frames = std::move(state_.frames);
  if (saved.frames_kept >= dropped) {
    frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(saved.frames_kept - dropped),
                 frames.end());
  } else {  // from before the first frame kept: the frames go on from there
    frames.clear();
    dropped = saved.frames_kept;
  }
  frames.insert(frames.end(), saved.state.frames.begin(), saved.state.frames.end());
  state_ = saved.state;
  state_.frames = std::move(frames);
  // The frame shifting, by its number in the run, as an index in what is kept.
  state_.shifting_frame =
      static_cast<std::size_t>(saved.state.frames_dropped + saved.state.shifting_frame - dropped);
  state_.frames_dropped = dropped;
  module_.restore(saved.module);
  carrier_.restore(saved.carrier);
  for (const Gpio* p : ports_) p->connected();
}

void Acquisition::trim_frames(std::size_t keep) {
  State& s = state_;
  if (s.frames.size() <= keep + keep / 2 + 1) return;
  const std::size_t n = std::min(s.frames.size() - keep, s.shifting_frame);
  s.frames.erase(s.frames.begin(), s.frames.begin() + static_cast<std::ptrdiff_t>(n));
  s.frames_dropped += n;
  s.shifting_frame -= n;
}

void Acquisition::set_stalled(bool stalled) {
  spi_.set_stalled(stalled);
}

void Acquisition::advance(Cycles now) {
  if (now >= state_.stall_at) {
    spi_.set_stalled(true);
    state_.stall_at = kNever;
  }
}

// A pin reaches its peripheral's wire only through its alternate function.
bool Acquisition::connected(wiring::Signal signal) {
  const wiring::Pin& p = wiring::of(signal);
  const Gpio& g = port(p.port);
  return g.mode(p.pin) == Gpio::Mode::Alternate && g.alternate(p.pin) == p.alternate;
}

// The net tells only its changes of level.
void Acquisition::chip_select(bool level) {
  const Cycles now = now_();
  std::vector<BusFrame>& frames = state_.frames;
  if (!level) {
    frames.push_back(BusFrame{now, kNever, {}});
    if (state_.stall_at_frame && frame_count() - 1 == *state_.stall_at_frame)
      spi_.set_stalled(true);
    if (!observers_.empty()) observers_.publish([&](Observer& o) { o.frame_begin(frames.back()); });
    return;
  }
  if (frames.empty() || frames.back().select == kNever) return;
  frames.back().deselect = now;
  if (!observers_.empty()) observers_.publish([&](Observer& o) { o.frame_end(frames.back()); });
}

std::uint8_t Acquisition::exchange(std::uint8_t mosi) {
  // SCK and MOSI reach the module only through their alternate function;
  // the MISO input is read whatever the pin's mode (but analog).
  const wiring::Pin& miso = wiring::of(wiring::Signal::Miso);
  if (!connected(wiring::Signal::Sck) || !connected(wiring::Signal::Mosi) ||
      port(miso.port).mode(miso.pin) == Gpio::Mode::Analog) {
    if (!state_.spi_pins_reported)
      report_(
          "SPI3 clocks a byte while PB3 (SCK), PB5 (MOSI) are not in AF6 or PB4 (MISO) "
          "is analog: the module does not see it");
    state_.spi_pins_reported = true;
    return 0xFF;
  }
  std::uint8_t answer = module_.exchange(mosi);  // 0xFF from an absent one
  auto& faults = state_.miso_faults;
  if (faults.empty() || !state_.shifting_recorded) return answer;
  const std::size_t frame = state_.shifting_frame;
  const std::size_t byte = state_.frames[frame].bytes.size() - 1;  // the one shifting now
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->frame != state_.frames_dropped + frame || it->byte != byte) continue;
    answer = it->replace ? it->value : static_cast<std::uint8_t>(answer ^ it->value);
    faults.erase(it);
    break;
  }
  return answer;
}

void Acquisition::corrupt_miso(unsigned byte, std::uint8_t value, bool replace) {
  const auto& frames = state_.frames;
  // A frame under way whose byte has not begun, else the next one.
  const bool open = !cs_high() && !frames.empty() && frames.back().select != kNever &&
                    frames.back().bytes.size() <= byte;
  state_.miso_faults.push_back({open ? frame_count() - 1 : frame_count(), byte, value, replace});
}

void Acquisition::byte(const Spi::Byte& b, bool done) {
  std::vector<BusFrame>& frames = state_.frames;
  if (!done) {
    if (cs_high() && (frames.empty() || frames.back().select != kNever))
      frames.push_back(BusFrame{kNever, kNever, {}});  // bytes clocked with CS high
    frames.back().bytes.push_back(b);
    state_.shifting_frame = frames.size() - 1;
    state_.shifting_recorded = true;
  } else if (state_.shifting_recorded) {
    frames[state_.shifting_frame].bytes.back() = b;
    state_.shifting_recorded = false;
  }
  if (!observers_.empty()) observers_.publish([&](Observer& o) { o.spi_byte(b, done); });
}

void Acquisition::transmit(const Usart::Character& c) {
  if (!connected(wiring::Signal::ConsoleTx)) {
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
