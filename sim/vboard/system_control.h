// The Cortex-M4 system control space at 0xE000E000 (Armv7-M B3.2 - B3.4):
// SysTick, the NVIC registers, the SCB, the coprocessor access control and
// the floating-point context registers. Registers hold state; the board reads
// them when it takes exceptions and when it checks floating-point access.
#pragma once

#include <functional>

#include "models/peripheral.h"
#include "mpu.h"
#include "nvic.h"
#include "systick.h"

namespace vboard {

class SystemControl final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0xE000E000U;
  enum Offset : std::uint32_t {
    ICTR = 0x004,
    ACTLR = 0x008,
    SYST_CSR = 0x010,
    SYST_CALIB = 0x01C,
    ISER = 0x100,
    ICER = 0x180,
    ISPR = 0x200,
    ICPR = 0x280,
    IABR = 0x300,
    IPR = 0x400,
    IPR_END = 0x4F0,
    CPUID = 0xD00,
    ICSR = 0xD04,
    VTOR = 0xD08,
    AIRCR = 0xD0C,
    SCR = 0xD10,
    CCR = 0xD14,
    SHPR1 = 0xD18,
    SHPR3 = 0xD20,
    SHCSR = 0xD24,
    CFSR = 0xD28,
    HFSR = 0xD2C,
    DFSR = 0xD30,
    MMFAR = 0xD34,
    BFAR = 0xD38,
    AFSR = 0xD3C,
    CPACR = 0xD88,
    MPU_TYPE = 0xD90,
    DEMCR = 0xDFC,
    STIR = 0xF00,
    FPCCR = 0xF34,
    FPCAR = 0xF38,
    FPDSCR = 0xF3C,
    MVFR0 = 0xF40,
    MVFR1 = 0xF44,
  };
  static constexpr std::uint32_t kCpuid = 0x410FC241U;  // Cortex-M4 r0p1
  static constexpr std::uint32_t CCR_STKALIGN = 1U << 9;
  // FPCCR: lazy stacking enabled, and a lazy save pending with the state
  // the frame was reserved in.
  static constexpr std::uint32_t FPCCR_ASPEN = 1U << 31, FPCCR_LSPEN = 1U << 30,
                                 FPCCR_LSPACT = 1U << 0, FPCCR_USER = 1U << 1,
                                 FPCCR_THREAD = 1U << 3, FPCCR_HFRDY = 1U << 4,
                                 FPCCR_MMRDY = 1U << 5, FPCCR_BFRDY = 1U << 6;
  static constexpr std::uint32_t CFSR_IBUSERR = 1U << 8, CFSR_PRECISERR = 1U << 9,
                                 CFSR_IMPRECISERR = 1U << 10, CFSR_BFARVALID = 1U << 15,
                                 CFSR_UNDEFINSTR = 1U << 16, CFSR_INVSTATE = 1U << 17,
                                 CFSR_INVPC = 1U << 18, CFSR_NOCP = 1U << 19,
                                 CFSR_UNALIGNED = 1U << 24, CFSR_DIVBYZERO = 1U << 25;
  static constexpr std::uint32_t CCR_UNALIGN_TRP = 1U << 3, CCR_DIV_0_TRP = 1U << 4;
  static constexpr std::uint32_t HFSR_VECTTBL = 1U << 1, HFSR_FORCED = 1U << 30,
                                 HFSR_DEBUGEVT = 1U << 31;

  explicit SystemControl(BusContext& bus);

  std::string_view name() const override { return "SCS"; }
  // The registers held here, at their reset values.
  struct State {
    std::uint32_t actlr = 0, vtor = 0, scr = 0;
    std::uint32_t ccr = CCR_STKALIGN;  // 8-byte stack alignment on exception entry
    std::uint32_t cfsr = 0, hfsr = 0, dfsr = 0, mmfar = 0, bfar = 0, afsr = 0;
    std::uint32_t cpacr = 0;  // CP10/CP11 denied: no floating point until enabled
    std::uint32_t demcr = 0;
    std::uint32_t fpccr = FPCCR_ASPEN | FPCCR_LSPEN;
    std::uint32_t fpcar = 0, fpdscr = 0;
  };
  // With the NVIC's, SysTick's and the MPU's, as plain data for snapshots.
  struct Saved {
    Nvic nvic;
    State registers;
    SysTick::State systick;
    Mpu::State mpu;
  };
  Saved save() const { return {nvic_, s_, systick_.save(), mpu_.save()}; }
  void restore(const Saved& saved) {
    nvic_ = saved.nvic;
    s_ = saved.registers;
    systick_.restore(saved.systick);
    mpu_.restore(saved.mpu);
  }
  std::any save_state() const override { return save(); }
  void restore_state(const std::any& state) override {
    restore(std::any_cast<const Saved&>(state));
  }
  std::size_t state_bytes() const override { return sizeof(Saved); }
  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset) const override;

  Nvic& nvic() { return nvic_; }
  const Nvic& nvic() const { return nvic_; }
  SysTick& systick() { return systick_; }
  const SysTick& systick() const { return systick_; }

  std::uint32_t vtor() const { return s_.vtor; }
  std::uint32_t ccr() const { return s_.ccr; }
  std::uint32_t cpacr() const { return s_.cpacr; }
  // CP10 (and CP11 with it) grants privileged or full access.
  bool fp_enabled() const { return ((s_.cpacr >> 20) & 1U) != 0; }
  // Lazy floating-point stacking: an exception entry with a floating-point
  // frame reserves the space for S0-S15 and FPSCR at FPCAR and leaves them
  // in the registers until the handler's first floating-point instruction.
  bool lazy_stacking() const { return (s_.fpccr & FPCCR_LSPEN) != 0; }
  bool lazy_fp_pending() const { return (s_.fpccr & FPCCR_LSPACT) != 0; }
  // ASPEN: a floating-point instruction sets CONTROL.FPCA, so exceptions
  // preserve the floating-point context.
  bool automatic_fp_state() const { return (s_.fpccr & FPCCR_ASPEN) != 0; }
  std::uint32_t fpdscr() const { return s_.fpdscr; }
  std::uint32_t fpcar() const { return s_.fpcar; }
  // state: FPCCR's USER, THREAD and *RDY bits for the frame just reserved.
  void begin_lazy_fp(std::uint32_t area, std::uint32_t state);
  void end_lazy_fp();
  std::uint32_t cfsr() const { return s_.cfsr; }
  std::uint32_t hfsr() const { return s_.hfsr; }
  void record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits) {
    s_.cfsr |= cfsr_bits;
    s_.hfsr |= hfsr_bits;
  }
  // A precise BusFault: BFAR holds the address (CFSR.BFARVALID).
  void record_bus_fault_address(std::uint32_t address) {
    s_.bfar = address;
    s_.cfsr |= CFSR_BFARVALID;
  }
  std::uint32_t bfar() const { return s_.bfar; }
  std::uint32_t mmfar() const { return s_.mmfar; }
  // CCR changed (the traps the core checks): the board tells the core.
  std::function<void()> on_trap_change;

  // Board hooks: the exception running now, and requests the board acts on.
  std::function<int()> current_exception;
  // CPACR's CP10/CP11 access, FPCCR.LSPACT or ASPEN, or FPDSCR changed.
  std::function<void()> on_fp_access_change;
  std::function<void()> on_reset_request;

 private:
  std::uint32_t icsr() const;
  std::uint32_t shcsr() const;
  std::uint32_t shpr_byte(int exc) const { return nvic_.priority_byte(exc); }
  std::uint32_t word(std::uint32_t reg) const;
  bool known(std::uint32_t reg) const;

  Nvic nvic_;
  SysTick systick_;
  Mpu mpu_;
  State s_;
};

}  // namespace vboard
