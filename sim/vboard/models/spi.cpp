#include "models/spi.h"

namespace vboard {

Spi::Spi(BusContext& bus, std::string_view name, std::function<std::uint32_t()> apb_ratio)
    : Peripheral(bus), name_(name), apb_ratio_(std::move(apb_ratio)) {
  reset();
}

void Spi::reset() {
  cr1_ = cr2_ = 0;
  crcpr_ = 7;
  i2scfgr_ = 0;
  i2spr_ = 2;
  rxne_ = ovr_ = modf_ = ovr_dr_read_ = false;
  rx_buffer_ = tx_buffer_ = 0;
  tx_full_ = shifting_ = false;
  shift_ = {};
}

Cycles Spi::bit_cycles() const {
  const std::uint32_t br = (cr1_ & CR1_BR_Msk) >> CR1_BR_Pos;
  return Cycles{2U << br} * (apb_ratio_ ? apb_ratio_() : 1U);
}

std::uint32_t Spi::status() const {
  std::uint32_t v = 0;
  if (rxne_) v |= SR_RXNE;
  if (!tx_full_) v |= SR_TXE;
  if (modf_) v |= SR_MODF;
  if (ovr_) v |= SR_OVR;
  if (shifting_ || (tx_full_ && (cr1_ & CR1_SPE))) v |= SR_BSY;
  return v;
}

bool Spi::irq_level() const {
  return ((cr2_ & CR2_TXEIE) && !tx_full_) || ((cr2_ & CR2_RXNEIE) && rxne_) ||
         ((cr2_ & CR2_ERRIE) && (ovr_ || modf_));
}

std::uint32_t Spi::peek(std::uint32_t offset) const {
  switch (offset & ~3U) {
    case CR1:
      return cr1_;
    case CR2:
      return cr2_;
    case SR:
      return status();
    case DR:
      return rx_buffer_;
    case CRCPR:
      return crcpr_;
    case RXCRCR:
    case TXCRCR:
      return 0;
    case I2SCFGR:
      return i2scfgr_;
    case I2SPR:
      return i2spr_;
    default:
      return 0;
  }
}

std::uint32_t Spi::read(std::uint32_t offset, unsigned size) {
  switch (offset & ~3U) {
    case SR: {
      const std::uint32_t v = status();
      if (ovr_dr_read_) ovr_ = ovr_dr_read_ = false;
      bus_.model_changed();
      return extract(v, offset, size);
    }
    case DR: {
      const std::uint32_t v = rx_buffer_;
      rxne_ = false;
      ovr_dr_read_ = ovr_;
      bus_.model_changed();
      return extract(v, offset, size);
    }
    case CR1:
    case CR2:
    case CRCPR:
    case RXCRCR:
    case TXCRCR:
    case I2SCFGR:
    case I2SPR:
      return extract(peek(offset), offset, size);
    default:
      return unimplemented_read(offset, size);
  }
}

void Spi::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  switch (offset & ~3U) {
    case CR1: {
      const std::uint32_t v = merge(cr1_, offset, value, size) & 0xFFFFU;
      constexpr std::uint32_t kNotModelled =
          CR1_LSBFIRST | CR1_RXONLY | CR1_DFF | CR1_CRCEN | CR1_BIDIMODE;
      if (v & kNotModelled) unimplemented_write(offset, value, size);
      cr1_ = v;
      check_mode_fault();
      start_next(bus_.now());
      break;
    }
    case CR2: {
      const std::uint32_t v = merge(cr2_, offset, value, size) & 0xF7U;
      if (v & (CR2_RXDMAEN | CR2_TXDMAEN | CR2_FRF)) unimplemented_write(offset, value, size);
      cr2_ = v;
      break;
    }
    case SR:
      // Only CRCERR is writable (rc_w0); CRC is not modelled.
      break;
    case DR:
      // An 8-bit frame takes the low byte, however wide the access.
      tx_buffer_ = static_cast<std::uint8_t>(value);
      tx_full_ = true;
      start_next(bus_.now());
      break;
    case CRCPR:
      crcpr_ = merge(crcpr_, offset, value, size) & 0xFFFFU;
      break;
    case I2SCFGR:
      i2scfgr_ = merge(i2scfgr_, offset, value, size) & 0x0FBFU;
      if (i2scfgr_ & (1U << 11)) unimplemented_write(offset, value, size);  // I2SMOD
      break;
    case I2SPR:
      i2spr_ = merge(i2spr_, offset, value, size) & 0x03FFU;
      break;
    default:
      unimplemented_write(offset, value, size);
      return;
  }
  bus_.model_changed();
}

// A master whose internal slave select reads low loses mastership.
void Spi::check_mode_fault() {
  if ((cr1_ & CR1_MSTR) && (cr1_ & CR1_SSM) && !(cr1_ & CR1_SSI)) {
    modf_ = true;
    cr1_ &= ~(CR1_SPE | CR1_MSTR);
  }
}

void Spi::start_next(Cycles now) {
  if (shifting_ || !tx_full_ || !(cr1_ & CR1_SPE) || !(cr1_ & CR1_MSTR)) return;
  shifting_ = true;
  tx_full_ = false;
  shift_ = Byte{};
  shift_.start = now;
  shift_.bit_cycles = bit_cycles();
  shift_.end = stalled_ ? kNever : now + 8 * shift_.bit_cycles;
  shift_.mosi = tx_buffer_;
  shift_.cpol = (cr1_ & CR1_CPOL) != 0;
  shift_.cpha = (cr1_ & CR1_CPHA) != 0;
  if (on_byte) on_byte(shift_, false);
}

void Spi::advance(Cycles now) {
  while (shifting_ && shift_.end <= now) {
    shift_.miso = exchange ? exchange(shift_.mosi) : 0xFF;
    if (rxne_) {
      ovr_ = true;  // the new byte is lost, the RX buffer keeps the old one
    } else {
      rx_buffer_ = shift_.miso;
      rxne_ = true;
    }
    shifting_ = false;
    if (on_byte) on_byte(shift_, true);
    start_next(shift_.end);
  }
}

void Spi::set_stalled(bool stalled) {
  // The clock runs again: the byte held on the wire takes its 8 bit clocks
  // from now.
  if (stalled_ && !stalled && shifting_ && shift_.end == kNever)
    shift_.end = bus_.now() + 8 * shift_.bit_cycles;
  stalled_ = stalled;
  if (stalled && shifting_) shift_.end = kNever;
  bus_.model_changed();
}

}  // namespace vboard
