#include "models/system_memory.h"

namespace vboard {

// Factory-programmed, read-only: a write is reported. The unique ID is this
// board's own (wafer X/Y, wafer number and lot as the manual lays them out).
constexpr std::array<DeviceSignature::Row, 4> DeviceSignature::kRows = {
    Row::at(U_ID0, "U_ID0", 0x0031002AU).writes_not_modelled(),
    Row::at(U_ID1, "U_ID1", 0x34375107U).writes_not_modelled(),
    Row::at(U_ID2, "U_ID2", 0x33383934U).writes_not_modelled(),
    // F_SIZE is the upper halfword, at 0x1FFF7A22.
    Row::at(F_SIZE_WORD, "F_SIZE", kFlashSizeKbytes << 16).writes_not_modelled(),
};

constexpr std::array<Dbgmcu::Row, 4> Dbgmcu::kRows = {
    Row::at(IDCODE, "IDCODE", kRevision3 << 16 | kDeviceId),
    Row::at(CR, "CR", 0)
        .stores(&State::cr,
                CR_DBG_SLEEP | CR_DBG_STOP | CR_DBG_STANDBY | CR_TRACE_IOEN | CR_TRACE_MODE_Msk)
        .not_modelled(CR_TRACE_IOEN),
    // TIM2..7, TIM12..14, RTC, WWDG, IWDG, I2C1..3 SMBus timeouts, CAN1, CAN2.
    Row::at(APB1_FZ, "APB1_FZ", 0).stores(&State::apb1_fz, 0x06E01DFFU),
    // TIM1, TIM8, TIM9..11.
    Row::at(APB2_FZ, "APB2_FZ", 0).stores(&State::apb2_fz, 0x00070003U),
};

namespace {

struct Freeze {
  std::string_view unit;
  std::uint32_t apb1_bit;
};
constexpr std::array<Freeze, 8> kFreezes = {{
    {"TIM2", 1U << 0},
    {"TIM3", 1U << 1},
    {"TIM4", 1U << 2},
    {"TIM5", 1U << 3},
    {"TIM6", 1U << 4},
    {"TIM7", 1U << 5},
    {"WWDG", 1U << 11},
    {"IWDG", 1U << 12},
}};

}  // namespace

bool Dbgmcu::freezes(std::string_view unit) const {
  for (const Freeze& f : kFreezes)
    if (f.unit == unit) return (s_.apb1_fz & f.apb1_bit) != 0;
  return false;
}

}  // namespace vboard
