#include "systick.h"

namespace vboard {

void SysTick::reset() {
  csr_ = 0;  // CLKSOURCE resets to the external reference on the STM32F4
  rvr_ = 0;
  frozen_ = 0;
  countflag_ = false;
  next_fire_ = kNever;
}

std::uint32_t SysTick::current(Cycles now) const {
  if (!enabled()) return frozen_;
  if (next_fire_ == kNever || now >= next_fire_) return 0;
  const Cycles div = divider();
  const Cycles remaining = (next_fire_ - now + div - 1) / div;
  return static_cast<std::uint32_t>(remaining % (Cycles{rvr_} + 1U));
}

// Counting from `from`; a counter at 0 reloads on the first clock.
void SysTick::start(Cycles now, std::uint32_t from) {
  const Cycles ticks = from != 0 ? from : (rvr_ != 0 ? Cycles{rvr_} + 1U : 0U);
  next_fire_ = ticks != 0 ? now + ticks * divider() : kNever;
}

void SysTick::advance(Cycles now) {
  while (enabled() && next_fire_ <= now) {
    countflag_ = true;
    if (csr_ & CSR_TICKINT) pend_();
    next_fire_ = rvr_ != 0 ? next_fire_ + (Cycles{rvr_} + 1U) * divider() : kNever;
  }
}

std::uint32_t SysTick::peek(std::uint32_t offset) const {
  switch (offset & ~3U) {
    case CSR:
      return csr();
    case RVR:
      return rvr_;
    case CVR:
      return current(bus_.now());
    default:
      return 0;
  }
}

std::uint32_t SysTick::read(std::uint32_t offset, unsigned size) {
  switch (offset & ~3U) {
    case CSR: {
      const std::uint32_t v = csr();
      countflag_ = false;
      return extract(v, offset, size);
    }
    case RVR:
    case CVR:
      return extract(peek(offset), offset, size);
    default:
      return unimplemented_read(offset, size);  // CALIB is the vendor's
  }
}

void SysTick::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const Cycles now = bus_.now();
  switch (offset & ~3U) {
    case CSR: {
      const std::uint32_t count = current(now);
      const bool was_enabled = enabled();
      const std::uint32_t old = csr_;
      csr_ = merge(csr_, offset, value, size) & (CSR_ENABLE | CSR_TICKINT | CSR_CLKSOURCE);
      if (!enabled()) {
        frozen_ = count;
        next_fire_ = kNever;
      } else if (!was_enabled || ((old ^ csr_) & CSR_CLKSOURCE)) {
        start(now, was_enabled ? count : frozen_);
      }
      break;
    }
    case RVR:
      rvr_ = merge(rvr_, offset, value, size) & 0x00FFFFFFU;
      if (enabled() && next_fire_ == kNever) start(now, 0);  // a stopped counter reloads
      break;
    case CVR:
      // Any write clears the counter and COUNTFLAG.
      countflag_ = false;
      frozen_ = 0;
      if (enabled()) start(now, 0);
      break;
    default:
      unimplemented_write(offset, value, size);
      return;
  }
  bus_.model_changed();
}

}  // namespace vboard
