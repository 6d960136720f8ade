#include "nvic.h"

#include <algorithm>

namespace vboard {

void Nvic::reset() {
  enabled_ = Bits{{kSystemExceptions, 0}};
  pending_ = Bits{};
  active_ = Bits{};
  priority_.fill(0);
  prigroup_ = 0;
  shcsr_enables = 0;
}

bool Nvic::enabled(int exc) const {
  if (exc >= Irq0) return enabled_.test(exc);
  return true;  // system exceptions are taken whenever pending
}

void Nvic::set_enabled(int exc, bool on) {
  if (exc >= Irq0 && exc < kExceptions) enabled_.set(exc, on);
}

void Nvic::set_priority_byte(int exc, std::uint8_t value) {
  if (exc > HardFault && exc < kExceptions)
    priority_[static_cast<std::size_t>(exc)] = value & kPriorityMask;
}

int Nvic::priority(int exc) const {
  switch (exc) {
    case Reset:
      return -3;
    case NMI:
      return -2;
    case HardFault:
      return -1;
    default:
      return priority_[static_cast<std::size_t>(exc)];
  }
}

// PRIGROUP = n splits the byte into a group field [7:n+1] and a subpriority
// field [n:0]; only the group field decides pre-emption.
int Nvic::group_of(int priority_value) const {
  if (priority_value < 0) return priority_value;
  const int sub_mask = (2 << prigroup_) - 1;
  return priority_value & ~sub_mask & 0xFF;
}

int Nvic::group_priority(int exc) const {
  return group_of(priority(exc));
}

namespace {

// Calls f(n) for each set bit n of the words, lowest first.
template <typename F>
void for_each_bit(const std::array<std::uint64_t, 2>& words, F f) {
  for (std::size_t i = 0; i < words.size(); ++i)
    for (std::uint64_t w = words[i]; w != 0; w &= w - 1)
      f(static_cast<int>(i * 64 + static_cast<std::size_t>(__builtin_ctzll(w))));
}

}  // namespace

int Nvic::execution_priority(bool primask, bool faultmask, std::uint8_t basepri) const {
  int prio = kThreadPriority;
  for_each_bit(active_.words, [&](int exc) {
    if (exc >= NMI) prio = std::min(prio, group_priority(exc));
  });
  if (basepri & kPriorityMask) prio = std::min(prio, group_of(basepri & kPriorityMask));
  if (primask) prio = std::min(prio, 0);
  if (faultmask) prio = std::min(prio, -1);
  return prio;
}

// Lowest priority value first (group, then subpriority, which is the same as
// comparing the whole byte), then the lowest exception number.
int Nvic::highest_pending() const {
  int best = kNoException;
  int best_prio = 0;
  const std::array<std::uint64_t, 2> candidates = {
      pending_.words[0] & enabled_.words[0] & ~std::uint64_t{3},  // from NMI on
      pending_.words[1] & enabled_.words[1]};
  for_each_bit(candidates, [&](int exc) {
    const int p = priority(exc);
    if (best == kNoException || p < best_prio) {
      best = exc;
      best_prio = p;
    }
  });
  return best;
}

bool Nvic::fault_enabled(int exc) const {
  switch (exc) {
    case MemManage:
      return (shcsr_enables >> 16) & 1U;
    case BusFault:
      return (shcsr_enables >> 17) & 1U;
    case UsageFault:
      return (shcsr_enables >> 18) & 1U;
    default:
      return true;
  }
}

}  // namespace vboard
