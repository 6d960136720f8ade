#include "models/spi.h"

namespace vboard {

constexpr std::array<Spi::Row, 9> Spi::kRows = {
    Row::at(CR1, "CR1", 0)
        .stores(&State::cr1, 0xFFFFU)
        .not_modelled(CR1_LSBFIRST | CR1_RXONLY | CR1_DFF | CR1_CRCEN | CR1_BIDIMODE)
        .on_write(&Spi::control_written),
    Row::at(CR2, "CR2", 0).stores(&State::cr2, 0xF7U).not_modelled(CR2_FRF),
    // Only CRCERR is writable (rc_w0); CRC is not modelled.
    Row::at(SR, "SR", SR_TXE).computed(&Spi::status).on_read(&Spi::read_status),
    // An 8-bit frame takes the low byte, however wide the access.
    Row::at(DR, "DR", 0)
        .computed(&Spi::rx_buffer)
        .on_read(&Spi::read_data)
        .on_write(&Spi::data_written),
    Row::at(CRCPR, "CRCPR", 7).stores(&State::crcpr, 0xFFFFU),
    Row::at(RXCRCR, "RXCRCR", 0).writes_not_modelled(),
    Row::at(TXCRCR, "TXCRCR", 0).writes_not_modelled(),
    Row::at(I2SCFGR, "I2SCFGR", 0).stores(&State::i2scfgr, 0x0FBFU).not_modelled(I2SCFGR_I2SMOD),
    Row::at(I2SPR, "I2SPR", 2).stores(&State::i2spr, 0x03FFU),
};

Spi::Spi(BusContext& bus, std::string_view name, std::function<std::uint32_t()> apb_ratio)
    : RegisterFile(bus, kRows, /*notify=*/true),
      name_(name),
      apb_ratio_(std::move(apb_ratio)),
      wires_(bus, *this, name_) {}

Cycles Spi::bit_cycles() const {
  const std::uint32_t br = (s_.cr1 & CR1_BR_Msk) >> CR1_BR_Pos;
  return Cycles{2U << br} * (apb_ratio_ ? apb_ratio_() : 1U);
}

std::uint32_t Spi::status() const {
  std::uint32_t v = 0;
  if (s_.rxne) v |= SR_RXNE;
  if (!s_.tx_full) v |= SR_TXE;
  if (s_.modf) v |= SR_MODF;
  if (s_.ovr) v |= SR_OVR;
  if (s_.shifting || (s_.tx_full && (s_.cr1 & CR1_SPE))) v |= SR_BSY;
  return v;
}

bool Spi::irq_level() const {
  return ((s_.cr2 & CR2_TXEIE) && !s_.tx_full) || ((s_.cr2 & CR2_RXNEIE) && s_.rxne) ||
         ((s_.cr2 & CR2_ERRIE) && (s_.ovr || s_.modf));
}

std::uint32_t Spi::read_status() {
  const std::uint32_t v = status();
  if (s_.ovr_dr_read) s_.ovr = s_.ovr_dr_read = false;
  bus_.model_changed();
  return v;
}

std::uint32_t Spi::read_data() {
  const std::uint32_t v = s_.rx_buffer;
  s_.rxne = false;
  s_.ovr_dr_read = s_.ovr;
  bus_.model_changed();
  return v;
}

void Spi::control_written(const RegisterWrite&) {
  check_mode_fault();
  start_next(bus_.now());
}

void Spi::data_written(const RegisterWrite& w) {
  s_.tx_buffer = static_cast<std::uint8_t>(w.value);
  s_.tx_full = true;
  start_next(bus_.now());
}

// A master whose internal slave select reads low loses mastership.
void Spi::check_mode_fault() {
  if ((s_.cr1 & CR1_MSTR) && (s_.cr1 & CR1_SSM) && !(s_.cr1 & CR1_SSI)) {
    s_.modf = true;
    s_.cr1 &= ~(CR1_SPE | CR1_MSTR);
  }
}

void Spi::start_next(Cycles now) {
  if (s_.shifting || !s_.tx_full || !(s_.cr1 & CR1_SPE) || !(s_.cr1 & CR1_MSTR)) return;
  wires_.advance(now);  // a stall due by now, though the unit's clock was off
  s_.shifting = true;
  s_.tx_full = false;
  s_.shift = Byte{};
  s_.shift.start = now;
  s_.shift.bit_cycles = bit_cycles();
  s_.shift.end = wires_.stalled() ? kNever : now + 8 * s_.shift.bit_cycles;
  s_.shift.mosi = s_.tx_buffer;
  s_.shift.cpol = (s_.cr1 & CR1_CPOL) != 0;
  s_.shift.cpha = (s_.cr1 & CR1_CPHA) != 0;
  wires_.byte_started(s_.shift);
}

void Spi::catch_up(Cycles now) {
  wires_.advance(now);
  while (s_.shifting && s_.shift.end <= now) {
    s_.shift.miso = wires_.exchange(s_.shift.mosi);
    if (s_.rxne) {
      s_.ovr = true;  // the new byte is lost, the RX buffer keeps the old one
    } else {
      s_.rx_buffer = s_.shift.miso;
      s_.rxne = true;
    }
    s_.shifting = false;
    wires_.byte_done(s_.shift);
    start_next(s_.shift.end);
  }
}

void Spi::stall_changed(bool stalled) {
  // The clock runs again: the byte held on the wire takes its 8 bit clocks
  // from now.
  if (!stalled && s_.shifting && s_.shift.end == kNever)
    s_.shift.end = bus_.now() + 8 * s_.shift.bit_cycles;
  if (stalled && s_.shifting) s_.shift.end = kNever;
  bus_.model_changed();
}

}  // namespace vboard
