#include "systick.h"

namespace vboard {

void SysTick::reset() {
  s_ = State{};
}

std::uint32_t SysTick::current(Cycles now) const {
  if (!enabled()) return s_.frozen;
  if (s_.next_fire == kNever || now >= s_.next_fire) return 0;
  const Cycles div = divider();
  const Cycles remaining = (s_.next_fire - now + div - 1) / div;
  return static_cast<std::uint32_t>(remaining % (Cycles{s_.rvr} + 1U));
}

// Counting from `from`; a counter at 0 reloads on the first clock.
void SysTick::start(Cycles now, std::uint32_t from) {
  const Cycles ticks = from != 0 ? from : (s_.rvr != 0 ? Cycles{s_.rvr} + 1U : 0U);
  s_.next_fire = ticks != 0 ? now + ticks * divider() : kNever;
}

void SysTick::advance(Cycles now) {
  while (enabled() && s_.next_fire <= now) {
    s_.countflag = true;
    if (s_.csr & CSR_TICKINT) pend_();
    s_.next_fire = s_.rvr != 0 ? s_.next_fire + (Cycles{s_.rvr} + 1U) * divider() : kNever;
  }
}

std::uint32_t SysTick::peek(std::uint32_t offset) const {
  switch (offset & ~3U) {
    case CSR:
      return csr();
    case RVR:
      return s_.rvr;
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
      s_.countflag = false;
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
      const std::uint32_t old = s_.csr;
      s_.csr = merge(s_.csr, offset, value, size) & (CSR_ENABLE | CSR_TICKINT | CSR_CLKSOURCE);
      if (!enabled()) {
        s_.frozen = count;
        s_.next_fire = kNever;
      } else if (!was_enabled || ((old ^ s_.csr) & CSR_CLKSOURCE)) {
        start(now, was_enabled ? count : s_.frozen);
      }
      break;
    }
    case RVR:
      s_.rvr = merge(s_.rvr, offset, value, size) & 0x00FFFFFFU;
      if (enabled() && s_.next_fire == kNever) start(now, 0);  // a stopped counter reloads
      break;
    case CVR:
      // Any write clears the counter and COUNTFLAG.
      s_.countflag = false;
      s_.frozen = 0;
      if (enabled()) start(now, 0);
      break;
    default:
      unimplemented_write(offset, value, size);
      return;
  }
  bus_.model_changed();
}

}  // namespace vboard
