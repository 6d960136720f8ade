// SPI controller (RM0090 section 28), as master in full-duplex 8-bit mode.
// SPI3 sits at 0x40003C00 on APB1; its interrupt is IRQ 51.
//
// Data path: DR writes fill the TX buffer (TXE falls); the buffer moves to
// the shift register as soon as it is idle (TXE rises again, BSY set). A byte
// takes 8 bit clocks of PCLK / 2^(BR+1); at its end the byte shifted in lands
// in the RX buffer and sets RXNE, or, if RXNE is still set, is lost and sets
// OVR. OVR clears by a DR read followed by an SR read. BSY stays set while a
// byte shifts or the TX buffer holds one.
#pragma once

#include <functional>

#include "models/dma_requests.h"
#include "models/registers.h"
#include "models/spi_bus.h"

namespace vboard {

struct SpiState {
  std::uint32_t cr1, cr2, crcpr, i2scfgr, i2spr;
  bool rxne, ovr, modf;
  bool ovr_dr_read;  // a DR read since OVR set: the next SR read clears it
  std::uint8_t rx_buffer;
  bool tx_full;
  std::uint8_t tx_buffer;
  bool shifting;
  SpiByte shift;
};

class Spi final : public RegisterFile<Spi, SpiState>, public DmaRequester, private SpiBus::Clock {
 public:
  using State = SpiState;
  using Byte = SpiByte;
  enum Offset : std::uint32_t {
    CR1 = 0x00,
    CR2 = 0x04,
    SR = 0x08,
    DR = 0x0C,
    CRCPR = 0x10,
    RXCRCR = 0x14,
    TXCRCR = 0x18,
    I2SCFGR = 0x1C,
    I2SPR = 0x20,
  };
  static constexpr std::uint32_t CR1_CPHA = 1U << 0, CR1_CPOL = 1U << 1, CR1_MSTR = 1U << 2,
                                 CR1_BR_Pos = 3, CR1_BR_Msk = 7U << 3, CR1_SPE = 1U << 6,
                                 CR1_LSBFIRST = 1U << 7, CR1_SSI = 1U << 8, CR1_SSM = 1U << 9,
                                 CR1_RXONLY = 1U << 10, CR1_DFF = 1U << 11, CR1_CRCNEXT = 1U << 12,
                                 CR1_CRCEN = 1U << 13, CR1_BIDIOE = 1U << 14,
                                 CR1_BIDIMODE = 1U << 15;
  static constexpr std::uint32_t CR2_RXDMAEN = 1U << 0, CR2_TXDMAEN = 1U << 1, CR2_SSOE = 1U << 2,
                                 CR2_FRF = 1U << 4, CR2_ERRIE = 1U << 5, CR2_RXNEIE = 1U << 6,
                                 CR2_TXEIE = 1U << 7;
  static constexpr std::uint32_t I2SCFGR_I2SMOD = 1U << 11;
  static constexpr std::uint32_t SR_RXNE = 1U << 0, SR_TXE = 1U << 1, SR_MODF = 1U << 5,
                                 SR_OVR = 1U << 6, SR_BSY = 1U << 7;

  // apb_ratio: core cycles per cycle of the bus clock the unit runs on.
  Spi(BusContext& bus, std::string_view name, std::function<std::uint32_t()> apb_ratio);

  std::string_view name() const override { return name_; }
  Cycles next_event() const override {
    return std::min(s_.shifting ? s_.shift.end : kNever, wires_.next_event());
  }
  // At every boundary: a compare, until a byte ends or a stall is due.
  void advance(Cycles now) override {
    if (now >= next_event()) catch_up(now);
  }

  bool timed() const override { return true; }
  bool irq_level() const override;
  // The DMA request lines: bit 0 RX (RXNE with RXDMAEN), bit 1 TX (TXE with
  // TXDMAEN).
  std::uint32_t dma_levels() const override {
    return ((s_.cr2 & CR2_RXDMAEN) && s_.rxne ? 1U : 0U) |
           ((s_.cr2 & CR2_TXDMAEN) && !s_.tx_full ? 2U : 0U);
  }
  std::uint32_t cr1() const { return s_.cr1; }
  std::uint32_t cr2() const { return s_.cr2; }
  std::uint32_t sr() const { return status(); }
  Cycles bit_cycles() const;

  // The wires and the devices on them. A stalled bus never finishes the
  // byte in the shift register; once it runs again, that byte finishes 8
  // bit clocks later.
  SpiBus& bus() { return wires_; }
  const SpiBus& bus() const { return wires_; }

 private:
  static const std::array<Row, 9> kRows;
  std::uint32_t status() const;
  std::uint32_t rx_buffer() const { return s_.rx_buffer; }
  std::uint32_t read_status();
  std::uint32_t read_data();
  void control_written(const RegisterWrite&);
  void data_written(const RegisterWrite&);
  void start_next(Cycles now);
  void catch_up(Cycles now);
  void check_mode_fault();
  void stall_changed(bool stalled) override;

  std::string_view name_;
  std::function<std::uint32_t()> apb_ratio_;
  SpiBus wires_;
};

}  // namespace vboard
