#include "models/usart.h"

namespace vboard {

Usart::Usart(BusContext& bus, std::string_view name, std::function<std::uint32_t()> apb_ratio)
    : Peripheral(bus), name_(name), apb_ratio_(std::move(apb_ratio)) {
  reset();
}

void Usart::reset() {
  brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
  tdr_full_ = false;
  tc_ = true;  // SR resets to 0x00C0: TXE and TC
  sr_read_ = false;
  tdr_ = 0;
  shift_ = {};
  shifting_ = false;
  shift_end_ = kNever;
}

Cycles Usart::bit_cycles() const {
  // With OVER8 the fraction has three bits and the divider counts 8 clocks.
  const std::uint32_t bit_clocks = (cr1_ & CR1_OVER8) ? ((brr_ >> 4) << 3) + (brr_ & 7U) : brr_;
  return Cycles{bit_clocks} * (apb_ratio_ ? apb_ratio_() : 1U);
}

Cycles Usart::character_cycles() const {
  const std::uint32_t stop_bits = ((cr2_ >> 12) & 3U) == 2U ? 2U : 1U;
  const std::uint32_t bits = 1U + ((cr1_ & CR1_M) ? 9U : 8U) + stop_bits;
  return Cycles{bits} * bit_cycles();
}

std::uint32_t Usart::status() const {
  std::uint32_t v = 0;
  if (!tdr_full_) v |= SR_TXE;
  if (tc_) v |= SR_TC;
  return v;
}

bool Usart::irq_level() const {
  return ((cr1_ & CR1_TXEIE) && !tdr_full_) || ((cr1_ & CR1_TCIE) && tc_);
}

std::uint32_t Usart::peek(std::uint32_t offset) const {
  switch (offset & ~3U) {
    case SR:
      return status();
    case DR:
      return 0;
    case BRR:
      return brr_;
    case CR1:
      return cr1_;
    case CR2:
      return cr2_;
    case CR3:
      return cr3_;
    case GTPR:
      return gtpr_;
    default:
      return 0;
  }
}

std::uint32_t Usart::read(std::uint32_t offset, unsigned size) {
  switch (offset & ~3U) {
    case SR:
      sr_read_ = true;
      return extract(status(), offset, size);
    case DR:
      return 0;  // nothing is received
    case BRR:
    case CR1:
    case CR2:
    case CR3:
    case GTPR:
      return extract(peek(offset), offset, size);
    default:
      return unimplemented_read(offset, size);
  }
}

void Usart::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  switch (offset & ~3U) {
    case SR:
      // rc_w0: writing 0 clears TC (and RXNE, LBD, CTS, never set here).
      if (!(merge(status(), offset, value, size) & SR_TC)) tc_ = false;
      break;
    case DR:
      if (sr_read_) tc_ = false;
      sr_read_ = false;
      tdr_ = static_cast<std::uint8_t>(value);
      tdr_full_ = true;
      start_next(bus_.now());
      break;
    case BRR:
      brr_ = merge(brr_, offset, value, size) & 0xFFFFU;
      break;
    case CR1: {
      cr1_ = merge(cr1_, offset, value, size) & 0xBFFFU;
      if (cr1_ & (CR1_PCE | CR1_M)) unimplemented_write(offset, value, size);
      start_next(bus_.now());
      break;
    }
    case CR2:
      cr2_ = merge(cr2_, offset, value, size) & 0x7F7FU;
      break;
    case CR3:
      cr3_ = merge(cr3_, offset, value, size) & 0x0FFFU;
      break;
    case GTPR:
      gtpr_ = merge(gtpr_, offset, value, size) & 0xFFFFU;
      break;
    default:
      unimplemented_write(offset, value, size);
      return;
  }
  bus_.model_changed();
}

void Usart::start_next(Cycles now) {
  if (shifting_ || !tdr_full_ || !(cr1_ & CR1_UE) || !(cr1_ & CR1_TE)) return;
  shifting_ = true;
  shift_.byte = tdr_;
  shift_.start = now;
  shift_.bit_cycles = bit_cycles();
  shift_.data_bits = (cr1_ & CR1_M) ? 9U : 8U;
  shift_.stop_bits = ((cr2_ >> 12) & 3U) == 2U ? 2U : 1U;
  tdr_full_ = false;
  tc_ = false;
  shift_end_ = now + character_cycles();
  shift_.end = shift_end_;
}

void Usart::advance(Cycles now) {
  while (shifting_ && shift_end_ <= now) {
    const Cycles end = shift_end_;
    shifting_ = false;
    shift_end_ = kNever;
    if (on_transmit) on_transmit(shift_);
    if (tdr_full_) {
      start_next(end);
    } else {
      tc_ = true;
    }
  }
}

}  // namespace vboard
