// PWM (RM0090 section 18.3.9): TIM3 channel 1 in PWM mode 1 on PA6
// (TIM3_CH1, AF2), 1 kHz from 1 MHz counts, 25 % duty for ten periods, then
// 75 %: the new CCR1 through its preload (OC1PE) takes at an update, so
// that no period is cut. PA6 is the carrier's V_A line: the waveform shows
// the duty. The image counts the updates by UIF and prints the periods.
// Built with PWM_CENTER: center-aligned (CMS = 01), ARR 500, so that the
// counter's 1 ms triangle has an update at each end, and CCR1 125, then
// 375: each pulse centred on the counter's trough, as wide as before.
#include <cstdint>

#include "console.h"
#include "mmio.h"

namespace {

constexpr std::uintptr_t kRcc = 0x40023800U, kGpioA = 0x40020000U, kTim3 = 0x40000400U;
constexpr std::uint32_t kAhb1enr = 0x30U, kApb1enr = 0x40U;
constexpr std::uint32_t MODER = 0x00, AFRL = 0x20;
constexpr std::uint32_t CR1 = 0x00, SR = 0x10, EGR = 0x14, CCMR1 = 0x18, CCER = 0x20, PSC = 0x28,
                        ARR = 0x2C, CCR1 = 0x34;
#ifdef PWM_CENTER
constexpr std::uint32_t kTop = 500, kNarrow = 125, kWide = 375, kCms = 1U << 5,
                        kUpdatesPerPeriod = 2;
#else
constexpr std::uint32_t kTop = 999, kNarrow = 250, kWide = 750, kCms = 0, kUpdatesPerPeriod = 1;
#endif

}  // namespace

int main() {
  console_init();
  reg(kRcc, kAhb1enr) |= 1U << 0;  // GPIOA
  reg(kRcc, kApb1enr) |= 1U << 1;  // TIM3
  reg(kTim3, PSC) = 15;
  reg(kTim3, ARR) = kTop;
  reg(kTim3, CCR1) = kNarrow;
  reg(kTim3, CR1) = kCms;
  reg(kTim3, CCMR1) = (6U << 4) | (1U << 3);  // OC1M PWM 1, OC1PE
  reg(kTim3, EGR) = 1;                        // PSC and CCR1 into force
  reg(kTim3, SR) = 0;
  reg(kTim3, CCER) = 1U << 0;                                            // CC1E
  reg(kGpioA, AFRL) = (reg(kGpioA, AFRL) & ~(0xFU << 24)) | (2U << 24);  // PA6: AF2
  reg(kGpioA, MODER) = (reg(kGpioA, MODER) & ~(3U << 12)) | (2U << 12);
  reg(kTim3, CR1) = kCms | 1U;
  std::uint32_t updates = 0;
  while (updates < 20U * kUpdatesPerPeriod) {
    if ((reg(kTim3, SR) & 1U) == 0) continue;
    reg(kTim3, SR) = ~1U;                                                // UIF
    if (++updates == 10U * kUpdatesPerPeriod) reg(kTim3, CCR1) = kWide;  // from the next update on
  }
  reg(kTim3, CR1) = 0;
  console_printf("%lu periods\n", static_cast<unsigned long>(updates / kUpdatesPerPeriod));
  return 0;
}
