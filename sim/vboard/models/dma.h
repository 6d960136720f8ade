// DMA1 and DMA2, the general-purpose DMA controllers (RM0090 section 10):
// DMA1 at 0x40026000, DMA2 at 0x40026400, on AHB1 (RCC_AHB1ENR.DMA1EN,
// DMA2EN). Eight streams each; a stream moves NDTR items between its
// peripheral port address (SxPAR) and its memory address (SxM0AR, or SxM1AR
// as the current target in double-buffer mode).
//
// Directions: peripheral to memory and memory to peripheral, served while
// the request the stream's CHSEL selects is asserted (a level, set_request,
// or an event held until served, raise), one item per arbitration, or a
// PBURST burst of items on one request; memory to memory (DMA2 only:
// DMA1's peripheral port reaches nothing but APB1, so a DMA1 stream that
// reads memory there ends in a transfer error) runs on its own from enable
// to the end. NDTR counts the peripheral side's items down; HTIF at half,
// TCIF at the end, where a stream not circular clears EN and a circular one
// (CIRC, or DBM, which forces CIRC and swaps the memory target) starts again
// from its programmed addresses and count.
//
// The FIFO (DMDIS = 1; memory to memory needs it: the controller sets DMDIS
// as the stream starts): 16 bytes that pack and unpack PSIZE and MSIZE
// items. Peripheral to memory writes it out to memory as it reaches the
// threshold (FTH: 1/4, 1/2, 3/4, full), at the count's end and when
// software disables the stream; memory to peripheral fills it from memory
// as the stream is enabled and again whenever it falls to the threshold,
// never past the count. FS shows its level. The threshold must hold a whole
// number of memory bursts (MBURST x MSIZE, RM0090's FIFO threshold table):
// else FEIF as the stream is enabled, which disables it. In direct mode
// the memory side takes PSIZE, one item with each peripheral item, and
// MBURST and PBURST read 0 once the stream is enabled (single transfers).
//
// Errors: an access no memory or unit answers (the core-coupled memory, a
// write to flash, an unmapped address) sets TEIF and disables the stream,
// and so does a write to the current target's memory address in
// double-buffer mode; the core sees no fault. Disabling a stream by
// clearing EN sets TCIF, as on the chip.
//
// Time: one item takes kItemCycles core cycles of the controller's: a
// single AHB transfer on each port, address and data phase (2 HCLK each, no
// wait states), one after the other; HCLK is the core's clock. A burst's
// beats, and the memory side's items however the FIFO groups them, take
// the same: an item's time each. The streams of one controller share it in
// priority order (PL, then the lower stream number). Items land in memory
// when the board catches up with them: at the block boundary where a flag
// sets, and at any read of the controller's registers, so that firmware
// that polls the flags or NDTR sees the data the count says.
//
// Not modelled, and reported when used: peripheral flow control (PFCTRL),
// reserved DIR and size encodings, circular or double-buffer mode in memory
// to memory (the manual does not allow them; the stream runs once). The
// FIFO's overrun and underrun (FEIF) and the direct-mode error (DMEIF) come
// from a memory port that is not granted in time; here the memory port is
// always granted at once, so they never set.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <utility>

#include "models/registers.h"

namespace vboard {

// A controller's master ports on the bus matrix: accesses as the DMA makes
// them, with their effects (a read of a unit's DR is a read). false: nothing
// answers the address, a bus error.
struct DmaMasterPort {
  std::function<bool(std::uint32_t address, unsigned size, std::uint32_t& value)> read;
  std::function<bool(std::uint32_t address, std::uint32_t value, unsigned size)> write;
};

struct DmaStreamState {
  std::uint32_t cr = 0, ndtr = 0, par = 0, m0ar = 0, m1ar = 0;
  std::uint32_t fcr = 0x01;    // FTH, DMDIS, FEIE; FS follows the FIFO's level
  std::uint32_t flags = 0;     // FEIF, DMEIF, TEIF, HTIF, TCIF at bits 0, 2, 3, 4, 5
  std::uint32_t initial = 0;   // NDTR as the stream started
  std::uint32_t done = 0;      // items since the start of this round
  std::uint32_t p = 0, m = 0;  // the addresses of the next accesses
  std::array<std::uint8_t, 16> fifo{};
  unsigned fifo_bytes = 0;
  std::uint32_t memory_bytes = 0;  // memory to peripheral: bytes still to read from memory
  unsigned beats = 0;              // of the peripheral burst in progress, still to move
};

struct DmaState {
  std::array<DmaStreamState, 8> streams{};
  std::array<std::uint8_t, 8> requests{};  // per stream: the channels asserting a request
  std::array<std::uint8_t, 8> raised{};    // per stream: the channels' event requests
  Cycles cursor = 0;                       // the controller's time: items are done up to here
};

class Dma final : public RegisterFile<Dma, DmaState> {
 public:
  using State = DmaState;
  enum Offset : std::uint32_t { LISR = 0x00, HISR = 0x04, LIFCR = 0x08, HIFCR = 0x0C };
  // Stream x's registers: stream_offset(x) + these.
  enum StreamOffset : std::uint32_t {
    SxCR = 0x00,
    SxNDTR = 0x04,
    SxPAR = 0x08,
    SxM0AR = 0x0C,
    SxM1AR = 0x10,
    SxFCR = 0x14,
  };
  static constexpr std::uint32_t stream_offset(unsigned x) { return 0x10U + 0x18U * x; }
  // Flags of one stream, before the shift to its place in LISR/HISR.
  static constexpr std::uint32_t FEIF = 1U << 0, DMEIF = 1U << 2, TEIF = 1U << 3, HTIF = 1U << 4,
                                 TCIF = 1U << 5, kStreamFlags = 0x3DU;
  static constexpr std::array<unsigned, 4> kFlagShift = {0, 6, 16, 22};
  static constexpr std::uint32_t CR_EN = 1U << 0, CR_DMEIE = 1U << 1, CR_TEIE = 1U << 2,
                                 CR_HTIE = 1U << 3, CR_TCIE = 1U << 4, CR_PFCTRL = 1U << 5,
                                 CR_DIR_Pos = 6, CR_DIR_Msk = 3U << 6, CR_CIRC = 1U << 8,
                                 CR_PINC = 1U << 9, CR_MINC = 1U << 10, CR_PSIZE_Pos = 11,
                                 CR_MSIZE_Pos = 13, CR_PINCOS = 1U << 15, CR_PL_Pos = 16,
                                 CR_DBM = 1U << 18, CR_CT = 1U << 19, CR_PBURST_Pos = 21,
                                 CR_PBURST_Msk = 3U << 21, CR_MBURST_Pos = 23,
                                 CR_MBURST_Msk = 3U << 23, CR_CHSEL_Pos = 25,
                                 kCrWritable = 0x0FEFFFFFU;
  static constexpr std::uint32_t DIR_P2M = 0, DIR_M2P = 1, DIR_M2M = 2;
  static constexpr std::uint32_t FCR_FTH_Msk = 3U, FCR_DMDIS = 1U << 2, FCR_FS_Pos = 3,
                                 FCR_FEIE = 1U << 7;
  static constexpr unsigned kFifoBytes = 16;
  // FS: the FIFO's level in quarters, 4 empty, 5 full.
  static constexpr std::uint32_t fifo_status(unsigned bytes) {
    return bytes == 0 ? 4U : bytes >= kFifoBytes ? 5U : bytes / 4U;
  }
  static constexpr Cycles kItemCycles = 4;

  // The streams' interrupt lines, in the order of irq_levels()' bits.
  static constexpr std::array<IrqInput, 8> kDma1Lines = {{{11, "DMA1_Stream0"},
                                                          {12, "DMA1_Stream1"},
                                                          {13, "DMA1_Stream2"},
                                                          {14, "DMA1_Stream3"},
                                                          {15, "DMA1_Stream4"},
                                                          {16, "DMA1_Stream5"},
                                                          {17, "DMA1_Stream6"},
                                                          {47, "DMA1_Stream7"}}};
  static constexpr std::array<IrqInput, 8> kDma2Lines = {{{56, "DMA2_Stream0"},
                                                          {57, "DMA2_Stream1"},
                                                          {58, "DMA2_Stream2"},
                                                          {59, "DMA2_Stream3"},
                                                          {60, "DMA2_Stream4"},
                                                          {68, "DMA2_Stream5"},
                                                          {69, "DMA2_Stream6"},
                                                          {70, "DMA2_Stream7"}}};

  // controller: 1 or 2.
  Dma(BusContext& bus, unsigned controller);

  std::string_view name() const override { return controller_ == 1 ? "DMA1" : "DMA2"; }
  bool timed() const override { return true; }
  Cycles next_event() const override;
  void advance(Cycles now) override { catch_up(now); }
  bool irq_level() const override { return irq_levels() != 0; }
  std::uint32_t irq_levels() const override;

  // The request line of `channel` (0..7) into `stream` (0..7), as the
  // peripheral drives it.
  void set_request(unsigned stream, unsigned channel, bool level);
  // An event request of `channel` into `stream` raised at `when` (at or
  // before the bus's now; the items before it are served first). It stays
  // until the stream serves an item on it, or release().
  void raise(unsigned stream, unsigned channel, Cycles when);
  void release(unsigned stream, unsigned channel);

  DmaMasterPort port;
  // The time of the item the ports move now (its end), for the units they reach.
  Cycles item_time() const { return s_.cursor; }
  // The peripherals' level requests, as the board wires them: channel
  // (0..7) into stream (0..7) is asserted now. Or'ed with set_request's.
  std::function<bool(unsigned stream, unsigned channel)> request_line;
  // After each item a stream serves on a peripheral's request: the
  // acknowledge to the peripheral; last: NDTR reached 0 with the item.
  std::function<void(unsigned stream, unsigned channel, bool last)> acknowledge;

 private:
  static const std::array<Row, 52> kRows;
  template <unsigned X, unsigned R>
  static constexpr Row stream_row();
  template <std::size_t... I>
  static constexpr std::array<Row, 52> make_rows(std::index_sequence<I...>);

  template <unsigned X, unsigned R>
  std::uint32_t stream_peek() const {
    return stream_value(X, R);
  }
  template <unsigned X, unsigned R>
  std::uint32_t stream_read() {
    catch_up(bus_.now());
    return stream_value(X, R);
  }
  template <unsigned X, unsigned R>
  void stream_written(const RegisterWrite& w) {
    write_stream(X, R, w);
  }
  std::uint32_t low_status() const { return status(0); }
  std::uint32_t high_status() const { return status(4); }
  std::uint32_t read_low_status();
  std::uint32_t read_high_status();
  void low_clear_written(const RegisterWrite& w) { clear(0, w); }
  void high_clear_written(const RegisterWrite& w) { clear(4, w); }

  std::uint32_t status(unsigned first) const;
  void clear(unsigned first, const RegisterWrite& w);
  std::uint32_t stream_value(unsigned x, unsigned reg) const;
  void write_stream(unsigned x, unsigned reg, const RegisterWrite& w);
  void start(unsigned x);
  void stop(unsigned x, std::uint32_t flags);
  bool ready(unsigned x) const;
  bool fill(unsigned x, unsigned limit);
  bool drain(unsigned x, unsigned bytes);
  void restart(unsigned x);
  int next_stream() const;
  void step(unsigned x);
  void catch_up(Cycles now);
  bool port_read(bool peripheral_port, std::uint32_t address, unsigned size, std::uint32_t& v);
  bool port_write(bool peripheral_port, std::uint32_t address, std::uint32_t v, unsigned size);

  unsigned controller_;
  bool stepping_ = false;  // inside catch_up: a request that changes with an item waits
};

}  // namespace vboard
