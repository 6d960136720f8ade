#include "models/syscfg.h"

namespace vboard {

std::uint32_t Syscfg::peek(std::uint32_t offset) const {
  switch (offset & ~3U) {
    case MEMRMP:
      return memrmp_;
    case PMC:
      return pmc_;
    case EXTICR1:
    case EXTICR2:
    case EXTICR3:
    case EXTICR4:
      return exticr_[((offset & ~3U) - EXTICR1) / 4];
    case CMPCR:
      return cmpcr_;
    default:
      return 0;
  }
}

std::uint32_t Syscfg::read(std::uint32_t offset, unsigned size) {
  switch (offset & ~3U) {
    case MEMRMP:
    case PMC:
    case EXTICR1:
    case EXTICR2:
    case EXTICR3:
    case EXTICR4:
    case CMPCR:
      return extract(peek(offset), offset, size);
    default:
      return unimplemented_read(offset, size);
  }
}

void Syscfg::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t reg = offset & ~3U;
  switch (reg) {
    case MEMRMP:
      if ((merge(memrmp_, offset, value, size) & 7U) != 0) unimplemented_write(offset, value, size);
      memrmp_ = merge(memrmp_, offset, value, size) & 0x00000F07U;
      break;
    case PMC:
      pmc_ = merge(pmc_, offset, value, size) & 0x00800000U;
      break;
    case EXTICR1:
    case EXTICR2:
    case EXTICR3:
    case EXTICR4: {
      std::uint32_t& r = exticr_[(reg - EXTICR1) / 4];
      r = merge(r, offset, value, size) & 0xFFFFU;
      break;
    }
    case CMPCR:
      cmpcr_ = merge(cmpcr_, offset, value, size) & 1U;
      if (cmpcr_ & 1U) cmpcr_ |= 1U << 8;  // READY follows CMP_PD at once
      break;
    default:
      unimplemented_write(offset, value, size);
      break;
  }
}

}  // namespace vboard
