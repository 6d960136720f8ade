// The exceptions unit: which exception the core takes (group priority from
// PRIGROUP, then subpriority, then number; PRIMASK, BASEPRI, FAULTMASK),
// entry with the basic or the floating-point frame (S0-S15 and FPSCR saved
// lazily, at the handler's first floating-point instruction, while
// FPCCR.LSPEN is set as at reset; eagerly otherwise) and the 8-byte
// alignment rule, EXC_RETURN,
// return, synchronous faults with their escalation to HardFault, and lockup.
// This Unicorn version has no NVIC and no exception entry of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core.h"
#include "events.h"
#include "system_control.h"

namespace vboard {

class Exceptions {
 public:
  struct State {
    int current = 0;  // exception running, 0 in thread mode
    std::array<std::uint64_t, Nvic::kExceptions> taken{};
    std::uint64_t lockups = 0;
    bool locked_up = false;
    std::string lockup_reason;
  };

  Exceptions(Core& core, SystemControl& scs, const ElfImage& image, const Observers& observers,
             std::function<void(std::string)> report);

  void reset() { state_ = State{}; }
  void restore(const State& state) { state_ = state; }
  const State& state() const { return state_; }
  int current() const { return state_.current; }
  const std::array<std::uint64_t, Nvic::kExceptions>& taken() const { return state_.taken; }
  bool locked_up() const { return state_.locked_up; }

  int execution_priority() const;
  // The pending exception the core takes now, if any; it returns to
  // `return_address` (the block that does not run).
  bool try_take(std::uint32_t return_address);
  // WFI wakes for a pending exception that could pre-empt, PRIMASK aside.
  bool wakes() const;
  void raise_fault(int exc, std::uint32_t cfsr, std::uint32_t return_address);
  // What the emulator raised: EXC_RETURN, SVC, BKPT, undefined instructions.
  void core_exception(std::uint32_t intno);
  // An instruction the core cannot run at `at`: a UsageFault (UNDEFINSTR).
  // The permanently undefined encodings (UDF) fault as the firmware meant
  // them to; any other is also reported, as an encoding the emulator does
  // not decode may be one the chip runs.
  void undefined_instruction(std::uint32_t at);
  void lockup(const std::string& why);
  // A floating-point instruction is about to run with a lazy save pending:
  // S0-S15 and FPSCR go to the space reserved at FPCAR.
  void lazy_fp_save();

  // Names of the device interrupts, for messages ("SPI3 (IRQ 51)").
  void name_irq(int irq, std::string name) { irq_names_[static_cast<std::size_t>(irq)] = name; }
  std::string name(int exc) const;

  // Whether an interrupt line is asserted now (the board's units): after a
  // return its interrupt pends again at the next boundary.
  std::function<bool()> lines_asserted = [] { return true; };

 private:
  // `priority`: the execution priority the exception pre-empts.
  void enter(int exc, std::uint32_t return_address, int priority);
  void exception_return(std::uint32_t exc_return);

  Core& core_;
  SystemControl& scs_;
  const ElfImage& image_;
  const Observers& observers_;
  std::function<void(std::string)> report_;
  std::array<std::string, Nvic::kIrqs> irq_names_{};
  State state_;
};

}  // namespace vboard
