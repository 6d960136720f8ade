// Time while a debugger holds the core: TIM2 and TIM3 count at 10 kHz
// (the 16 MHz timer clock through PSC 1599) and the IWDG runs out 50 ms
// after its last reload (LSI 32 kHz, /16, reload 99). DBGMCU_APB1_FZ stops
// TIM3 and the IWDG while the core is halted (DBG_TIM3_STOP,
// DBG_IWDG_STOP); TIM2 runs on. Every millisecond of TIM2 the main loop
// reloads the IWDG in watchdog_fed(), a place for a breakpoint. A boot
// after the IWDG reset the chip says so and ends.
#include <cstdint>

#include "console.h"
#include "mmio.h"

namespace {

constexpr std::uintptr_t kRcc = 0x40023800U, kTim2 = 0x40000000U, kTim3 = 0x40000400U,
                         kIwdg = 0x40003000U, kDbgmcu = 0xE0042000U;
constexpr std::uint32_t kRccCsr = 0x74U, kRccApb1enr = 0x40U;
constexpr std::uint32_t kCsrRmvf = 1U << 24, kCsrIwdgrstf = 1U << 29;
constexpr std::uint32_t kTimCr1 = 0x00U, kTimEgr = 0x14U, kTimCnt = 0x24U, kTimPsc = 0x28U;
constexpr std::uint32_t kIwdgKr = 0x00U, kIwdgPr = 0x04U, kIwdgRlr = 0x08U, kIwdgSr = 0x0CU;
constexpr std::uint32_t kDbgmcuApb1Fz = 0x08U;
constexpr std::uint32_t kDbgTim3Stop = 1U << 1, kDbgIwdgStop = 1U << 12;

void start_timer(std::uintptr_t tim) {
  reg(tim, kTimPsc) = 1599U;
  reg(tim, kTimEgr) = 1U;  // UG: PSC into its shadow
  reg(tim, kTimCr1) = 1U;  // CEN
}

}  // namespace

extern "C" {
void watchdog_fed();
}

extern "C" [[gnu::noinline]] void watchdog_fed() {
  reg(kIwdg, kIwdgKr) = 0xAAAAU;
}

int main() {
  console_init();
  const std::uint32_t csr = reg(kRcc, kRccCsr);
  reg(kRcc, kRccCsr) = kCsrRmvf;
  if ((csr & kCsrIwdgrstf) != 0) {
    console_print("the watchdog reset the chip\n");
    return 0;
  }
  reg(kDbgmcu, kDbgmcuApb1Fz) = kDbgTim3Stop | kDbgIwdgStop;
  reg(kRcc, kRccApb1enr) = reg(kRcc, kRccApb1enr) | 3U;  // TIM2EN, TIM3EN
  start_timer(kTim2);
  start_timer(kTim3);
  reg(kIwdg, kIwdgKr) = 0x5555U;
  reg(kIwdg, kIwdgPr) = 2U;
  reg(kIwdg, kIwdgRlr) = 99U;
  while (reg(kIwdg, kIwdgSr) != 0U) {
  }
  reg(kIwdg, kIwdgKr) = 0xCCCCU;
  console_print("timers and watchdog started\n");
  for (;;) {
    const std::uint32_t from = reg(kTim2, kTimCnt);
    while (reg(kTim2, kTimCnt) - from < 10U) {
    }
    watchdog_fed();
  }
}
