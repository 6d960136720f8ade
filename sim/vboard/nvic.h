// Exception state of the Cortex-M4 as the NVIC and the SCB hold it
// (Armv7-M B1.5): enable, pending and active state per exception number,
// priorities with the STM32F4's four implemented bits, and the priority
// grouping. Exception numbers: 1 Reset, 2 NMI, 3 HardFault, 4 MemManage,
// 5 BusFault, 6 UsageFault, 11 SVCall, 12 DebugMonitor, 14 PendSV,
// 15 SysTick, 16 + n device interrupt n (0 .. 90).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>

namespace vboard {

class Nvic {
 public:
  static constexpr int kIrqs = 91;
  static constexpr int kExceptions = 16 + kIrqs;
  static constexpr int kNoException = 0;
  enum Exception : int {
    Reset = 1,
    NMI = 2,
    HardFault = 3,
    MemManage = 4,
    BusFault = 5,
    UsageFault = 6,
    SVCall = 11,
    DebugMonitor = 12,
    PendSV = 14,
    SysTick = 15,
    Irq0 = 16,
  };
  // Execution priority of thread mode with nothing boosting it.
  static constexpr int kThreadPriority = 256;
  static constexpr std::uint8_t kPriorityMask = 0xF0;  // four priority bits

  void reset();

  // Plain data throughout: a snapshot is a copy.
  Nvic save() const { return *this; }
  void restore(const Nvic& state) { *this = state; }

  bool valid(int exc) const { return exc >= NMI && exc < kExceptions; }
  bool enabled(int exc) const;
  void set_enabled(int exc, bool on);
  bool pending(int exc) const { return pending_.test(exc); }
  void set_pending(int exc) { pending_.set(exc); }
  void clear_pending(int exc) { pending_.set(exc, false); }
  bool any_pending() const { return pending_.any(); }
  bool active(int exc) const { return active_.test(exc); }
  void set_active(int exc, bool on) { active_.set(exc, on); }
  bool any_active() const { return active_.any(); }
  // More than one exception active (ICSR.RETTOBASE reads 0 then).
  bool nested() const {
    return std::bitset<64>(active_.words[0]).count() + std::bitset<64>(active_.words[1]).count() >
           1;
  }

  // Configurable priority byte as software sees it (upper four bits).
  std::uint8_t priority_byte(int exc) const { return priority_[static_cast<std::size_t>(exc)]; }
  void set_priority_byte(int exc, std::uint8_t value);
  // Priority used for ordering: fixed negative values for Reset, NMI and
  // HardFault, the configured byte for the others.
  int priority(int exc) const;
  int group_priority(int exc) const;
  int group_of(int priority_value) const;

  std::uint32_t prigroup() const { return prigroup_; }
  void set_prigroup(std::uint32_t g) { prigroup_ = g & 7U; }

  // Execution priority from the active exceptions and the mask registers.
  int execution_priority(bool primask, bool faultmask, std::uint8_t basepri) const;
  // The pending, enabled exception that would be taken first, or kNoException.
  int highest_pending() const;

  // System handler enables of SHCSR (MEMFAULTENA, BUSFAULTENA, USGFAULTENA).
  bool fault_enabled(int exc) const;
  std::uint32_t shcsr_enables = 0;

 private:
  // Exception numbers as bits of two words, so that the pending, enabled
  // exceptions and the active ones are found a word at a time.
  struct Bits {
    std::array<std::uint64_t, 2> words{};
    bool test(int n) const {
      return (words[static_cast<std::size_t>(n) >> 6] >> (static_cast<unsigned>(n) & 63U)) & 1U;
    }
    void set(int n, bool on = true) {
      const std::uint64_t bit = std::uint64_t{1} << (static_cast<unsigned>(n) & 63U);
      std::uint64_t& w = words[static_cast<std::size_t>(n) >> 6];
      w = on ? (w | bit) : (w & ~bit);
    }
    bool any() const { return (words[0] | words[1]) != 0; }
  };
  // System exceptions (2..15) are enabled whenever they exist.
  static constexpr std::uint64_t kSystemExceptions = 0xFFFCU;

  Bits enabled_{{kSystemExceptions, 0}};
  Bits pending_;
  Bits active_;
  std::array<std::uint8_t, kExceptions> priority_{};
  std::uint32_t prigroup_ = 0;
};

}  // namespace vboard
