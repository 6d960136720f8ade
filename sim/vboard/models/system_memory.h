// The device's identity, as the firmware and a debugger read it:
//   DeviceSignature, in system memory (RM0090 section 39) at 0x1FFF7A10:
//     the 96-bit unique ID and, at 0x1FFF7A22, the flash size in Kbytes;
//   Dbgmcu, the MCU debug component (RM0090 section 38.16) at 0xE0042000:
//     IDCODE (the STM32F42x/43x device ID 0x419, revision 3) and the debug
//     configuration: low-power debug modes, trace pins, timer freezes.
// Nothing here changes how the board runs but the freeze bits of the units
// the board has (freezes): while a debugger halts the core and time passes
// (Board::pass_halted), a unit whose bit is set stops counting. The trace
// pins are not modelled and their enable is reported.
#pragma once

#include "models/registers.h"

namespace vboard {

struct DeviceSignatureState {};

class DeviceSignature final : public RegisterFile<DeviceSignature, DeviceSignatureState> {
 public:
  using State = DeviceSignatureState;
  enum Offset : std::uint32_t { U_ID0 = 0x00, U_ID1 = 0x04, U_ID2 = 0x08, F_SIZE_WORD = 0x10 };
  static constexpr std::uint32_t kFlashSizeKbytes = 2048;

  explicit DeviceSignature(BusContext& bus) : RegisterFile(bus, kRows) {}
  std::string_view name() const override { return "SIGNATURE"; }

 private:
  static const std::array<Row, 4> kRows;
};

struct DbgmcuState {
  std::uint32_t cr, apb1_fz, apb2_fz;
};

class Dbgmcu final : public RegisterFile<Dbgmcu, DbgmcuState> {
 public:
  using State = DbgmcuState;
  enum Offset : std::uint32_t { IDCODE = 0x00, CR = 0x04, APB1_FZ = 0x08, APB2_FZ = 0x0C };
  static constexpr std::uint32_t IDCODE_DEV_ID_Msk = 0xFFFU, kDeviceId = 0x419U,
                                 kRevision3 = 0x2001U;
  static constexpr std::uint32_t CR_DBG_SLEEP = 1U << 0, CR_DBG_STOP = 1U << 1,
                                 CR_DBG_STANDBY = 1U << 2, CR_TRACE_IOEN = 1U << 5,
                                 CR_TRACE_MODE_Msk = 3U << 6;

  explicit Dbgmcu(BusContext& bus) : RegisterFile(bus, kRows) {}
  std::string_view name() const override { return "DBGMCU"; }
  // The unit of this name stops counting while the core is halted: TIM2 to
  // TIM7 (APB1_FZ's DBG_TIMx_STOP), WWDG and IWDG (DBG_WWDG_STOP,
  // DBG_IWDG_STOP) with their bit set.
  bool freezes(std::string_view unit) const;

 private:
  static const std::array<Row, 4> kRows;
};

}  // namespace vboard
