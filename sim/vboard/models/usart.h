// USART in asynchronous mode (RM0090 section 30), both directions.
// USART1 sits at 0x40011000 on APB2; its interrupt is IRQ 37.
//
// A DR write fills the transmit data register (TXE falls); with UE and TE set
// it moves to the shift register when that is idle (TXE rises, TC falls). A
// character takes (1 start + M data + stop) bit times, one bit time being
// BRR clocks of PCLK at 16-fold oversampling. When the last character leaves
// and nothing waits, TC sets. TC clears by an SR read followed by a DR write,
// or by writing 0 to it.
//
// Receive side: the far end of the RX line (PA10) sends 8N1 characters at its
// own bit time, back to back. The receiver syncs on each start bit's falling
// edge and samples every bit in its middle at its own bit time (BRR), so a
// baud rate off from the sender's reads other bits, as on the chip, and a
// stop bit sampled low sets FE. In the middle of the stop bit the byte moves
// to DR and RXNE sets; if RXNE is still set then, ORE sets and the byte is
// lost (DR keeps the one before). A DR read clears RXNE; an SR read followed
// by a DR read clears ORE and FE; writing 0 to RXNE clears it. RXNEIE raises
// the interrupt while RXNE or ORE is set. With UE or RE clear a character is
// lost on the line.
#pragma once

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "models/dma_requests.h"
#include "models/registers.h"
#include "models/serial_line.h"

namespace vboard {

// A character the far end of the RX line sends, and its bit time.
struct UsartLineCharacter {
  std::uint8_t byte = 0;
  Cycles bit_cycles = 0;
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
  // Receive side: DR's received byte and its flags.
  std::uint8_t rdr;
  bool rxne, ore, fe;
  // The RX line: what the far end sends from line_head on, the head's start
  // bit at line_start. The outside world's: a reset of the unit keeps it.
  std::vector<UsartLineCharacter> line;
  std::size_t line_head = 0;
  Cycles line_start = 0;
};

class Usart final : public RegisterFile<Usart, UsartState>, public DmaRequester {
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
  static constexpr std::uint32_t SR_FE = 1U << 1, SR_ORE = 1U << 3, SR_RXNE = 1U << 5,
                                 SR_TC = 1U << 6, SR_TXE = 1U << 7;
  static constexpr std::uint32_t CR3_DMAR = 1U << 6, CR3_DMAT = 1U << 7;
  static constexpr std::uint32_t CR1_RE = 1U << 2, CR1_TE = 1U << 3, CR1_RXNEIE = 1U << 5,
                                 CR1_TCIE = 1U << 6, CR1_TXEIE = 1U << 7, CR1_PCE = 1U << 10,
                                 CR1_M = 1U << 12, CR1_UE = 1U << 13, CR1_OVER8 = 1U << 15;

  Usart(BusContext& bus, std::string_view name, std::function<std::uint32_t()> apb_ratio);

  std::string_view name() const override { return name_; }
  Cycles next_event() const override {
    return std::min(s_.shifting ? s_.shift_end : kNever, line_ready());
  }
  void advance(Cycles now) override;
  // The RX line belongs to the outside world: a reset of the unit keeps it.
  void reset() override;

  bool timed() const override { return true; }
  bool irq_level() const override;
  // The DMA request lines: bit 0 RX (RXNE with DMAR), bit 1 TX (TXE with
  // DMAT).
  std::uint32_t dma_levels() const override {
    return ((s_.cr3 & CR3_DMAR) && s_.rxne ? 1U : 0U) |
           ((s_.cr3 & CR3_DMAT) && !s_.tdr_full ? 2U : 0U);
  }
  std::uint32_t brr() const { return s_.brr; }
  std::uint32_t cr1() const { return s_.cr1; }
  std::uint32_t cr2() const { return s_.cr2; }
  std::uint32_t cr3() const { return s_.cr3; }
  // Core cycles one character takes on the line with the present settings.
  Cycles character_cycles() const;
  Cycles bit_cycles() const;

  // The TX line: each character as it has completely left the transmitter.
  SerialLine& tx_line() { return tx_line_; }

  // The far end of the RX line sends `bytes`, 8N1 at `sender_bit_cycles` a
  // bit, from `now` on or after what it sends already.
  void send_to_rx(std::string_view bytes, Cycles sender_bit_cycles, Cycles now);
  // Characters the far end has queued that have not reached the receiver.
  std::size_t rx_line_pending() const { return s_.line.size() - s_.line_head; }
  // The byte the receiver assembles from a character sent at `sender_bit`,
  // sampled at its own `receiver_bit`; `stop_ok` is false for a framing
  // error.
  static std::uint8_t sample(std::uint8_t sent, Cycles sender_bit, Cycles receiver_bit,
                             bool& stop_ok);

 private:
  static const std::array<Row, 7> kRows;
  std::uint32_t status() const;
  std::uint32_t read_status();
  std::uint32_t received() const { return s_.rdr; }
  std::uint32_t read_data();
  void status_written(const RegisterWrite&);
  void data_written(const RegisterWrite&);
  // When the character at the head of the RX line is in its stop bit's middle.
  Cycles line_ready() const;
  void receive(Cycles now);
  void control_written(const RegisterWrite&);
  void start_next(Cycles now);

  std::string_view name_;
  std::function<std::uint32_t()> apb_ratio_;
  SerialLine tx_line_;
};

}  // namespace vboard
