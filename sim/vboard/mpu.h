// The Cortex-M4's memory protection unit, registers at 0xE000ED90 inside
// the system control space (Armv7-M B3.5): TYPE (eight data regions, no
// separate instruction regions), CTRL, RNR, and RBAR and RASR of the region
// RNR selects, with their three aliases. The registers hold what the
// manual says they hold; the regions themselves are not enforced, so an
// enable is reported as a feature the board does not model.
#pragma once

#include <array>

#include "models/registers.h"

namespace vboard {

struct MpuState {
  std::uint32_t ctrl = 0, rnr = 0;
  std::array<std::uint32_t, 8> rbar{}, rasr{};
};

class Mpu final : public RegisterFile<Mpu, MpuState> {
 public:
  using State = MpuState;
  static constexpr std::uint32_t kBase = 0xE000ED90U, kSize = 0x2C;
  static constexpr std::uint32_t kRegions = 8;
  enum Offset : std::uint32_t {
    TYPE = 0x00,
    CTRL = 0x04,
    RNR = 0x08,
    RBAR = 0x0C,
    RASR = 0x10,
    RBAR_A1 = 0x14,
    RASR_A1 = 0x18,
    RBAR_A2 = 0x1C,
    RASR_A2 = 0x20,
    RBAR_A3 = 0x24,
    RASR_A3 = 0x28,
  };
  static constexpr std::uint32_t CTRL_ENABLE = 1U << 0, CTRL_HFNMIENA = 1U << 1,
                                 CTRL_PRIVDEFENA = 1U << 2;
  // RBAR: ADDR in bits 31:5; VALID selects the region in REGION (and
  // writes RNR); REGION reads as RNR's low bits.
  static constexpr std::uint32_t RBAR_ADDR = ~0x1FU, RBAR_VALID = 1U << 4, RBAR_REGION = 0xFU;
  // RASR: XN, AP, TEX, S, C, B, SRD, SIZE, ENABLE.
  static constexpr std::uint32_t RASR_WRITABLE = 0x173FFF3FU;

  explicit Mpu(BusContext& bus) : RegisterFile(bus, kRows) {}
  std::string_view name() const override { return "MPU"; }

 private:
  static const std::array<Row, 11> kRows;
  std::uint32_t rbar() const;
  std::uint32_t rasr() const { return s_.rasr[s_.rnr]; }
  void control_written(const RegisterWrite& w);
  void region_selected(const RegisterWrite& w);
  void rbar_written(const RegisterWrite& w);
  void rasr_written(const RegisterWrite& w);
};

}  // namespace vboard
