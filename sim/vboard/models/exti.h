// EXTI, the external interrupt/event controller (RM0090 section 12.2), at
// 0x40013C00. Lines 0..15 follow a pin each, the port chosen by
// SYSCFG_EXTICR1..4; lines 16..22 are internal sources (PVD, RTC, USB, the
// Ethernet wake-up), which the board does not model: SWIER is their only way
// in. A selected edge (RTSR, FTSR) on a line, or a software trigger (SWIER
// going 0 to 1), sets the line's pending bit in PR if the line's interrupt
// is enabled in IMR (the manual's wording for SWIER, and QEMU 7.2's EXTI
// does the same; for edges, the board's reading of the manual's block
// diagram), and a pending bit is the line's interrupt request. Writing 1
// to a PR bit clears it and the SWIER bit.
//
// Interrupts: EXTI0..EXTI4 (IRQ 6..10), EXTI9_5 (23), EXTI15_10 (40), and
// the internal lines' own. Events (EMR, for WFE) are not modelled.
//
// The pins of enabled lines with an edge selected are sampled at block
// boundaries: a key the outside world presses and a level the firmware
// drives on a pin are both seen from the next block on (a GPIO write that
// changes a pin asks for that boundary); a line not watched costs nothing.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "models/registers.h"

namespace vboard {

struct ExtiState {
  std::uint32_t imr, emr, rtsr, ftsr, swier, pr;
  std::uint32_t levels;   // lines 0..15 as last sampled
  std::uint32_t watched;  // the lines sampled since the last IMR, RTSR or FTSR write
};

class Exti final : public RegisterFile<Exti, ExtiState> {
 public:
  using State = ExtiState;
  enum Offset : std::uint32_t {
    IMR = 0x00,
    EMR = 0x04,
    RTSR = 0x08,
    FTSR = 0x0C,
    SWIER = 0x10,
    PR = 0x14,
  };
  static constexpr std::uint32_t kLines = 0x7FFFFFU;  // lines 0..22
  // The interrupt lines in the order of irq_levels()' bits.
  static constexpr std::array<IrqInput, 14> kIrqLines = {{{6, "EXTI0"},
                                                          {7, "EXTI1"},
                                                          {8, "EXTI2"},
                                                          {9, "EXTI3"},
                                                          {10, "EXTI4"},
                                                          {23, "EXTI9_5"},
                                                          {40, "EXTI15_10"},
                                                          {1, "PVD"},
                                                          {41, "RTC_Alarm"},
                                                          {42, "OTG_FS_WKUP"},
                                                          {62, "ETH_WKUP"},
                                                          {76, "OTG_HS_WKUP"},
                                                          {2, "TAMP_STAMP"},
                                                          {3, "RTC_WKUP"}}};

  explicit Exti(BusContext& bus);

  std::string_view name() const override { return "EXTI"; }
  bool timed() const override { return true; }  // samples its pins at every boundary
  void advance(Cycles now) override;
  bool irq_level() const override { return irq_levels() != 0; }
  std::uint32_t irq_levels() const override;

  // The level on line 0..15's pin now, as the input buffer sees it (none: the
  // pin's port is not on the chip).
  std::function<std::optional<bool>(int line)> line_level;

 private:
  static const std::array<Row, 6> kRows;
  std::uint32_t pending() const { return s_.pr; }
  // Lines 0..15 that can raise a request: enabled, an edge selected.
  std::uint32_t watched() const { return (s_.rtsr | s_.ftsr) & s_.imr & 0xFFFFU; }
  std::uint32_t levels(std::uint32_t lines) const;
  void watch_written(const RegisterWrite& w);
  void software_written(const RegisterWrite& w);
  void pending_written(const RegisterWrite& w);
};

}  // namespace vboard
