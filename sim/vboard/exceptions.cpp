#include "exceptions.h"

#include <cinttypes>
#include <cstdio>

namespace vboard {
namespace {

constexpr Cycles kEntryCycles = 12;   // exception entry, lower bound
constexpr Cycles kReturnCycles = 10;  // exception return
constexpr std::uint32_t kXpsrT = 1U << 24, kXpsrAlign = 1U << 9;
constexpr std::uint32_t kControlSpsel = 1U << 1, kControlFpca = 1U << 2;

// EMU exception numbers the core raises (QEMU's EXCP_*).
enum Intno : std::uint32_t {
  kUndefined = 1,
  kSvc = 2,
  kPrefetchAbort = 3,
  kDataAbort = 4,
  kBkpt = 7,
  kExceptionExit = 8,
};

// Written at entry and return; CONTROL only when it changes (its write is
// the dearest of them in the emulator).
constexpr std::array<int, 4> kEntryRegs = {UC_ARM_REG_XPSR, UC_ARM_REG_SP, UC_ARM_REG_LR,
                                           UC_ARM_REG_PC};
constexpr std::array<int, 5> kEntryRegsControl = {UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL,
                                                  UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};
constexpr std::array<int, 5> kEntryRegsProcess = {UC_ARM_REG_CONTROL, UC_ARM_REG_PSP,
                                                  UC_ARM_REG_XPSR, UC_ARM_REG_LR, UC_ARM_REG_PC};
constexpr std::array<int, 4> kFrameAt = {UC_ARM_REG_MSP, UC_ARM_REG_PSP, UC_ARM_REG_CONTROL,
                                         UC_ARM_REG_XPSR};
constexpr std::uint32_t kXpsrGe = 0xFU << 16;
// The stacked R0-R3, R12, LR, then XPSR, FAULTMASK, SP and PC; CONTROL
// after XPSR when it changes: with IPSR 0 a write of CONTROL.SPSEL switches
// SP to the process stack, which then takes its popped value.
constexpr std::array<int, 10> kReturnRegs = {
    UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2,        UC_ARM_REG_R3, UC_ARM_REG_R12,
    UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_FAULTMASK, UC_ARM_REG_SP, UC_ARM_REG_PC};
constexpr std::array<int, 11> kReturnRegsControl = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1, UC_ARM_REG_R2,   UC_ARM_REG_R3,
    UC_ARM_REG_R12,     UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_FAULTMASK,
    UC_ARM_REG_CONTROL, UC_ARM_REG_SP, UC_ARM_REG_PC};

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
  return buf;
}

}  // namespace

Exceptions::Exceptions(Core& core, SystemControl& scs, const ElfImage& image,
                       const Observers& observers, std::function<void(std::string)> report)
    : core_(core), scs_(scs), image_(image), observers_(observers), report_(std::move(report)) {}

std::string Exceptions::name(int exc) const {
  switch (exc) {
    case 0:
      return "thread mode";
    case Nvic::Reset:
      return "Reset";
    case Nvic::NMI:
      return "NMI";
    case Nvic::HardFault:
      return "HardFault";
    case Nvic::MemManage:
      return "MemManage";
    case Nvic::BusFault:
      return "BusFault";
    case Nvic::UsageFault:
      return "UsageFault";
    case Nvic::SVCall:
      return "SVCall";
    case Nvic::DebugMonitor:
      return "DebugMonitor";
    case Nvic::PendSV:
      return "PendSV";
    case Nvic::SysTick:
      return "SysTick";
    default:
      break;
  }
  if (exc >= Nvic::Irq0 && exc < Nvic::kExceptions) {
    const std::string number = "IRQ " + std::to_string(exc - Nvic::Irq0);
    const std::string& unit = irq_names_[static_cast<std::size_t>(exc - Nvic::Irq0)];
    return unit.empty() ? number : unit + " (" + number + ")";
  }
  return "exception " + std::to_string(exc);
}

int Exceptions::execution_priority() const {
  static constexpr std::array<int, 3> masks = {UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK,
                                               UC_ARM_REG_BASEPRI};
  const auto [primask, faultmask, basepri] = core_.regs(masks);
  return scs_.nvic().execution_priority(primask & 1U, faultmask & 1U,
                                        static_cast<std::uint8_t>(basepri));
}

bool Exceptions::try_take(std::uint32_t return_address) {
  const Nvic& nvic = scs_.nvic();
  const int exc = nvic.highest_pending();
  if (exc == Nvic::kNoException) return false;
  const int priority = execution_priority();
  if (nvic.group_priority(exc) >= priority) return false;
  enter(exc, return_address, priority);
  return true;
}

bool Exceptions::wakes() const {
  const Nvic& nvic = scs_.nvic();
  const int exc = nvic.highest_pending();
  return exc != Nvic::kNoException &&
         nvic.group_priority(exc) <
             nvic.execution_priority(false, core_.reg(UC_ARM_REG_FAULTMASK) != 0,
                                     static_cast<std::uint8_t>(core_.reg(UC_ARM_REG_BASEPRI)));
}

void Exceptions::enter(int exc, std::uint32_t return_address, int priority) {
  Nvic& nvic = scs_.nvic();
  static constexpr std::array<int, 9> ids = {UC_ARM_REG_R0,   UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                             UC_ARM_REG_R3,   UC_ARM_REG_R12, UC_ARM_REG_LR,
                                             UC_ARM_REG_XPSR, UC_ARM_REG_SP,  UC_ARM_REG_CONTROL};
  const std::array<std::uint32_t, 9> v = core_.regs(ids);
  const std::uint32_t xpsr = v[6], sp = v[7], control = v[8];
  // Thread mode on the process stack: the frame goes there, the handler
  // runs on the main stack (SP is the stack in use, PSP here).
  const bool process = state_.current == 0 && (control & kControlSpsel) != 0;

  const bool fp_frame = (control & kControlFpca) != 0;
  const std::uint32_t frame_size = fp_frame ? 0x68U : 0x20U;
  const bool realign = (scs_.ccr() & SystemControl::CCR_STKALIGN) && (sp & 4U);
  const std::uint32_t frame = (sp - frame_size) & ~(realign ? 4U : 0U);
  // A lazy save still pending from an outer frame is done first (its
  // handler would have had to set FPCA by hand).
  if (fp_frame && scs_.lazy_fp_pending()) lazy_fp_save();
  const bool lazy = fp_frame && scs_.lazy_stacking();
  std::array<std::uint32_t, 26> words{};
  for (std::size_t i = 0; i < 6; ++i) words[i] = v[i];
  words[6] = return_address & ~1U;
  // EPSR.T as the interrupted code left it: a branch to an even address
  // cleared it, and the return brings the fault back (INVSTATE).
  words[7] = (xpsr & ~kXpsrAlign) | (realign ? kXpsrAlign : 0U);
  if (fp_frame && !lazy) {
    const auto fp = core_.fp_frame_regs();
    std::copy(fp.begin(), fp.end(), words.begin() + 8);
  }
  // Lazily: the floating-point part is reserved, not written.
  if (!core_.write(frame, words.data(), lazy ? 0x20U : frame_size)) {
    lockup("cannot push the exception frame at " + hex(frame));
    return;
  }
  const std::uint32_t vector_at = scs_.vtor() + 4U * static_cast<std::uint32_t>(exc);
  const auto vector = core_.memory_word(vector_at);
  if (!vector || (*vector & ~1U) == 0 || *vector == 0xFFFFFFFFU) {
    lockup("no handler in the vector table for " + name(exc));
    return;
  }

  std::uint32_t exc_return =
      state_.current != 0 ? 0xFFFFFFF1U : (process ? 0xFFFFFFFDU : 0xFFFFFFF9U);
  if (fp_frame) exc_return &= ~0x10U;
  const std::uint32_t entry_xpsr = (xpsr & 0xF80F0000U) | kXpsrT | static_cast<std::uint32_t>(exc);
  const std::uint32_t entry_control = control & ~(kControlFpca | kControlSpsel);
  if (process) {
    // CONTROL first, still in thread mode: clearing SPSEL there makes SP
    // the main stack; PSP then takes the frame's address.
    core_.set_regs(kEntryRegsProcess, {entry_control, frame, entry_xpsr, exc_return, *vector | 1U});
  } else if (entry_control == control) {
    core_.set_regs(kEntryRegs, {entry_xpsr, frame, exc_return, *vector | 1U});
  } else {
    core_.set_regs(kEntryRegsControl, {entry_xpsr, entry_control, frame, exc_return, *vector | 1U});
  }

  if (lazy) {
    // FPCCR keeps the state the space was reserved in, for faults that
    // the save itself could raise.
    const auto ready = [&](int fault, std::uint32_t bit) {
      return nvic.fault_enabled(fault) && nvic.group_priority(fault) < priority ? bit : 0U;
    };
    const std::uint32_t state =
        (state_.current == 0 ? SystemControl::FPCCR_THREAD : 0U) |
        (state_.current == 0 && (control & 1U) ? SystemControl::FPCCR_USER : 0U) |
        (priority > -1 ? SystemControl::FPCCR_HFRDY : 0U) |
        ready(Nvic::MemManage, SystemControl::FPCCR_MMRDY) |
        ready(Nvic::BusFault, SystemControl::FPCCR_BFRDY);
    scs_.begin_lazy_fp(frame + 0x20U, state);
  }
  core_.clear_exclusive();
  nvic.clear_pending(exc);
  nvic.set_active(exc, true);
  state_.current = exc;
  ++state_.taken[static_cast<std::size_t>(exc)];
  core_.charge(kEntryCycles);
  core_.redirected();
  // No boundary at the handler's first block unless one is due: what was
  // pending and could pre-empt was the exception taken (any other waits
  // for a return, which looks again), and a stop asked for by an observer
  // asks for attention itself.
  if (!observers_.empty()) {
    const ExceptionEntry entry{core_.cycles(), exc, return_address & ~1U};
    observers_.publish([&](Observer& o) { o.exception_entry(entry); });
  }
}

void Exceptions::exception_return(std::uint32_t exc_return) {
  Nvic& nvic = scs_.nvic();
  const bool valid = exc_return == 0xFFFFFFF1U || exc_return == 0xFFFFFFF9U ||
                     exc_return == 0xFFFFFFFDU || exc_return == 0xFFFFFFE1U ||
                     exc_return == 0xFFFFFFE9U || exc_return == 0xFFFFFFEDU;
  if (state_.current == 0 || !valid) {
    report_("exception return with " + hex(exc_return) + " from " + name(state_.current));
    raise_fault(Nvic::UsageFault, SystemControl::CFSR_INVPC, core_.block_address());
    return;
  }
  const bool process = (exc_return & 4U) != 0;
  const bool fp_frame = (exc_return & 0x10U) == 0;
  const std::uint32_t frame_size = fp_frame ? 0x68U : 0x20U;
  const auto [msp, psp, control_now, xpsr_now] = core_.regs(kFrameAt);
  const std::uint32_t frame = process ? psp : msp;
  std::array<std::uint32_t, 26> words{};
  if (!core_.read(frame, words.data(), frame_size)) {
    lockup("cannot pop the exception frame at " + hex(frame));
    return;
  }
  const std::uint32_t xpsr = words[7];
  const int returning_to = static_cast<int>(xpsr & 0x1FFU);
  if (((exc_return & 8U) != 0) != (returning_to == 0))
    report_("EXC_RETURN " + hex(exc_return) + " does not match the stacked IPSR " +
            std::to_string(returning_to));
  const std::uint32_t sp =
      frame + frame_size +
      (((xpsr & kXpsrAlign) && (scs_.ccr() & SystemControl::CCR_STKALIGN)) ? 4U : 0U);
  if (fp_frame && scs_.lazy_fp_pending()) {
    // Never saved: the registers still hold what the frame would.
    scs_.end_lazy_fp();
  } else if (fp_frame) {
    std::array<std::uint32_t, 17> fp{};
    std::copy(words.begin() + 8, words.begin() + 25, fp.begin());
    core_.set_fp_frame_regs(fp);
  }
  std::uint32_t control = fp_frame ? (control_now | kControlFpca) : (control_now & ~kControlFpca);
  if (process) control |= kControlSpsel;

  // Returning from anything but NMI clears FAULTMASK.
  const std::uint32_t faultmask =
      state_.current == Nvic::NMI ? core_.reg(UC_ARM_REG_FAULTMASK) : 0U;
  core_.clear_exclusive();
  nvic.set_active(state_.current, false);
  state_.current = returning_to;
  // The stacked EPSR.T goes back with the PC (bit 0 of a PC write).
  const std::uint32_t pc = (words[6] & ~1U) | ((xpsr & kXpsrT) != 0 ? 1U : 0U);
  if (control == control_now)
    core_.set_regs(kReturnRegs, {words[0], words[1], words[2], words[3], words[4], words[5],
                                 xpsr & ~kXpsrAlign, faultmask, sp, pc});
  else
    core_.set_regs(kReturnRegsControl, {words[0], words[1], words[2], words[3], words[4], words[5],
                                        xpsr & ~kXpsrAlign, faultmask, control, sp, pc});
  // This Unicorn's XPSR write leaves APSR.GE[3:0] as they are: when the
  // handler changed them they go back through XPSR_NZCVQG (flags and GE).
  if (((xpsr ^ xpsr_now) & kXpsrGe) != 0) core_.set_reg(UC_ARM_REG_XPSR_NZCVQG, xpsr);
  core_.charge(kReturnCycles);
  core_.redirected();
  // The execution priority fell: a pending exception may be taken now
  // (tail-chaining), and a line still asserted pends its interrupt again at
  // the next boundary. With neither, the next boundary is the deadline's.
  if (nvic.any_pending() || lines_asserted()) core_.attention();
}

// A synchronous fault: taken at once, escalated to HardFault when its
// handler is disabled or cannot pre-empt what runs now.
void Exceptions::raise_fault(int exc, std::uint32_t cfsr, std::uint32_t return_address) {
  Nvic& nvic = scs_.nvic();
  scs_.record_fault(cfsr, 0);
  const int priority = execution_priority();
  if (exc != Nvic::HardFault &&
      (!nvic.fault_enabled(exc) || nvic.group_priority(exc) >= priority)) {
    exc = Nvic::HardFault;
    scs_.record_fault(0, SystemControl::HFSR_FORCED);
  }
  if (exc == Nvic::HardFault &&
      (nvic.active(Nvic::HardFault) || nvic.active(Nvic::NMI) || priority <= -1)) {
    lockup("fault while " + name(state_.current) + " runs, at " + image_.describe(return_address));
    return;
  }
  nvic.set_pending(exc);
  enter(exc, return_address, priority);
}

void Exceptions::lazy_fp_save() {
  const auto fp = core_.fp_frame_regs();
  if (!core_.write(scs_.fpcar(), fp.data(), sizeof fp))
    report_("lazy floating-point save to " + hex(scs_.fpcar()) +
            " failed: nothing is mapped there");
  scs_.end_lazy_fp();
}

void Exceptions::lockup(const std::string& why) {
  state_.locked_up = true;
  ++state_.lockups;
  state_.lockup_reason = why;
  // The firmware stopped for good, as on the chip: not a board error. The
  // summary says why, with the fault status that led there.
  core_.stop();
}

void Exceptions::core_exception(std::uint32_t intno) {
  const std::uint32_t at = core_.pc();
  switch (intno) {
    case kPrefetchAbort:
    case kExceptionExit:
      if (at >= 0xFFFFFF00U) {
        exception_return(at | 1U);  // PC holds EXC_RETURN without its bit 0
        return;
      }
      report_("instruction fetch from " + hex(at) + ", where no code is");
      raise_fault(Nvic::BusFault, 1U << 8 /* IBUSERR */, at);
      return;
    case kSvc:
      // SVC at or above the SVCall priority cannot be taken: HardFault.
      if (const int priority = execution_priority();
          scs_.nvic().group_priority(Nvic::SVCall) < priority) {
        enter(Nvic::SVCall, at, priority);
      } else {
        scs_.record_fault(0, SystemControl::HFSR_FORCED);
        raise_fault(Nvic::HardFault, 0, at);
      }
      return;
    case kBkpt:
      report_("BKPT at " + image_.describe(at) + " with no debugger attached");
      scs_.record_fault(0, SystemControl::HFSR_DEBUGEVT);
      raise_fault(Nvic::HardFault, 0, at);
      return;
    case kDataAbort:
      // The emulator's own alignment check: LDREX and STREX off an
      // unaligned address, at the instruction.
      raise_fault(Nvic::UsageFault, SystemControl::CFSR_UNALIGNED, at);
      return;
    case kUndefined:
      undefined_instruction(at);
      return;
    default:
      report_("core exception " + std::to_string(intno) + " at " + image_.describe(at));
      raise_fault(Nvic::UsageFault, SystemControl::CFSR_INVSTATE, at);
      return;
  }
}

namespace {

// UDF: T1 0xDExx; T2 0xF7Fx followed by 0b1010 in the second halfword's top
// bits (the Armv7-M ARM's UDF).
constexpr bool udf_t1(std::uint16_t first) {
  return (first & 0xFF00U) == 0xDE00U;
}
constexpr bool udf_t2(std::uint16_t first, std::uint16_t second) {
  return (first & 0xFFF0U) == 0xF7F0U && (second & 0xF000U) == 0xA000U;
}

}  // namespace

void Exceptions::undefined_instruction(std::uint32_t at) {
  std::uint16_t first = 0, second = 0;
  const bool udf = core_.read(at, &first, 2) &&
                   (udf_t1(first) || (core_.read(at + 2, &second, 2) && udf_t2(first, second)));
  if (!udf) report_("undefined instruction at " + image_.describe(at));
  raise_fault(Nvic::UsageFault, SystemControl::CFSR_UNDEFINSTR, at);
}

}  // namespace vboard
