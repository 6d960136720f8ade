// USART in asynchronous mode (RM0090 section 30), transmit side.
// USART1 sits at 0x40011000 on APB2; its interrupt is IRQ 37.
//
// A DR write fills the transmit data register (TXE falls); with UE and TE set
// it moves to the shift register when that is idle (TXE rises, TC falls). A
// character takes (1 start + M data + stop) bit times, one bit time being
// BRR clocks of PCLK at 16-fold oversampling. When the last character leaves
// and nothing waits, TC sets. TC clears by an SR read followed by a DR write,
// or by writing 0 to it. Nothing is ever received.
#pragma once

#include <functional>

#include "models/peripheral.h"

namespace vboard {

class Usart final : public Peripheral {
 public:
  enum Offset : std::uint32_t {
    SR = 0x00,
    DR = 0x04,
    BRR = 0x08,
    CR1 = 0x0C,
    CR2 = 0x10,
    CR3 = 0x14,
    GTPR = 0x18,
  };
  static constexpr std::uint32_t SR_RXNE = 1U << 5, SR_TC = 1U << 6, SR_TXE = 1U << 7;
  static constexpr std::uint32_t CR1_RE = 1U << 2, CR1_TE = 1U << 3, CR1_RXNEIE = 1U << 5,
                                 CR1_TCIE = 1U << 6, CR1_TXEIE = 1U << 7, CR1_PCE = 1U << 10,
                                 CR1_M = 1U << 12, CR1_UE = 1U << 13, CR1_OVER8 = 1U << 15;

  Usart(BusContext& bus, std::string_view name, std::function<std::uint32_t()> apb_ratio);

  std::string_view name() const override { return name_; }
  // Registers and internal state (saved.h).
  template <class Self>
  static auto tied(Self& s) {
    return std::tie(s.brr_, s.cr1_, s.cr2_, s.cr3_, s.gtpr_, s.tdr_full_, s.tc_, s.sr_read_, s.tdr_,
                    s.shifting_, s.shift_, s.shift_end_);
  }
  auto save() const { return saved(tied(*this)); }
  template <class State>
  void restore(const State& state) {
    tied(*this) = state;
  }
  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset) const override;
  Cycles next_event() const override { return shifting_ ? shift_end_ : kNever; }
  void advance(Cycles now) override;

  bool timed() const override { return true; }
  bool irq_level() const override;
  std::uint32_t brr() const { return brr_; }
  std::uint32_t cr1() const { return cr1_; }
  std::uint32_t cr2() const { return cr2_; }
  std::uint32_t cr3() const { return cr3_; }
  // Core cycles one character takes on the line with the present settings.
  Cycles character_cycles() const;
  Cycles bit_cycles() const;

  // A character on TX: the start bit at `start`, then `data_bits` LSB first
  // and the stop bits, each `bit_cycles` long; `end` is after the last stop bit.
  struct Character {
    std::uint8_t byte = 0;
    Cycles start = 0;
    Cycles end = 0;
    Cycles bit_cycles = 0;
    unsigned data_bits = 8;
    unsigned stop_bits = 1;
  };
  // Each character as it has completely left the transmitter.
  std::function<void(const Character&)> on_transmit;

 private:
  std::uint32_t status() const;
  void start_next(Cycles now);

  std::string_view name_;
  std::function<std::uint32_t()> apb_ratio_;
  std::uint32_t brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
  bool tdr_full_ = false, tc_ = true, sr_read_ = false;
  std::uint8_t tdr_ = 0;
  bool shifting_ = false;
  Character shift_;  // the character being shifted out
  Cycles shift_end_ = kNever;
};

}  // namespace vboard
