#include "carrier_board.h"

namespace sim {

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
  if (on_key && !key_script) on_key(key & 1, !pressed);
}

bool CarrierBoard::read_key(int key) {
  const auto k = static_cast<unsigned>(key & 1);
  const unsigned index = reads_[k]++;
  if (key_script) {
    const bool level = !key_script(key & 1, index);
    if (level != scripted_level_[k]) {
      scripted_level_[k] = level;
      if (on_key) on_key(key & 1, level);
    }
    return level;
  }
  return !pressed_[k];
}

}  // namespace sim
