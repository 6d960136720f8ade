// WWDG, the window watchdog (RM0090 section 22), at 0x40002C00, IRQ 0.
// A 7-bit down-counter (CR.T) on PCLK1 / 4096 / 2^WDGTB. Once WDGA is set
// (only a reset clears it) the chip resets when the counter passes from
// 0x40 to 0x3F, when CR is written while the counter is still above the
// window (CFR.W), and when CR is written with T6 clear. At 0x40 it sets
// SR.EWIF (cleared by writing 0), the early wakeup interrupt while CFR.EWI
// is set. Before WDGA the counter holds its value here (on the chip it runs
// free, which only a read of CR would show).
#pragma once

#include <functional>

#include "models/registers.h"

namespace vboard {

struct WwdgState {
  std::uint32_t cr, cfr, sr;
  Cycles origin = 0;              // when T last took a value
  std::uint32_t origin_t = 0x7F;  // that value
  bool early_flagged = false;     // EWIF set since that value
};

class Wwdg final : public RegisterFile<Wwdg, WwdgState> {
 public:
  using State = WwdgState;
  enum Offset : std::uint32_t { CR = 0x00, CFR = 0x04, SR = 0x08 };
  static constexpr std::uint32_t CR_T_Msk = 0x7FU, CR_T6 = 1U << 6, CR_WDGA = 1U << 7;
  static constexpr std::uint32_t CFR_W_Msk = 0x7FU, CFR_WDGTB_Pos = 7, CFR_EWI = 1U << 9;
  static constexpr std::uint32_t SR_EWIF = 1U << 0;

  // clock_ratio: HCLK cycles per PCLK1 cycle; `expired`: the chip resets.
  Wwdg(BusContext& bus, std::function<std::uint32_t()> clock_ratio, std::function<void()> expired);

  std::string_view name() const override { return "WWDG"; }
  bool timed() const override { return true; }
  Cycles next_event() const override;
  void advance(Cycles now) override;
  void hold(Cycles span) override {
    if (s_.cr & CR_WDGA) s_.origin += span;
  }
  bool irq_level() const override { return (s_.sr & SR_EWIF) && (s_.cfr & CFR_EWI); }

  // HCLK cycles per count of T.
  Cycles tick() const;
  std::uint32_t counter(Cycles now) const;

 private:
  static const std::array<Row, 3> kRows;
  std::uint32_t cr() const;
  void cr_written(const RegisterWrite& w);
  void cfr_written(const RegisterWrite& w);
  void sr_written(const RegisterWrite& w);
  void expire();

  std::function<std::uint32_t()> clock_ratio_;
  std::function<void()> expired_;
};

}  // namespace vboard
