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

#include "models/registers.h"

namespace vboard {

// A character on TX: the start bit at `start`, then `data_bits` LSB first
// and the stop bits, each `bit_cycles` long; `end` is after the last stop bit.
struct UsartCharacter {
  std::uint8_t byte = 0;
  Cycles start = 0;
  Cycles end = 0;
  Cycles bit_cycles = 0;
  unsigned data_bits = 8;
  unsigned stop_bits = 1;
};

struct UsartState {
  std::uint32_t brr, cr1, cr2, cr3, gtpr;
  bool tdr_full;
  bool tc = true;  // a transmitter at rest has sent everything
  bool sr_read;    // an SR read since TC set: the next DR write clears it
  std::uint8_t tdr;
  bool shifting;
  UsartCharacter shift;  // the character being shifted out
  Cycles shift_end = kNever;
};

class Usart final : public RegisterFile<Usart, UsartState> {
 public:
  using State = UsartState;
  using Character = UsartCharacter;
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
  Cycles next_event() const override { return s_.shifting ? s_.shift_end : kNever; }
  void advance(Cycles now) override;

  bool timed() const override { return true; }
  bool irq_level() const override;
  std::uint32_t brr() const { return s_.brr; }
  std::uint32_t cr1() const { return s_.cr1; }
  std::uint32_t cr2() const { return s_.cr2; }
  std::uint32_t cr3() const { return s_.cr3; }
  // Core cycles one character takes on the line with the present settings.
  Cycles character_cycles() const;
  Cycles bit_cycles() const;

  // Each character as it has completely left the transmitter.
  std::function<void(const Character&)> on_transmit;

 private:
  static const std::array<Row, 7> kRows;
  std::uint32_t status() const;
  std::uint32_t read_status();
  void status_written(const RegisterWrite&);
  void data_written(const RegisterWrite&);
  void control_written(const RegisterWrite&);
  void start_next(Cycles now);

  std::string_view name_;
  std::function<std::uint32_t()> apb_ratio_;
};

}  // namespace vboard
