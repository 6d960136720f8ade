#include "mpu.h"

namespace vboard {

constexpr std::array<Mpu::Row, 11> Mpu::kRows = {
    Row::at(TYPE, "TYPE", kRegions << 8),  // DREGION; IREGION 0, SEPARATE 0
    Row::at(CTRL, "CTRL", 0)
        .stores(&State::ctrl, CTRL_ENABLE | CTRL_HFNMIENA | CTRL_PRIVDEFENA)
        .on_write(&Mpu::control_written),
    Row::at(RNR, "RNR", 0).stores(&State::rnr, 0xFFU).on_write(&Mpu::region_selected),
    Row::at(RBAR, "RBAR", 0).computed(&Mpu::rbar).on_write(&Mpu::rbar_written),
    Row::at(RASR, "RASR", 0).computed(&Mpu::rasr).on_write(&Mpu::rasr_written),
    Row::at(RBAR_A1, "RBAR_A1", 0).computed(&Mpu::rbar).on_write(&Mpu::rbar_written),
    Row::at(RASR_A1, "RASR_A1", 0).computed(&Mpu::rasr).on_write(&Mpu::rasr_written),
    Row::at(RBAR_A2, "RBAR_A2", 0).computed(&Mpu::rbar).on_write(&Mpu::rbar_written),
    Row::at(RASR_A2, "RASR_A2", 0).computed(&Mpu::rasr).on_write(&Mpu::rasr_written),
    Row::at(RBAR_A3, "RBAR_A3", 0).computed(&Mpu::rbar).on_write(&Mpu::rbar_written),
    Row::at(RASR_A3, "RASR_A3", 0).computed(&Mpu::rasr).on_write(&Mpu::rasr_written),
};

std::uint32_t Mpu::rbar() const {
  return s_.rbar[s_.rnr] | (s_.rnr & RBAR_REGION);
}

// The regions would now be enforced: the board does not model them.
void Mpu::control_written(const RegisterWrite& w) {
  if ((s_.ctrl & CTRL_ENABLE) != 0)
    bus_.unmodelled_feature("MPU regions", kBase + (w.offset & ~3U), "CTRL.ENABLE set");
}

// A region number beyond the eight there are is not stored (the manual
// leaves it unpredictable; QEMU keeps the region selected before, as here).
void Mpu::region_selected(const RegisterWrite& w) {
  if (s_.rnr >= kRegions) s_.rnr = w.before;
}

void Mpu::rbar_written(const RegisterWrite& w) {
  if ((w.merged & RBAR_VALID) != 0) {
    const std::uint32_t region = w.merged & RBAR_REGION;
    if (region >= kRegions) return;
    s_.rnr = region;
  }
  s_.rbar[s_.rnr] = w.merged & RBAR_ADDR;
}

void Mpu::rasr_written(const RegisterWrite& w) {
  s_.rasr[s_.rnr] = w.merged & RASR_WRITABLE;
}

}  // namespace vboard
