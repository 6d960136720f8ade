// SysTick, the core's 24-bit system timer (Armv7-M B3.3), registers at
// 0xE000E010. It counts the core clock (CLKSOURCE = 1) or the core clock / 8
// (CLKSOURCE = 0, the STM32F4's external reference). On the step from 1 to 0
// it sets COUNTFLAG and, with TICKINT, pends the SysTick exception; the next
// clock reloads RVR, so one period is RVR + 1 clocks.
#pragma once

#include <functional>

#include "models/peripheral.h"

namespace vboard {

class SysTick final : public Peripheral {
 public:
  enum Offset : std::uint32_t { CSR = 0x0, RVR = 0x4, CVR = 0x8, CALIB = 0xC };
  static constexpr std::uint32_t CSR_ENABLE = 1U << 0, CSR_TICKINT = 1U << 1,
                                 CSR_CLKSOURCE = 1U << 2, CSR_COUNTFLAG = 1U << 16;

  SysTick(BusContext& bus, std::function<void()> pend) : Peripheral(bus), pend_(std::move(pend)) {
    reset();
  }

  std::string_view name() const override { return "SysTick"; }
  // Registers and internal state, as plain data for snapshots.
  struct State {
    std::uint32_t csr = 0;  // CLKSOURCE resets to the external reference on the STM32F4
    std::uint32_t rvr = 0;
    std::uint32_t frozen = 0;  // counter value while disabled
    bool countflag = false;
    Cycles next_fire = kNever;  // cycle at which the counter reaches 0
  };
  State save() const { return s_; }
  void restore(const State& state) { s_ = state; }
  std::any save_state() const override { return s_; }
  void restore_state(const std::any& state) override { s_ = std::any_cast<const State&>(state); }
  std::size_t state_bytes() const override { return sizeof s_; }
  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset) const override;
  Cycles next_event() const override { return s_.next_fire; }
  void advance(Cycles now) override;
  void hold(Cycles span) override {
    if (enabled() && s_.next_fire != kNever) s_.next_fire += span;
  }

  std::uint32_t csr() const { return s_.csr | (s_.countflag ? CSR_COUNTFLAG : 0U); }
  std::uint32_t reload() const { return s_.rvr; }
  std::uint32_t current(Cycles now) const;

 private:
  bool enabled() const { return (s_.csr & CSR_ENABLE) != 0; }
  Cycles divider() const { return (s_.csr & CSR_CLKSOURCE) ? 1U : 8U; }
  void start(Cycles now, std::uint32_t from);

  std::function<void()> pend_;
  State s_;
};

}  // namespace vboard
