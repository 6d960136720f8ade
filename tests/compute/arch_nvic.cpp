// Exception priorities and their order, from the Armv7-M manual: pending
// exceptions taken by group priority, then subpriority, then number;
// PRIGROUP splitting the priority byte into the two; BASEPRI masking by
// group priority and BASEPRI_MAX only raising the mask; PRIMASK holding
// everything back until CPSIE; pre-emption only by a higher group
// priority, so an equal one waits and is tail-chained; SVC and PendSV,
// raised from thread mode and from handlers, nested and tail-chained.
//
// Each scenario records the entries and exits of its handlers and the
// thread's own marks in one log, which is printed. SysTick, at the lowest
// priority, interrupts the thread between the scenarios' steps wherever
// the round puts it; it records nothing, so the logs may not depend on it.
// Priorities are multiples of 0x10: the STM32F4 implements the top four
// bits of each priority byte (QEMU's model may keep more).
#include <cstdint>
#include <initializer_list>

#include "arch.h"

namespace arch {
volatile std::uint32_t ticks;
}

namespace {

constexpr std::uintptr_t kIser = 0xE000E100U, kIspr = 0xE000E200U, kIpr = 0xE000E400U;
constexpr int kSvcall = 11, kPendsv = 14, kIrq0 = 16;
constexpr unsigned kIrqs = 8;  // IRQ 0-7 run the scenario handler

// PendAgain pends its interrupt while `again` counts down.
enum class Op : std::uint8_t { None, PendIrq, PendAgain, PendSv, Svc, BasePri, Mark };
struct Step {
  Op op = Op::None;
  std::uint32_t arg = 0;
};
constexpr unsigned kSteps = 4;
// What each exception's handler does, by exception number.
Step actions[kIrq0 + kIrqs][kSteps];

volatile std::uint32_t again;
volatile std::uint32_t log_words[64];
volatile std::uint32_t log_length;
volatile std::uint32_t depth;

void record(std::uint32_t kind, std::uint32_t what) {
  const std::uint32_t n = log_length;
  if (n < 64) log_words[n] = kind << 24 | what << 8 | depth;
  log_length = n + 1;
}

std::uint32_t ipsr() {
  std::uint32_t v;
  __asm volatile("mrs %0, ipsr" : "=r"(v));
  return v & 0x1FFU;
}

void pend_irq(std::uint32_t irq) {
  __asm volatile("" ::: "memory");  // as arch::pend_pendsv
  arch::reg(kIspr) = 1U << irq;
  arch::barrier();
}

void run(const Step& s) {
  switch (s.op) {
    case Op::None:
      break;
    case Op::PendIrq:
      pend_irq(s.arg);
      break;
    case Op::PendAgain:
      if (again != 0) {
        again = again - 1;
        pend_irq(s.arg);
      }
      break;
    case Op::PendSv:
      arch::pend_pendsv();
      break;
    case Op::Svc:
      __asm volatile("svc #0" ::: "memory");
      break;
    case Op::BasePri:
      arch::set_basepri(s.arg);
      break;
    case Op::Mark:
      record('M', s.arg);
      break;
  }
}

}  // namespace

extern "C" {
void scenario_handler();
void scenario_handler() {
  const std::uint32_t exc = ipsr();
  record('E', exc);
  depth = depth + 1;
  for (const Step& s : actions[exc]) run(s);
  depth = depth - 1;
  record('X', exc);
}

void SysTick_Handler();
void SysTick_Handler() {
  arch::ticks = arch::ticks + 1;
}
}

namespace {

void set_priority(int exc, std::uint8_t priority) {
  if (exc >= kIrq0) {
    auto* ipr = reinterpret_cast<volatile std::uint8_t*>(kIpr);
    ipr[exc - kIrq0] = priority;
  } else if (exc == kSvcall) {
    arch::reg(arch::kShpr2) = std::uint32_t{priority} << 24;
  } else if (exc == kPendsv) {
    arch::reg(arch::kShpr3) = (arch::reg(arch::kShpr3) & ~0x00FF0000U) | std::uint32_t{priority}
                                                                             << 16;
  }
}

void set_prigroup(std::uint32_t group) {
  arch::reg(arch::kAircr) = 0x05FA0000U | group << 8;
  arch::barrier();
}

// SVCall, PendSV and IRQ 0-7 run the scenario's handler.
void install() {
  arch::use_ram_vectors();
  arch::set_vector(kSvcall, scenario_handler);
  arch::set_vector(kPendsv, scenario_handler);
  for (unsigned i = 0; i < kIrqs; ++i)
    arch::set_vector(kIrq0 + static_cast<int>(i), scenario_handler);
  arch::reg(kIser) = (1U << kIrqs) - 1U;
  arch::barrier();
}

void reset_scenario() {
  for (auto& a : actions)
    for (auto& s : a) s = Step{};
  log_length = 0;
  depth = 0;
  set_prigroup(0);
  for (unsigned i = 0; i < kIrqs; ++i) set_priority(kIrq0 + static_cast<int>(i), 0x80);
  set_priority(kSvcall, 0x80);
  set_priority(kPendsv, 0xC0);
}

void print_log(arch::Results& out, const char* label) {
  std::uint32_t n = log_length;
  if (n > 64) n = 64;
  std::uint32_t words[64];
  for (std::uint32_t i = 0; i < n; ++i) words[i] = log_words[i];
  out.put(label, log_length);
  for (std::uint32_t i = 0; i < n; i += 8) out.row("  ", words + i, n - i < 8 ? n - i : 8);
}

void mark(std::uint32_t m) {
  record('T', m);
}

void cpsid() {
  __asm volatile("cpsid i" ::: "memory");
}
void cpsie() {
  __asm volatile("cpsie i\nisb" ::: "memory");
}

// Pended together while PRIMASK is set, taken in order when it clears.
void pending_order(arch::Results& out) {
  reset_scenario();
  set_priority(kIrq0 + 0, 0x80);
  set_priority(kIrq0 + 1, 0x40);
  set_priority(kIrq0 + 2, 0x40);
  set_priority(kIrq0 + 3, 0xA0);
  cpsid();
  pend_irq(3);
  pend_irq(2);
  pend_irq(0);
  arch::pend_pendsv();
  pend_irq(1);
  mark(1);
  cpsie();
  mark(2);
  print_log(out, "pending together, PRIMASK cleared");
}

// SVC from the thread; its handler pends PendSV (lower: tail-chained after
// it) and IRQ 3 (higher: taken at once, nested).
void svc_and_pendsv(arch::Results& out) {
  reset_scenario();
  set_priority(kIrq0 + 3, 0x40);
  actions[kSvcall][0] = {Op::PendSv, 0};
  actions[kSvcall][1] = {Op::Mark, 1};
  actions[kSvcall][2] = {Op::PendIrq, 3};
  actions[kSvcall][3] = {Op::Mark, 2};
  __asm volatile("svc #0" ::: "memory");
  mark(3);
  print_log(out, "SVC pending PendSV and a higher IRQ");
  // PendSV from the thread, raising SVC (higher) inside: nested.
  reset_scenario();
  set_priority(kSvcall, 0x20);
  actions[kPendsv][0] = {Op::Mark, 4};
  actions[kPendsv][1] = {Op::Svc, 0};
  actions[kPendsv][2] = {Op::Mark, 5};
  arch::pend_pendsv();
  mark(6);
  print_log(out, "PendSV raising SVC");
}

// PRIGROUP: 0x50 pre-empts 0x60 when both are group priorities
// (PRIGROUP 3: group in bits 7:4), not when they differ only in
// subpriority (PRIGROUP 5: group in bits 7:6); pending together, the lower
// subpriority goes first.
void prigroup(arch::Results& out) {
  for (const std::uint32_t group : {3U, 5U, 6U}) {
    reset_scenario();
    set_prigroup(group);
    set_priority(kIrq0 + 4, 0x60);
    set_priority(kIrq0 + 5, 0x50);
    set_priority(kIrq0 + 6, 0x70);
    set_priority(kIrq0 + 7, 0x40);
    actions[kIrq0 + 4][0] = {Op::PendIrq, 5};
    actions[kIrq0 + 4][1] = {Op::Mark, 1};
    pend_irq(4);
    mark(2);
    cpsid();
    pend_irq(6);
    pend_irq(7);
    cpsie();
    mark(3);
    const std::uint32_t aircr = arch::reg(arch::kAircr) & 0x0700U;
    out.put("AIRCR.PRIGROUP", aircr);
    print_log(out, "PRIGROUP");
  }
  set_prigroup(0);
}

std::uint32_t basepri() {
  std::uint32_t v;
  __asm volatile("mrs %0, basepri" : "=r"(v));
  return v;
}

// BASEPRI masks priorities at or below it; raised and lowered from the
// thread and from a handler; BASEPRI_MAX only raises the mask.
void base_priority(arch::Results& out) {
  reset_scenario();
  set_priority(kIrq0 + 0, 0x60);
  set_priority(kIrq0 + 1, 0x70);
  set_priority(kIrq0 + 2, 0x50);
  set_priority(kIrq0 + 3, 0x30);
  arch::set_basepri(0x60);
  pend_irq(0);
  pend_irq(1);
  mark(1);
  pend_irq(2);
  mark(2);
  arch::set_basepri(0x70);
  mark(3);
  // A handler that lowers the mask: IRQ 1 waits for its return, being of
  // a lower priority than the handler.
  actions[kIrq0 + 3][0] = {Op::BasePri, 0};
  actions[kIrq0 + 3][1] = {Op::Mark, 4};
  pend_irq(3);
  mark(5);
  std::uint32_t v[4];
  arch::set_basepri(0x40);
  __asm volatile("msr basepri_max, %0\nisb" : : "r"(0x80U) : "memory");
  v[0] = basepri();
  __asm volatile("msr basepri_max, %0\nisb" : : "r"(0x20U) : "memory");
  v[1] = basepri();
  __asm volatile("msr basepri_max, %0\nisb" : : "r"(0U) : "memory");
  v[2] = basepri();
  arch::set_basepri(0);
  __asm volatile("msr basepri_max, %0\nisb" : : "r"(0x90U) : "memory");
  v[3] = basepri();
  arch::set_basepri(0);
  out.row("BASEPRI_MAX", v, 4);
  print_log(out, "BASEPRI");
}

// Equal priorities never pre-empt: an interrupt pended by a handler of its
// own priority, and the handler's own line pended again, run after it.
void equal_priority(arch::Results& out) {
  reset_scenario();
  actions[kIrq0 + 0][0] = {Op::PendIrq, 1};
  actions[kIrq0 + 0][1] = {Op::Mark, 1};
  actions[kIrq0 + 1][0] = {Op::Mark, 2};
  pend_irq(0);
  mark(3);
  print_log(out, "equal priorities");
  reset_scenario();
  again = 2;
  actions[kIrq0 + 2][0] = {Op::Mark, 4};
  actions[kIrq0 + 2][1] = {Op::PendAgain, 2};
  pend_irq(2);
  mark(5);
  print_log(out, "a handler pending itself");
}

}  // namespace

int main() {
  arch::set_priorities(0x80U, 0xC0U, 0xF0U);
  install();
  return arch::run_rounds("nvic", [](arch::Results& out) {
    pending_order(out);
    svc_and_pendsv(out);
    prigroup(out);
    base_priority(out);
    equal_priority(out);
  });
}
