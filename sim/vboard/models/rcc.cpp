#include "models/rcc.h"

namespace vboard {

void Rcc::reset() {
  cr_ = 0x00000083U;  // HSION, HSIRDY, HSITRIM = 16
  pllcfgr_ = 0x24003010U;
  cfgr_ = 0;
  cir_ = 0;
  ahb1rstr_ = ahb2rstr_ = ahb3rstr_ = apb1rstr_ = apb2rstr_ = 0;
  ahb1enr_ = 0x00100000U;  // CCMDATARAMEN
  ahb2enr_ = ahb3enr_ = apb1enr_ = apb2enr_ = 0;
  ahb1lpenr_ = 0x7E6791FFU;
  ahb2lpenr_ = 0x000000F1U;
  ahb3lpenr_ = 0x00000001U;
  apb1lpenr_ = 0xF6FEC9FFU;
  apb2lpenr_ = 0x04777F33U;
  bdcr_ = 0;
  csr_ = 0x0E000000U;
  sscgr_ = 0;
  plli2scfgr_ = 0x24003000U;
  pllsaicfgr_ = 0x24003000U;
  dckcfgr_ = 0;
}

const std::uint32_t* Rcc::reg(std::uint32_t offset) const {
  switch (offset) {
    case CR:
      return &cr_;
    case PLLCFGR:
      return &pllcfgr_;
    case CFGR:
      return &cfgr_;
    case CIR:
      return &cir_;
    case AHB1RSTR:
      return &ahb1rstr_;
    case AHB2RSTR:
      return &ahb2rstr_;
    case AHB3RSTR:
      return &ahb3rstr_;
    case APB1RSTR:
      return &apb1rstr_;
    case APB2RSTR:
      return &apb2rstr_;
    case AHB1ENR:
      return &ahb1enr_;
    case AHB2ENR:
      return &ahb2enr_;
    case AHB3ENR:
      return &ahb3enr_;
    case APB1ENR:
      return &apb1enr_;
    case APB2ENR:
      return &apb2enr_;
    case AHB1LPENR:
      return &ahb1lpenr_;
    case AHB2LPENR:
      return &ahb2lpenr_;
    case AHB3LPENR:
      return &ahb3lpenr_;
    case APB1LPENR:
      return &apb1lpenr_;
    case APB2LPENR:
      return &apb2lpenr_;
    case BDCR:
      return &bdcr_;
    case CSR:
      return &csr_;
    case SSCGR:
      return &sscgr_;
    case PLLI2SCFGR:
      return &plli2scfgr_;
    case PLLSAICFGR:
      return &pllsaicfgr_;
    case DCKCFGR:
      return &dckcfgr_;
    default:
      return nullptr;
  }
}

std::uint32_t Rcc::peek(std::uint32_t offset) const {
  const std::uint32_t* r = reg(offset & ~3U);
  return r != nullptr ? *r : 0U;
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t* r = reg(offset & ~3U);
  if (r == nullptr) return unimplemented_read(offset, size);
  return extract(*r, offset, size);
}

void Rcc::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  std::uint32_t* r = reg(offset & ~3U);
  if (r == nullptr) {
    unimplemented_write(offset, value, size);
    return;
  }
  if ((offset & ~3U) == BDCR || (offset & ~3U) == CSR || (offset & ~3U) == SSCGR) {
    // Backup domain, reset flags and spread spectrum are not modelled.
    unimplemented_write(offset, value, size);
    return;
  }
  *r = merge(*r, offset, value, size);
  settle();
  bus_.model_changed();
}

// Oscillators become ready the moment they are switched on, and the clock
// switch status follows SW once the selected source is ready.
void Rcc::settle() {
  cr_ &= ~(HSIRDY | HSERDY | PLLRDY | PLLI2SRDY | PLLSAIRDY);
  if (cr_ & HSION) cr_ |= HSIRDY;
  if (cr_ & HSEON) cr_ |= HSERDY;
  if (cr_ & PLLON) cr_ |= PLLRDY;
  if (cr_ & PLLI2SON) cr_ |= PLLI2SRDY;
  if (cr_ & PLLSAION) cr_ |= PLLSAIRDY;
  const std::uint32_t sw = cfgr_ & 3U;
  const bool ready =
      (sw == 0 && (cr_ & HSIRDY)) || (sw == 1 && (cr_ & HSERDY)) || (sw == 2 && (cr_ & PLLRDY));
  if (ready) cfgr_ = (cfgr_ & ~(3U << 2)) | (sw << 2);
}

}  // namespace vboard
