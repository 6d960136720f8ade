#include "models/usart.h"

namespace vboard {

constexpr std::array<Usart::Row, 7> Usart::kRows = {
    Row::at(SR, "SR", SR_TXE | SR_TC)
        .computed(&Usart::status)
        .on_read(&Usart::read_status)
        .on_write(&Usart::status_written),
    Row::at(DR, "DR", 0)
        .computed(&Usart::received)
        .on_read(&Usart::read_data)
        .on_write(&Usart::data_written),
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
    : RegisterFile(bus, kRows, /*notify=*/true),
      name_(name),
      apb_ratio_(std::move(apb_ratio)),
      tx_line_(bus) {}

void Usart::reset() {
  std::vector<UsartLineCharacter> line = std::move(s_.line);
  const std::size_t head = s_.line_head;
  const Cycles start = s_.line_start;
  RegisterFile::reset();
  s_.line = std::move(line);
  s_.line_head = head;
  s_.line_start = start;
}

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
  if (s_.rxne) v |= SR_RXNE;
  if (s_.ore) v |= SR_ORE;
  if (s_.fe) v |= SR_FE;
  return v;
}

bool Usart::irq_level() const {
  return ((s_.cr1 & CR1_TXEIE) && !s_.tdr_full) || ((s_.cr1 & CR1_TCIE) && s_.tc) ||
         ((s_.cr1 & CR1_RXNEIE) && (s_.rxne || s_.ore));
}

// RXNE clears; ORE and FE too when SR was read before.
std::uint32_t Usart::read_data() {
  s_.rxne = false;
  if (s_.sr_read) s_.ore = s_.fe = false;
  bus_.model_changed();
  return s_.rdr;
}

std::uint8_t Usart::sample(std::uint8_t sent, Cycles sender_bit, Cycles receiver_bit,
                           bool& stop_ok) {
  // The line's level at time t after the start bit's falling edge: the start
  // bit, eight data bits LSB first, then the stop bit and idle (high).
  const auto level = [&](Cycles t) {
    const Cycles bit = t / sender_bit;
    if (bit == 0) return false;
    if (bit <= 8) return ((static_cast<unsigned>(sent) >> (bit - 1U)) & 1U) != 0;
    return true;
  };
  // Each bit sampled in its middle by the receiver's clock (16-fold
  // oversampling takes samples 8, 9 and 10 of 16: about the middle).
  const auto at = [&](unsigned bit) { return bit * receiver_bit + receiver_bit / 2; };
  std::uint8_t byte = 0;
  for (unsigned i = 0; i < 8; ++i)
    if (level(at(i + 1))) byte = static_cast<std::uint8_t>(byte | (1U << i));
  stop_ok = level(at(9));
  return byte;
}

void Usart::send_to_rx(std::string_view bytes, Cycles sender_bit_cycles, Cycles now) {
  if (bytes.empty() || sender_bit_cycles == 0) return;
  if (s_.line_head == s_.line.size()) {
    s_.line.clear();
    s_.line_head = 0;
    s_.line_start = std::max(now, s_.line_start);
  }
  for (const char c : bytes) s_.line.push_back({static_cast<std::uint8_t>(c), sender_bit_cycles});
  bus_.model_changed();
}

Cycles Usart::line_ready() const {
  if (s_.line_head == s_.line.size()) return kNever;
  return s_.line_start + s_.line[s_.line_head].bit_cycles * 19 / 2;
}

void Usart::receive(Cycles now) {
  while (line_ready() <= now) {
    const UsartLineCharacter c = s_.line[s_.line_head++];
    // The next start bit follows this character's stop bit at once.
    s_.line_start += 10 * c.bit_cycles;
    const Cycles receiver_bit = bit_cycles();
    if (!(s_.cr1 & CR1_UE) || !(s_.cr1 & CR1_RE) || receiver_bit == 0) continue;
    bool stop_ok = true;
    const std::uint8_t byte = sample(c.byte, c.bit_cycles, receiver_bit, stop_ok);
    if (s_.rxne) {
      s_.ore = true;  // the shift register's byte is lost; DR keeps its own
      continue;
    }
    s_.rdr = byte;
    s_.rxne = true;
    s_.fe = !stop_ok;
  }
  if (s_.line_head == s_.line.size()) {
    s_.line.clear();
    s_.line_head = 0;
  }
}

std::uint32_t Usart::read_status() {
  s_.sr_read = true;
  return status();
}

// rc_w0: writing 0 clears TC and RXNE (and LBD, CTS, never set here).
void Usart::status_written(const RegisterWrite& w) {
  if (!(w.merged & SR_TC)) s_.tc = false;
  if (!(w.merged & SR_RXNE)) s_.rxne = false;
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
  receive(now);
  while (s_.shifting && s_.shift_end <= now) {
    const Cycles end = s_.shift_end;
    s_.shifting = false;
    s_.shift_end = kNever;
    tx_line_.transmit(s_.shift);
    if (s_.tdr_full) {
      start_next(end);
    } else {
      s_.tc = true;
    }
  }
}

}  // namespace vboard
