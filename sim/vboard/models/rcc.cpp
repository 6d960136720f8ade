#include "models/rcc.h"

namespace vboard {

// A register of the clock tree: every write settles the oscillators and the
// clock switch.
constexpr Rcc::Row Rcc::clock(std::uint32_t offset, const char* name, std::uint32_t reset,
                              Row::Field field) {
  return Row::at(offset, name, reset).stores(field).on_write(&Rcc::settle);
}

// Backup domain and spread spectrum are not modelled.
constexpr std::array<Rcc::Row, 25> Rcc::kRows = {
    clock(CR, "CR", 0x00000083U, &State::cr),  // HSITRIM = 16
    clock(PLLCFGR, "PLLCFGR", 0x24003010U, &State::pllcfgr),
    clock(CFGR, "CFGR", 0, &State::cfgr),
    clock(CIR, "CIR", 0, &State::cir),
    clock(AHB1RSTR, "AHB1RSTR", 0, &State::ahb1rstr),
    clock(AHB2RSTR, "AHB2RSTR", 0, &State::ahb2rstr),
    clock(AHB3RSTR, "AHB3RSTR", 0, &State::ahb3rstr),
    clock(APB1RSTR, "APB1RSTR", 0, &State::apb1rstr),
    clock(APB2RSTR, "APB2RSTR", 0, &State::apb2rstr),
    clock(AHB1ENR, "AHB1ENR", 0x00100000U, &State::ahb1enr),  // CCMDATARAMEN
    clock(AHB2ENR, "AHB2ENR", 0, &State::ahb2enr),
    clock(AHB3ENR, "AHB3ENR", 0, &State::ahb3enr),
    clock(APB1ENR, "APB1ENR", 0, &State::apb1enr),
    clock(APB2ENR, "APB2ENR", 0, &State::apb2enr),
    clock(AHB1LPENR, "AHB1LPENR", 0x7E6791FFU, &State::ahb1lpenr),
    clock(AHB2LPENR, "AHB2LPENR", 0x000000F1U, &State::ahb2lpenr),
    clock(AHB3LPENR, "AHB3LPENR", 0x00000001U, &State::ahb3lpenr),
    clock(APB1LPENR, "APB1LPENR", 0xF6FEC9FFU, &State::apb1lpenr),
    clock(APB2LPENR, "APB2LPENR", 0x04777F33U, &State::apb2lpenr),
    Row::at(BDCR, "BDCR", 0).stores(&State::bdcr).writes_not_modelled(),
    Row::at(CSR, "CSR", 0x0E000000U).stores(&State::csr, CSR_LSION).on_write(&Rcc::csr_written),
    Row::at(SSCGR, "SSCGR", 0).stores(&State::sscgr).writes_not_modelled(),
    clock(PLLI2SCFGR, "PLLI2SCFGR", 0x24003000U, &State::plli2scfgr),
    clock(PLLSAICFGR, "PLLSAICFGR", 0x24003000U, &State::pllsaicfgr),
    clock(DCKCFGR, "DCKCFGR", 0, &State::dckcfgr),
};

Rcc::Rcc(BusContext& bus) : RegisterFile(bus, kRows, /*notify=*/true) {}

void Rcc::reset() {
  const std::uint32_t hse = s_.hse_hz;
  RegisterFile::reset();
  s_.hse_hz = hse;
}

// The LSI is ready as soon as it is on; RMVF clears the reset flags.
void Rcc::csr_written(const RegisterWrite& w) {
  if (w.merged & CSR_RMVF) s_.csr &= ~kResetFlags;
  s_.csr = (s_.csr & ~CSR_LSIRDY) | ((s_.csr & CSR_LSION) ? CSR_LSIRDY : 0U);
}

std::string Rcc::pll_error() const {
  if ((s_.cr & PLLON) == 0) return {};
  const bool from_hse = (s_.pllcfgr >> 22) & 1U;
  if (from_hse && s_.hse_hz == 0) return {};  // no source: it never locks, nothing wrong in it
  return clock_tree::pll_error(s_.pllcfgr, from_hse ? s_.hse_hz : clock_tree::kHsiHz);
}

const std::uint32_t* Rcc::enable_register(ClockBus bus) const {
  switch (bus) {
    case ClockBus::Ahb1:
      return &s_.ahb1enr;
    case ClockBus::Ahb2:
      return &s_.ahb2enr;
    case ClockBus::Ahb3:
      return &s_.ahb3enr;
    case ClockBus::Apb1:
      return &s_.apb1enr;
    case ClockBus::Apb2:
      return &s_.apb2enr;
    case ClockBus::Ppb:
      break;
  }
  return nullptr;
}

bool Rcc::clock_enabled(ClockBus bus, std::uint32_t enable_bit) const {
  switch (bus) {
    case ClockBus::Ahb1:
      return (s_.ahb1enr & enable_bit) != 0;
    case ClockBus::Ahb2:
      return (s_.ahb2enr & enable_bit) != 0;
    case ClockBus::Ahb3:
      return (s_.ahb3enr & enable_bit) != 0;
    case ClockBus::Apb1:
      return (s_.apb1enr & enable_bit) != 0;
    case ClockBus::Apb2:
      return (s_.apb2enr & enable_bit) != 0;
    case ClockBus::Ppb:
      break;
  }
  return true;
}

std::uint32_t Rcc::clock_ratio(ClockBus bus) const {
  switch (bus) {
    case ClockBus::Apb1:
      return apb1_ratio();
    case ClockBus::Apb2:
      return apb2_ratio();
    default:
      return 1U;
  }
}

// Oscillators become ready the moment they are switched on (an HSE only if
// the board has one; the PLL once its source is ready and its set-up within
// range), and the clock switch status follows SW once the selected source
// is ready. The source in use stays on: hardware keeps its enable set.
void Rcc::settle_all() {
  std::uint32_t& cr = s_.cr;
  const std::uint32_t sws = (s_.cfgr >> 2) & 3U;
  cr |= sws == 0 ? HSION : sws == 1 ? HSEON : sws == 2 ? PLLON : 0U;
  cr &= ~(HSIRDY | HSERDY | PLLRDY | PLLI2SRDY | PLLSAIRDY);
  if (cr & HSION) cr |= HSIRDY;
  if ((cr & HSEON) && s_.hse_hz != 0) cr |= HSERDY;
  const bool pll_source_ready = ((s_.pllcfgr >> 22) & 1U) ? (cr & HSERDY) != 0 : (cr & HSIRDY) != 0;
  if ((cr & PLLON) && pll_source_ready && pll_error().empty()) cr |= PLLRDY;
  if (cr & PLLI2SON) cr |= PLLI2SRDY;
  if (cr & PLLSAION) cr |= PLLSAIRDY;
  const std::uint32_t sw = s_.cfgr & 3U;
  const bool ready =
      (sw == 0 && (cr & HSIRDY)) || (sw == 1 && (cr & HSERDY)) || (sw == 2 && (cr & PLLRDY));
  if (ready) s_.cfgr = (s_.cfgr & ~(3U << 2)) | (sw << 2);
}

}  // namespace vboard
