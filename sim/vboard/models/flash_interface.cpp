#include "models/flash_interface.h"

namespace vboard {

std::uint32_t FlashInterface::peek(std::uint32_t offset) const {
  switch (offset & ~3U) {
    case ACR:
      return acr_;
    case SR:
      return 0;
    case CR:
      return 0x80000000U;  // LOCK
    case OPTCR:
      return 0x0FFFAAEDU;
    case OPTCR1:
      return 0x0FFF0000U;
    default:
      return 0;
  }
}

std::uint32_t FlashInterface::read(std::uint32_t offset, unsigned size) {
  switch (offset & ~3U) {
    case ACR:
    case SR:
    case CR:
    case OPTCR:
    case OPTCR1:
      return extract(peek(offset), offset, size);
    default:
      return unimplemented_read(offset, size);
  }
}

void FlashInterface::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if ((offset & ~3U) != ACR) {
    unimplemented_write(offset, value, size);
    return;
  }
  acr_ = merge(acr_, offset, value, size) & 0x00001F0FU;
}

}  // namespace vboard
