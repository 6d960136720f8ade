#include "models/spi_bus.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vboard {

void SpiBus::attach(sim::SpiDevice& device, sim::Net& select) {
  devices_.push_back(&device);
  select.listen([this](const sim::Net& n) { select_changed(!n.level().value_or(true)); });
}

void SpiBus::reset() {
  s_.pins_reported = false;
  s_.shifting_recorded = false;
  s_.miso_faults.clear();
  s_.frames.clear();
  selected_ = 0;
}

SpiBus::Saved SpiBus::save() const {
  Saved saved{State{s_.stalled,
                    s_.stall_at,
                    s_.stall_at_frame,
                    s_.pins_reported,
                    s_.shifting_frame,
                    s_.shifting_recorded,
                    s_.miso_faults,
                    {},
                    s_.frames_dropped},
              0, selected_};
  const std::size_t closed =
      s_.frames.empty() ? 0 : std::min(s_.shifting_frame, s_.frames.size() - 1);
  saved.frames_kept = s_.frames_dropped + closed;
  saved.state.frames.assign(s_.frames.begin() + static_cast<std::ptrdiff_t>(closed),
                            s_.frames.end());
  return saved;
}

void SpiBus::restore(const Saved& saved) {
  std::uint64_t dropped = s_.frames_dropped;
  if (dropped + s_.frames.size() < saved.frames_kept)
    throw std::logic_error("a snapshot restored onto the frames of another run");
  std::vector<BusFrame> frames = std::move(s_.frames);
  if (saved.frames_kept >= dropped) {
    frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(saved.frames_kept - dropped),
                 frames.end());
  } else {  // from before the first frame kept: the frames go on from there
    frames.clear();
    dropped = saved.frames_kept;
  }
  frames.insert(frames.end(), saved.state.frames.begin(), saved.state.frames.end());
  s_ = saved.state;
  s_.frames = std::move(frames);
  // The frame shifting, by its number in the run, as an index in what is kept.
  s_.shifting_frame =
      static_cast<std::size_t>(saved.state.frames_dropped + saved.state.shifting_frame - dropped);
  s_.frames_dropped = dropped;
  selected_ = saved.selected;
}

void SpiBus::trim_frames(std::size_t keep) {
  if (s_.frames.size() <= keep + keep / 2 + 1) return;
  const std::size_t n = std::min(s_.frames.size() - keep, s_.shifting_frame);
  s_.frames.erase(s_.frames.begin(), s_.frames.begin() + static_cast<std::ptrdiff_t>(n));
  s_.frames_dropped += n;
  s_.shifting_frame -= n;
}

void SpiBus::set_stalled(bool stalled) {
  s_.stalled = stalled;
  clock_.stall_changed(stalled);
}

void SpiBus::stall_at(Cycles when) {
  s_.stall_at = when;
  context_.model_changed();
}

void SpiBus::stall_due() {
  s_.stall_at = kNever;
  set_stalled(true);
}

// The nets tell only their changes of level.
void SpiBus::select_changed(bool low) {
  const bool was = selected();
  selected_ += low ? 1 : -1;
  if (selected() == was) return;
  const Cycles now = context_.now();
  std::vector<BusFrame>& frames = s_.frames;
  if (selected()) {
    frames.push_back(BusFrame{now, kNever, {}});
    if (s_.stall_at_frame && frame_count() - 1 == *s_.stall_at_frame) set_stalled(true);
    if (watcher_ != nullptr) watcher_->frame_begin(frames.back());
    return;
  }
  if (frames.empty() || frames.back().select == kNever) return;
  frames.back().deselect = now;
  if (watcher_ != nullptr) watcher_->frame_end(frames.back());
}

bool SpiBus::routed() const {
  if (!pins_) return true;
  return pins_->sck.joined() && pins_->mosi.joined() &&
         pins_->miso.port->mode(pins_->miso.pin) != Gpio::Mode::Analog;
}

std::uint8_t SpiBus::exchange(std::uint8_t mosi) {
  if (!routed()) {
    if (!s_.pins_reported) {
      context_.report(std::string(name_) + " clocks a byte while " + pins_->sck.label() + ", " +
                      pins_->mosi.label() + " are not in AF" +
                      std::to_string(pins_->sck.alternate) + " or " + pins_->miso.label() +
                      " is analog: no device sees it");
    }
    s_.pins_reported = true;
    return 0xFF;
  }
  std::uint8_t answer = 0xFF;  // MISO's pull-up where no device drives it
  for (sim::SpiDevice* d : devices_) answer &= d->exchange(mosi);
  auto& faults = s_.miso_faults;
  if (faults.empty() || !s_.shifting_recorded) return answer;
  const std::size_t frame = s_.shifting_frame;
  const std::size_t byte = s_.frames[frame].bytes.size() - 1;  // the one shifting now
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->frame != s_.frames_dropped + frame || it->byte != byte) continue;
    answer = it->replace ? it->value : static_cast<std::uint8_t>(answer ^ it->value);
    faults.erase(it);
    break;
  }
  return answer;
}

void SpiBus::corrupt_miso(unsigned byte, std::uint8_t value, bool replace) {
  const auto& frames = s_.frames;
  // A frame under way whose byte has not begun, else the next one.
  const bool open = selected() && !frames.empty() && frames.back().select != kNever &&
                    frames.back().bytes.size() <= byte;
  s_.miso_faults.push_back({open ? frame_count() - 1 : frame_count(), byte, value, replace});
}

void SpiBus::byte_started(const SpiByte& b) {
  std::vector<BusFrame>& frames = s_.frames;
  if (!selected() && (frames.empty() || frames.back().select != kNever))
    frames.push_back(BusFrame{kNever, kNever, {}});  // bytes clocked with no select low
  frames.back().bytes.push_back(b);
  s_.shifting_frame = frames.size() - 1;
  s_.shifting_recorded = true;
  if (watcher_ != nullptr) watcher_->spi_byte(b, false);
}

void SpiBus::byte_done(const SpiByte& b) {
  if (s_.shifting_recorded) {
    s_.frames[s_.shifting_frame].bytes.back() = b;
    s_.shifting_recorded = false;
  }
  if (watcher_ != nullptr) watcher_->spi_byte(b, true);
}

}  // namespace vboard
