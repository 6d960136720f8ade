// PWR, power controller (RM0090 section 5), at 0x40007000.
// CR resets with VOS = 11 (scale 1). The regulator's VOSRDY flag is set only
// while the PLL runs: with the PLL off the device works in scale 3 whatever
// VOS holds, and the flag reads 0.
#pragma once

#include <functional>

#include "models/peripheral.h"

namespace vboard {

class Pwr final : public Peripheral {
 public:
  enum Offset : std::uint32_t { CR = 0x00, CSR = 0x04 };
  static constexpr std::uint32_t CR_VOS_Pos = 14, CR_VOS_Msk = 3U << CR_VOS_Pos;
  static constexpr std::uint32_t CR_ODEN = 1U << 16, CR_ODSWEN = 1U << 17;
  static constexpr std::uint32_t CSR_VOSRDY = 1U << 14, CSR_ODRDY = 1U << 16,
                                 CSR_ODSWRDY = 1U << 17;

  Pwr(BusContext& bus, std::function<bool()> pll_ready)
      : Peripheral(bus), pll_ready_(std::move(pll_ready)) {
    reset();
  }

  std::string_view name() const override { return "PWR"; }
  // Registers and internal state (saved.h).
  template <class Self>
  static auto tied(Self& s) {
    return std::tie(s.cr_);
  }
  auto save() const { return saved(tied(*this)); }
  template <class State>
  void restore(const State& state) {
    tied(*this) = state;
  }
  void reset() override { cr_ = 0x0000C000U; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset) const override;

  std::uint32_t vos() const { return (cr_ & CR_VOS_Msk) >> CR_VOS_Pos; }

 private:
  std::uint32_t csr() const;

  std::function<bool()> pll_ready_;
  std::uint32_t cr_ = 0;
};

}  // namespace vboard
