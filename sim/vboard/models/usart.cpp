#include "models/usart.h"

namespace vboard {

// Nothing is ever received: DR reads 0.
constexpr std::array<Usart::Row, 7> Usart::kRows = {
    Row::at(SR, "SR", SR_TXE | SR_TC)
        .computed(&Usart::status)
        .on_read(&Usart::read_status)
        .on_write(&Usart::status_written),
    Row::at(DR, "DR", 0).on_write(&Usart::data_written),
    Row::at(BRR, "BRR", 0).stores(&State::brr, 0xFFFFU),
    Row::at(CR1, "CR1", 0)
        .stores(&State::cr1, 0xBFFFU)
        .not_modelled(CR1_PCE | CR1_M)
        .on_write(&Usart::control_written),
    Row::at(CR2, "CR2", 0).stores(&State::cr2, 0x7F7FU),
    Row::at(CR3, "CR3", 0).stores(&State::cr3, 0x0FFFU),
    Row::at(GTPR, "GTPR", 0).stores(&State::gtpr, 0xFFFFU),
};

Usart::Usart(BusContext& bus, std::string_view name, std::function<std::uint32_t()> apb_ratio)
    : RegisterFile(bus, kRows, /*notify=*/true), name_(name), apb_ratio_(std::move(apb_ratio)) {}

Cycles Usart::bit_cycles() const {
  // With OVER8 the fraction has three bits and the divider counts 8 clocks.
  const std::uint32_t bit_clocks =
      (s_.cr1 & CR1_OVER8) ? ((s_.brr >> 4) << 3) + (s_.brr & 7U) : s_.brr;
  return Cycles{bit_clocks} * (apb_ratio_ ? apb_ratio_() : 1U);
}

Cycles Usart::character_cycles() const {
  const std::uint32_t stop_bits = ((s_.cr2 >> 12) & 3U) == 2U ? 2U : 1U;
  const std::uint32_t bits = 1U + ((s_.cr1 & CR1_M) ? 9U : 8U) + stop_bits;
  return Cycles{bits} * bit_cycles();
}

std::uint32_t Usart::status() const {
  std::uint32_t v = 0;
  if (!s_.tdr_full) v |= SR_TXE;
  if (s_.tc) v |= SR_TC;
  return v;
}

bool Usart::irq_level() const {
  return ((s_.cr1 & CR1_TXEIE) && !s_.tdr_full) || ((s_.cr1 & CR1_TCIE) && s_.tc);
}

std::uint32_t Usart::read_status() {
  s_.sr_read = true;
  return status();
}

// rc_w0: writing 0 clears TC (and RXNE, LBD, CTS, never set here).
void Usart::status_written(const RegisterWrite& w) {
  if (!(w.merged & SR_TC)) s_.tc = false;
}

void Usart::data_written(const RegisterWrite& w) {
  if (s_.sr_read) s_.tc = false;
  s_.sr_read = false;
  s_.tdr = static_cast<std::uint8_t>(w.value);
  s_.tdr_full = true;
  start_next(bus_.now());
}

void Usart::control_written(const RegisterWrite&) {
  start_next(bus_.now());
}

void Usart::start_next(Cycles now) {
  if (s_.shifting || !s_.tdr_full || !(s_.cr1 & CR1_UE) || !(s_.cr1 & CR1_TE)) return;
  s_.shifting = true;
  s_.shift.byte = s_.tdr;
  s_.shift.start = now;
  s_.shift.bit_cycles = bit_cycles();
  s_.shift.data_bits = (s_.cr1 & CR1_M) ? 9U : 8U;
  s_.shift.stop_bits = ((s_.cr2 >> 12) & 3U) == 2U ? 2U : 1U;
  s_.tdr_full = false;
  s_.tc = false;
  s_.shift_end = now + character_cycles();
  s_.shift.end = s_.shift_end;
}

void Usart::advance(Cycles now) {
  while (s_.shifting && s_.shift_end <= now) {
    const Cycles end = s_.shift_end;
    s_.shifting = false;
    s_.shift_end = kNever;
    if (on_transmit) on_transmit(s_.shift);
    if (s_.tdr_full) {
      start_next(end);
    } else {
      s_.tc = true;
    }
  }
}

}  // namespace vboard
