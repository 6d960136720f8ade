// SYSCFG, system configuration controller (RM0090 section 9), at 0x40013800.
// Plain configuration storage: memory remap, PHY interface select, EXTI line
// routing and the compensation cell. Nothing here changes how the board runs,
// except MEMRMP, whose remapping is not modelled and is reported.
#pragma once

#include "models/registers.h"

namespace vboard {

struct SyscfgState {
  std::uint32_t memrmp, pmc, exticr1, exticr2, exticr3, exticr4, cmpcr;
};

class Syscfg final : public RegisterFile<Syscfg, SyscfgState> {
 public:
  using State = SyscfgState;
  enum Offset : std::uint32_t {
    MEMRMP = 0x00,
    PMC = 0x04,
    EXTICR1 = 0x08,
    EXTICR2 = 0x0C,
    EXTICR3 = 0x10,
    EXTICR4 = 0x14,
    CMPCR = 0x20,
  };
  static constexpr std::uint32_t MEMRMP_MEM_MODE = 7U << 0, CMPCR_CMP_PD = 1U << 0,
                                 CMPCR_READY = 1U << 8;

  explicit Syscfg(BusContext& bus) : RegisterFile(bus, kRows) {}

  std::string_view name() const override { return "SYSCFG"; }
  // The port (0 = A .. 8 = I; other values: none) EXTI line 0..15 follows.
  unsigned exti_port(int line) const {
    const auto n = static_cast<unsigned>(line);
    const std::uint32_t regs[] = {s_.exticr1, s_.exticr2, s_.exticr3, s_.exticr4};
    return (regs[n / 4] >> (4 * (n % 4))) & 0xFU;
  }

 private:
  static const std::array<Row, 7> kRows;
  void compensation_written(const RegisterWrite&);
};

}  // namespace vboard
