#include "models/iwdg.h"

namespace vboard {

constexpr std::array<Iwdg::Row, 4> Iwdg::kRows = {
    Row::at(KR, "KR", 0).on_write(&Iwdg::key_written),  // write-only: reads 0
    Row::at(PR, "PR", 0).stores(&State::pr, 0x7U).on_write(&Iwdg::protected_written),
    Row::at(RLR, "RLR", 0xFFFU).stores(&State::rlr, 0xFFFU).on_write(&Iwdg::protected_written),
    Row::at(SR, "SR", 0).computed(&Iwdg::sr),
};

Iwdg::Iwdg(BusContext& bus, const Timebase& time, std::function<void()> expired)
    : RegisterFile(bus, kRows, /*notify=*/true), time_(time), expired_(std::move(expired)) {}

std::uint64_t Iwdg::timeout_ps() const {
  const std::uint32_t divider = 4U << std::min<std::uint32_t>(s_.pr, 6);
  return std::uint64_t{s_.rlr + 1U} * divider * kLsiPs;
}

Cycles Iwdg::next_event() const {
  return s_.running ? time_.cycles_at_ps(s_.expires_ps) : kNever;
}

void Iwdg::advance(Cycles now) {
  if (!s_.running || time_.ps(now) < s_.expires_ps) return;
  s_.expires_ps = kNever;  // once: the reset that follows stops it
  if (expired_) expired_();
}

// The counter stops; the LSI and the register updates in its domain go on.
void Iwdg::hold(Cycles span) {
  if (s_.running && s_.expires_ps != kNever)
    s_.expires_ps += time_.ps(bus_.now() + span) - time_.ps(bus_.now());
}

void Iwdg::key_written(const RegisterWrite& w) {
  switch (w.merged & 0xFFFFU) {
    case KR_UNLOCK:
      s_.unlocked = true;
      return;
    case KR_START:
      s_.running = true;
      [[fallthrough]];
    case KR_RELOAD:
      s_.unlocked = false;
      if (s_.running) s_.expires_ps = now_ps() + timeout_ps();
      return;
    default:
      s_.unlocked = false;
      return;
  }
}

// Locked, the write does not take; unlocked, the value takes 5 LSI periods
// to reach the counter's domain, with PVU or RVU set meanwhile.
void Iwdg::protected_written(const RegisterWrite& w) {
  const bool pr = (w.offset & ~3U) == PR;
  if (!s_.unlocked) {
    (pr ? s_.pr : s_.rlr) = w.before;
    return;
  }
  (pr ? s_.pvu_until_ps : s_.rvu_until_ps) = now_ps() + 5 * kLsiPs;
}

std::uint32_t Iwdg::sr() const {
  const std::uint64_t now = now_ps();
  return (now < s_.pvu_until_ps ? SR_PVU : 0U) | (now < s_.rvu_until_ps ? SR_RVU : 0U);
}

}  // namespace vboard
