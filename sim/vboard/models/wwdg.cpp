#include "models/wwdg.h"

namespace vboard {

constexpr std::array<Wwdg::Row, 3> Wwdg::kRows = {
    Row::at(CR, "CR", 0x7FU)
        .stores(&State::cr, CR_WDGA)
        .computed(&Wwdg::cr)
        .on_write(&Wwdg::cr_written),
    Row::at(CFR, "CFR", 0x7FU).stores(&State::cfr, 0x3FFU).on_write(&Wwdg::cfr_written),
    Row::at(SR, "SR", 0).stores(&State::sr, 0).on_write(&Wwdg::sr_written),
};

Wwdg::Wwdg(BusContext& bus, std::function<std::uint32_t()> clock_ratio,
           std::function<void()> expired)
    : RegisterFile(bus, kRows, /*notify=*/true),
      clock_ratio_(std::move(clock_ratio)),
      expired_(std::move(expired)) {}

Cycles Wwdg::tick() const {
  const std::uint32_t wdgtb = (s_.cfr >> CFR_WDGTB_Pos) & 3U;
  return Cycles{4096U << wdgtb} * (clock_ratio_ ? clock_ratio_() : 1U);
}

std::uint32_t Wwdg::counter(Cycles now) const {
  if ((s_.cr & CR_WDGA) == 0 || now <= s_.origin) return s_.origin_t;
  const Cycles passed = (now - s_.origin) / tick();
  return static_cast<std::uint32_t>((s_.origin_t - passed % 0x80U) & CR_T_Msk);
}

std::uint32_t Wwdg::cr() const {
  return (s_.cr & CR_WDGA) | counter(bus_.now());
}

// The next thing due: EWIF at 0x40, the reset at 0x3F.
Cycles Wwdg::next_event() const {
  if ((s_.cr & CR_WDGA) == 0 || s_.origin_t < 0x40U) return kNever;
  const std::uint32_t to = s_.early_flagged ? 0x3FU : 0x40U;
  return s_.origin + Cycles{s_.origin_t - to} * tick();
}

void Wwdg::advance(Cycles now) {
  if ((s_.cr & CR_WDGA) == 0 || s_.origin_t < 0x40U) return;
  const Cycles passed = (now - std::min(now, s_.origin)) / tick();
  if (!s_.early_flagged && passed >= s_.origin_t - 0x40U) {
    s_.early_flagged = true;
    s_.sr |= SR_EWIF;
  }
  if (passed >= s_.origin_t - 0x3FU) expire();
}

void Wwdg::expire() {
  s_.origin_t = 0x3F;  // once: the reset that follows puts it back
  if (expired_) expired_();
}

// A refresh: T takes the value written. Active, it resets the chip when
// the counter is still above the window or T6 is written clear.
void Wwdg::cr_written(const RegisterWrite& w) {
  const Cycles now = bus_.now();
  const bool was_active = (w.before & CR_WDGA) != 0;
  s_.cr |= w.before & CR_WDGA;  // set only
  const std::uint32_t t = w.merged & CR_T_Msk;
  if (was_active && counter(now) > (s_.cfr & CFR_W_Msk)) {
    expire();
    return;
  }
  if ((s_.cr & CR_WDGA) && (t & CR_T6) == 0) {
    expire();
    return;
  }
  s_.origin = now;
  s_.origin_t = t;
  s_.early_flagged = false;
}

// EWI is set only: a reset clears it.
void Wwdg::cfr_written(const RegisterWrite& w) {
  s_.cfr |= w.before & CFR_EWI;
}

// EWIF is cleared by writing 0; writing 1 leaves it.
void Wwdg::sr_written(const RegisterWrite& w) {
  if ((w.merged & SR_EWIF) == 0) s_.sr &= ~SR_EWIF;
}

}  // namespace vboard
