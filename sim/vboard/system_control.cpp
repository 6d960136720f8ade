#include "system_control.h"

namespace vboard {

SystemControl::SystemControl(BusContext& bus)
    : Peripheral(bus), systick_(bus, [this] { nvic_.set_pending(Nvic::SysTick); }), mpu_(bus) {
  reset();
}

void SystemControl::reset() {
  nvic_.reset();
  systick_.reset();
  mpu_.reset();
  s_ = State{};
}

std::uint32_t SystemControl::icsr() const {
  const int current = current_exception ? current_exception() : 0;
  const int pending = nvic_.highest_pending();
  std::uint32_t v = static_cast<std::uint32_t>(current) & 0x1FFU;
  v |= (static_cast<std::uint32_t>(pending) & 0x1FFU) << 12;
  // RETTOBASE: in a handler, no exception active but the one running.
  if (current != 0 && !nvic_.nested()) v |= 1U << 11;
  for (int exc = Nvic::Irq0; exc < Nvic::kExceptions; ++exc)
    if (nvic_.pending(exc)) v |= 1U << 22;  // ISRPENDING
  if (nvic_.pending(Nvic::SysTick)) v |= 1U << 26;
  if (nvic_.pending(Nvic::PendSV)) v |= 1U << 28;
  if (nvic_.pending(Nvic::NMI)) v |= 1U << 31;
  return v;
}

std::uint32_t SystemControl::shcsr() const {
  std::uint32_t v = nvic_.shcsr_enables & (7U << 16);
  const auto bit = [&](int exc, unsigned b) { return nvic_.active(exc) ? 1U << b : 0U; };
  v |= bit(Nvic::MemManage, 0) | bit(Nvic::BusFault, 1) | bit(Nvic::UsageFault, 3) |
       bit(Nvic::SVCall, 7) | bit(Nvic::DebugMonitor, 8) | bit(Nvic::PendSV, 10) |
       bit(Nvic::SysTick, 11);
  if (nvic_.pending(Nvic::UsageFault)) v |= 1U << 12;
  if (nvic_.pending(Nvic::MemManage)) v |= 1U << 13;
  if (nvic_.pending(Nvic::BusFault)) v |= 1U << 14;
  if (nvic_.pending(Nvic::SVCall)) v |= 1U << 15;
  return v;
}

bool SystemControl::known(std::uint32_t reg) const {
  if (reg >= ISER && reg < ISER + 0x20) return true;
  if (reg >= ICER && reg < ICER + 0x20) return true;
  if (reg >= ISPR && reg < ISPR + 0x20) return true;
  if (reg >= ICPR && reg < ICPR + 0x20) return true;
  if (reg >= IABR && reg < IABR + 0x20) return true;
  if (reg >= IPR && reg < IPR_END) return true;
  if (reg >= SHPR1 && reg <= SHPR3) return true;
  switch (reg) {
    case ICTR:
    case ACTLR:
    case CPUID:
    case ICSR:
    case VTOR:
    case AIRCR:
    case SCR:
    case CCR:
    case SHCSR:
    case CFSR:
    case HFSR:
    case DFSR:
    case MMFAR:
    case BFAR:
    case AFSR:
    case CPACR:
    case DEMCR:
    case STIR:
    case FPCCR:
    case FPCAR:
    case FPDSCR:
    case MVFR0:
    case MVFR1:
      return true;
    default:
      return false;
  }
}

// Word view of a register; a bit per interrupt for the NVIC banks.
std::uint32_t SystemControl::word(std::uint32_t reg) const {
  const auto bank = [&](std::uint32_t base, auto&& test) {
    std::uint32_t v = 0;
    const int first = static_cast<int>((reg - base) * 8U);  // 32 interrupts per word
    for (int i = 0; i < 32; ++i) {
      const int irq = first + i;
      if (irq < Nvic::kIrqs && test(Nvic::Irq0 + irq)) v |= 1U << i;
    }
    return v;
  };
  if (reg >= ISER && reg < ICER + 0x20) {
    const std::uint32_t base = reg < ICER ? ISER : ICER;
    return bank(base, [&](int e) { return nvic_.enabled(e); });
  }
  if (reg >= ISPR && reg < ICPR + 0x20) {
    const std::uint32_t base = reg < ICPR ? ISPR : ICPR;
    return bank(base, [&](int e) { return nvic_.pending(e); });
  }
  if (reg >= IABR && reg < IABR + 0x20) return bank(IABR, [&](int e) { return nvic_.active(e); });
  if (reg >= IPR && reg < IPR_END) {
    std::uint32_t v = 0;
    for (std::uint32_t b = 0; b < 4; ++b) {
      const int irq = static_cast<int>(reg - IPR + b);
      if (irq < Nvic::kIrqs) v |= std::uint32_t{nvic_.priority_byte(Nvic::Irq0 + irq)} << (8 * b);
    }
    return v;
  }
  if (reg >= SHPR1 && reg <= SHPR3) {
    std::uint32_t v = 0;
    for (std::uint32_t b = 0; b < 4; ++b)
      v |= shpr_byte(static_cast<int>(reg - SHPR1 + 4 + b)) << (8 * b);
    return v;
  }
  switch (reg) {
    case ICTR:
      return 2;  // up to 96 interrupt lines
    case ACTLR:
      return s_.actlr;
    case CPUID:
      return kCpuid;
    case ICSR:
      return icsr();
    case VTOR:
      return s_.vtor;
    case AIRCR:
      return 0xFA050000U | (nvic_.prigroup() << 8);
    case SCR:
      return s_.scr;
    case CCR:
      return s_.ccr;
    case SHCSR:
      return shcsr();
    case CFSR:
      return s_.cfsr;
    case HFSR:
      return s_.hfsr;
    case DFSR:
      return s_.dfsr;
    case MMFAR:
      return s_.mmfar;
    case BFAR:
      return s_.bfar;
    case AFSR:
      return s_.afsr;
    case CPACR:
      return s_.cpacr;
    case DEMCR:
      return s_.demcr;
    case FPCCR:
      return s_.fpccr;
    case FPCAR:
      return s_.fpcar;
    case FPDSCR:
      return s_.fpdscr;
    case MVFR0:
      return 0x10110021U;
    case MVFR1:
      return 0x11000011U;
    default:
      return 0;
  }
}

void SystemControl::begin_lazy_fp(std::uint32_t area, std::uint32_t state) {
  constexpr std::uint32_t kStateBits =
      FPCCR_USER | FPCCR_THREAD | FPCCR_HFRDY | FPCCR_MMRDY | FPCCR_BFRDY | (1U << 8);
  s_.fpcar = area & ~7U;
  s_.fpccr = (s_.fpccr & ~kStateBits) | (state & kStateBits) | FPCCR_LSPACT;
  if (on_fp_access_change) on_fp_access_change();
}

void SystemControl::end_lazy_fp() {
  s_.fpccr &= ~FPCCR_LSPACT;
  if (on_fp_access_change) on_fp_access_change();
}

std::uint32_t SystemControl::peek(std::uint32_t offset) const {
  if (offset >= SYST_CSR && offset < SYST_CALIB + 4) return systick_.peek(offset - SYST_CSR);
  if (offset - MPU_TYPE < Mpu::kSize) return mpu_.peek(offset - MPU_TYPE);
  return word(offset & ~3U);
}

std::uint32_t SystemControl::read(std::uint32_t offset, unsigned size) {
  if (offset >= SYST_CSR && offset < SYST_CALIB + 4) return systick_.read(offset - SYST_CSR, size);
  if (offset - MPU_TYPE < Mpu::kSize) return mpu_.read(offset - MPU_TYPE, size);
  const std::uint32_t reg = offset & ~3U;
  if (!known(reg) || reg == STIR) return unimplemented_read(offset, size);
  return extract(word(reg), offset, size);
}

void SystemControl::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (offset >= SYST_CSR && offset < SYST_CALIB + 4) {
    systick_.write(offset - SYST_CSR, value, size);
    return;
  }
  if (offset - MPU_TYPE < Mpu::kSize) {
    mpu_.write(offset - MPU_TYPE, value, size);
    return;
  }
  const std::uint32_t reg = offset & ~3U;
  const std::uint32_t v = merge(0, offset, value, size);  // lanes written, others 0
  const auto each_irq = [&](std::uint32_t base, auto&& act) {
    const int first = static_cast<int>((reg - base) * 8U);
    for (int i = 0; i < 32; ++i)
      if (((v >> i) & 1U) && first + i < Nvic::kIrqs) act(Nvic::Irq0 + first + i);
  };
  if (reg >= ISER && reg < ISER + 0x20) {
    each_irq(ISER, [&](int e) { nvic_.set_enabled(e, true); });
  } else if (reg >= ICER && reg < ICER + 0x20) {
    each_irq(ICER, [&](int e) { nvic_.set_enabled(e, false); });
  } else if (reg >= ISPR && reg < ISPR + 0x20) {
    each_irq(ISPR, [&](int e) { nvic_.set_pending(e); });
  } else if (reg >= ICPR && reg < ICPR + 0x20) {
    each_irq(ICPR, [&](int e) { nvic_.clear_pending(e); });
  } else if (reg >= IPR && reg < IPR_END) {
    const std::uint32_t mask = lane_mask(offset, size);
    for (std::uint32_t b = 0; b < 4; ++b) {
      const int irq = static_cast<int>(reg - IPR + b);
      if (((mask >> (8 * b)) & 0xFFU) && irq < Nvic::kIrqs)
        nvic_.set_priority_byte(Nvic::Irq0 + irq, static_cast<std::uint8_t>(v >> (8 * b)));
    }
  } else if (reg >= SHPR1 && reg <= SHPR3) {
    const std::uint32_t mask = lane_mask(offset, size);
    for (std::uint32_t b = 0; b < 4; ++b)
      if ((mask >> (8 * b)) & 0xFFU)
        nvic_.set_priority_byte(static_cast<int>(reg - SHPR1 + 4 + b),
                                static_cast<std::uint8_t>(v >> (8 * b)));
  } else {
    switch (reg) {
      case ACTLR:
        s_.actlr = merge(s_.actlr, offset, value, size) & 0x307U;
        break;
      case ICSR:
        if (v & (1U << 31)) nvic_.set_pending(Nvic::NMI);
        if (v & (1U << 28)) nvic_.set_pending(Nvic::PendSV);
        if (v & (1U << 27)) nvic_.clear_pending(Nvic::PendSV);
        if (v & (1U << 26)) nvic_.set_pending(Nvic::SysTick);
        if (v & (1U << 25)) nvic_.clear_pending(Nvic::SysTick);
        break;
      case VTOR:
        s_.vtor = merge(s_.vtor, offset, value, size) & 0xFFFFFF80U;
        break;
      case AIRCR:
        // Writes without the key 0x05FA in VECTKEY are ignored.
        if (size != 4 || (value >> 16) != 0x05FAU) break;
        nvic_.set_prigroup((value >> 8) & 7U);
        if ((value & (1U << 2)) && on_reset_request) on_reset_request();  // SYSRESETREQ
        break;
      case SCR:
        s_.scr = merge(s_.scr, offset, value, size) & 0x16U;
        break;
      case CCR:
        s_.ccr = merge(s_.ccr, offset, value, size) & 0x31BU;
        if (on_trap_change) on_trap_change();
        break;
      case SHCSR: {
        const std::uint32_t w = merge(shcsr(), offset, value, size);
        nvic_.shcsr_enables = w & (7U << 16);
        break;
      }
      case CFSR:
        s_.cfsr &= ~v;
        break;  // write 1 to clear
      case HFSR:
        s_.hfsr &= ~v;
        break;
      case DFSR:
        s_.dfsr &= ~v;
        break;
      case MMFAR:
        s_.mmfar = merge(s_.mmfar, offset, value, size);
        break;
      case BFAR:
        s_.bfar = merge(s_.bfar, offset, value, size);
        break;
      case AFSR:
        s_.afsr &= ~v;
        break;
      case CPACR: {
        const bool before = fp_enabled();
        s_.cpacr = merge(s_.cpacr, offset, value, size) & (0xFU << 20);
        if (before != fp_enabled() && on_fp_access_change) on_fp_access_change();
        break;
      }
      case DEMCR:
        s_.demcr = merge(s_.demcr, offset, value, size) & 0x010F07F1U;
        break;
      case STIR:
        if ((v & 0x1FFU) < Nvic::kIrqs)
          nvic_.set_pending(Nvic::Irq0 + static_cast<int>(v & 0x1FFU));
        break;
      case FPCCR: {
        const std::uint32_t before = s_.fpccr;
        s_.fpccr = merge(s_.fpccr, offset, value, size) & 0xC00001FBU;
        if (((before ^ s_.fpccr) & (FPCCR_LSPACT | FPCCR_ASPEN)) != 0 && on_fp_access_change)
          on_fp_access_change();
        break;
      }
      case FPCAR:
        s_.fpcar = merge(s_.fpcar, offset, value, size) & ~7U;
        break;
      case FPDSCR:
        s_.fpdscr = merge(s_.fpdscr, offset, value, size) & 0x07C00000U;
        if (on_fp_access_change) on_fp_access_change();
        break;
      default:
        unimplemented_write(offset, value, size);
        return;
    }
  }
  bus_.model_changed();
}

}  // namespace vboard
