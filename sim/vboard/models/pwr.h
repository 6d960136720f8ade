// PWR, power controller (RM0090 section 5), at 0x40007000.
// CR resets with VOS = 11 (scale 1). The regulator's VOSRDY flag is set only
// while the PLL runs: with the PLL off the device works in scale 3 whatever
// VOS holds, and the flag reads 0.
#pragma once

#include <functional>

#include "models/registers.h"

namespace vboard {

struct PwrState {
  std::uint32_t cr;
};

class Pwr final : public RegisterFile<Pwr, PwrState> {
 public:
  using State = PwrState;
  enum Offset : std::uint32_t { CR = 0x00, CSR = 0x04 };
  static constexpr std::uint32_t CR_VOS_Pos = 14, CR_VOS_Msk = 3U << CR_VOS_Pos;
  static constexpr std::uint32_t CR_ODEN = 1U << 16, CR_ODSWEN = 1U << 17;
  static constexpr std::uint32_t CSR_VOSRDY = 1U << 14, CSR_ODRDY = 1U << 16,
                                 CSR_ODSWRDY = 1U << 17;

  Pwr(BusContext& bus, std::function<bool()> pll_ready);

  std::string_view name() const override { return "PWR"; }
  std::uint32_t vos() const { return (s_.cr & CR_VOS_Msk) >> CR_VOS_Pos; }

 private:
  static const std::array<Row, 2> kRows;
  std::uint32_t csr() const;

  std::function<bool()> pll_ready_;
};

}  // namespace vboard
