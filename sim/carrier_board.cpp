#include "carrier_board.h"

namespace sim {

void CarrierBoard::attach(const std::array<Net*, kLines>& lines, const std::array<Net*, 2>& keys,
                          std::function<std::uint64_t()> now_ns) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    lines[i]->listen([this, line = static_cast<Line>(i), now_ns](const Net& n) {
      drive(line, n.level().value_or(false), now_ns ? now_ns() : 0);
    });
  key_nets_ = keys;
  for (int k = 0; k < 2; ++k)
    keys[static_cast<std::size_t>(k)]->drive_on_read([this, k] { return read_key(k); },
                                                     [this, k] { return key_seen(k); });
}

void CarrierBoard::key_changed(int key) {
  if (Net* net = key_nets_[static_cast<std::size_t>(key)]) net->changed();
}

void CarrierBoard::drive(Line line, bool level_high, std::uint64_t now_ns) {
  lines_[static_cast<std::size_t>(line)] = level_high;
  const std::optional<Routing> now = routing();
  if (now != last_) {
    last_ = now;
    routed_since_ns_ = now_ns;
    if (on_route) {
      on_route(now, now_ns);
    }
  }
}

std::optional<CarrierBoard::Routing> CarrierBoard::routing() const {
  const bool low_bank = level(Line::CH1_4);
  const bool high_bank = level(Line::CH5_8);
  if (low_bank == high_bank) {
    return std::nullopt;  // both banks or neither: switches open
  }
  const int code = (level(Line::CODE1) ? 2 : 0) + (level(Line::CODE0) ? 1 : 0);
  Routing r;
  r.channel = (high_bank ? 5 : 1) + code;
  r.position = level(Line::VA) ? Position::Voltage : Position::Current;
  return r;
}

void CarrierBoard::press(int key, bool pressed) {
  const auto k = static_cast<unsigned>(key & 1);
  if (pressed_[k] == pressed) return;
  pressed_[k] = pressed;
  if (!key_script) key_changed(key & 1);
}

bool CarrierBoard::read_key(int key) {
  const auto k = static_cast<unsigned>(key & 1);
  const unsigned index = reads_[k]++;
  if (key_script) {
    const bool level = !key_script(key & 1, index);
    if (level != scripted_level_[k]) {
      scripted_level_[k] = level;
      key_changed(key & 1);
    }
    return level;
  }
  return !pressed_[k];
}

}  // namespace sim
