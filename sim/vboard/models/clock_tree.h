// The STM32F42x's clock tree (RM0090 section 6.2) as figures worked out
// from RCC's registers: the main PLL, the system clock switch, the AHB and
// APB prescalers and the timer clocks; and the limits the chip sets on them
// (the PLL's ranges, the most HCLK a voltage scale and the flash's wait
// states allow).
#pragma once

#include <cstdint>
#include <string>

namespace vboard {
namespace clock_tree {

inline constexpr std::uint32_t kHsiHz = 16'000'000;
inline constexpr std::uint32_t kLsiHz = 32'000;
inline constexpr std::uint32_t kDefaultHseHz = 8'000'000;
// An external clock on OSC_IN (bypass) may run from 1 to 50 MHz; a crystal 4 to 26.
inline constexpr std::uint32_t kHseMinHz = 1'000'000, kHseMaxHz = 50'000'000;

// What the clocks depend on: RCC's CR, PLLCFGR and CFGR, the HSE's
// frequency (0: no HSE on the board), PWR_CR and FLASH_ACR.
struct Inputs {
  std::uint32_t cr = 0x83, pllcfgr = 0x24003010, cfgr = 0;
  std::uint32_t hse_hz = kDefaultHseHz;
  std::uint32_t pwr_cr = 0xC000, flash_acr = 0;
  bool pll_on = false;  // the PLL runs (PLLRDY): VOS is in effect only then
};

struct Pll {
  std::uint32_t m, n, p, q;
  bool from_hse;
};
Pll pll_fields(std::uint32_t pllcfgr);
// What is wrong with the PLL's set-up from a source of `source_hz`, or "".
std::string pll_error(std::uint32_t pllcfgr, std::uint32_t source_hz);
// The PLL's P output (the system clock's) from `source_hz`.
std::uint32_t pll_p_hz(std::uint32_t pllcfgr, std::uint32_t source_hz);

struct Clocks {
  std::uint32_t sysclk = kHsiHz, hclk = kHsiHz, pclk1 = kHsiHz, pclk2 = kHsiHz;
  // Timers on APB1 and APB2: the bus clock, twice it when the APB
  // prescaler divides.
  std::uint32_t tim_apb1 = kHsiHz, tim_apb2 = kHsiHz;
};
// From the switch status (SWS): the clock the core runs on now.
Clocks clocks(const Inputs& in);

// HCLK cycles per AHB prescaler step (HPRE), per APB clock (PPRE).
std::uint32_t ahb_divider(std::uint32_t cfgr);
std::uint32_t apb_divider(std::uint32_t ppre);

// Voltage scale in effect (1 to 3) and the over-drive, from PWR_CR.
int voltage_scale(const Inputs& in);
bool over_drive(const Inputs& in);
// The most HCLK the scale allows, with or without over-drive.
std::uint32_t max_hclk(int scale, bool over_drive);
// Flash wait states HCLK needs at 2.7-3.6 V (30 MHz a wait state).
std::uint32_t wait_states_needed(std::uint32_t hclk);

// What is wrong with the clocks as the chip would run them, or "": HCLK
// above the voltage scale's limit, or faster than FLASH_ACR.LATENCY allows.
std::string limit_error(const Inputs& in, const Clocks& c);

}  // namespace clock_tree
}  // namespace vboard
