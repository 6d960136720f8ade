// SYSCFG, system configuration controller (RM0090 section 9), at 0x40013800.
// Plain configuration storage: memory remap, PHY interface select, EXTI line
// routing and the compensation cell. Nothing here changes how the board runs,
// except MEMRMP, whose remapping is not modelled and is reported.
#pragma once

#include <array>

#include "models/peripheral.h"

namespace vboard {

class Syscfg final : public Peripheral {
 public:
  enum Offset : std::uint32_t {
    MEMRMP = 0x00,
    PMC = 0x04,
    EXTICR1 = 0x08,
    EXTICR2 = 0x0C,
    EXTICR3 = 0x10,
    EXTICR4 = 0x14,
    CMPCR = 0x20,
  };

  explicit Syscfg(BusContext& bus) : Peripheral(bus) { reset(); }

  std::string_view name() const override { return "SYSCFG"; }
  // Registers and internal state (saved.h).
  template <class Self>
  static auto tied(Self& s) {
    return std::tie(s.memrmp_, s.pmc_, s.cmpcr_, s.exticr_);
  }
  auto save() const { return saved(tied(*this)); }
  template <class State>
  void restore(const State& state) {
    tied(*this) = state;
  }
  void reset() override {
    memrmp_ = pmc_ = cmpcr_ = 0;
    exticr_.fill(0);
  }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset) const override;

 private:
  std::uint32_t memrmp_ = 0, pmc_ = 0, cmpcr_ = 0;
  std::array<std::uint32_t, 4> exticr_{};
};

}  // namespace vboard
