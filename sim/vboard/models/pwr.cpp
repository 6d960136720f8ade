#include "models/pwr.h"

namespace vboard {

std::uint32_t Pwr::csr() const {
  std::uint32_t v = 0;
  if (pll_ready_ && pll_ready_()) v |= CSR_VOSRDY;
  if (cr_ & CR_ODEN) v |= CSR_ODRDY;
  if (cr_ & CR_ODSWEN) v |= CSR_ODSWRDY;
  return v;
}

std::uint32_t Pwr::peek(std::uint32_t offset) const {
  switch (offset & ~3U) {
    case CR:
      return cr_;
    case CSR:
      return csr();
    default:
      return 0;
  }
}

std::uint32_t Pwr::read(std::uint32_t offset, unsigned size) {
  switch (offset & ~3U) {
    case CR:
    case CSR:
      return extract(peek(offset), offset, size);
    default:
      return unimplemented_read(offset, size);
  }
}

void Pwr::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  switch (offset & ~3U) {
    case CR:
      cr_ = merge(cr_, offset, value, size) & 0x000FCFFFU;
      break;
    default:
      unimplemented_write(offset, value, size);
      break;  // CSR: wake-up and backup bits
  }
}

}  // namespace vboard
