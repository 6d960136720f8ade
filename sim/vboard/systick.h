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
  // Registers and internal state (saved.h).
  template <class Self>
  static auto tied(Self& s) {
    return std::tie(s.csr_, s.rvr_, s.frozen_, s.countflag_, s.next_fire_);
  }
  auto save() const { return saved(tied(*this)); }
  template <class State>
  void restore(const State& state) {
    tied(*this) = state;
  }
  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset) const override;
  Cycles next_event() const override { return next_fire_; }
  void advance(Cycles now) override;

  std::uint32_t csr() const { return csr_ | (countflag_ ? CSR_COUNTFLAG : 0U); }
  std::uint32_t reload() const { return rvr_; }
  std::uint32_t current(Cycles now) const;

 private:
  bool enabled() const { return (csr_ & CSR_ENABLE) != 0; }
  Cycles divider() const { return (csr_ & CSR_CLKSOURCE) ? 1U : 8U; }
  void start(Cycles now, std::uint32_t from);

  std::function<void()> pend_;
  std::uint32_t csr_ = 0, rvr_ = 0;
  std::uint32_t frozen_ = 0;  // counter value while disabled
  bool countflag_ = false;
  Cycles next_fire_ = kNever;  // cycle at which the counter reaches 0
};

}  // namespace vboard
