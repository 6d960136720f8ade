// RCC, reset and clock control (RM0090 section 6), at 0x40023800.
// Oscillators are ready the moment they are switched on, except an HSE the
// board does not have, which never is, and a PLL whose set-up is outside its
// ranges or whose source is not ready, which never locks. The clock switch
// status follows the switch once the source is ready; the source in use
// cannot be switched off. CSR keeps the causes of resets until RMVF clears
// them. The model also answers which peripheral clocks are on and the bus
// clock ratios the timed models need; the frequencies are the clock tree's
// (clock_tree.h).
#pragma once

#include <string>

#include "models/clock_tree.h"
#include "models/registers.h"

namespace vboard {

// The buses whose clocks RCC gates and divides; the core's private bus
// runs on HCLK and has no gate.
enum class ClockBus : std::uint8_t { Ahb1, Ahb2, Ahb3, Apb1, Apb2, Ppb };

struct RccState {
  std::uint32_t cr, pllcfgr, cfgr, cir;
  std::uint32_t ahb1rstr, ahb2rstr, ahb3rstr, apb1rstr, apb2rstr;
  std::uint32_t ahb1enr, ahb2enr, ahb3enr, apb1enr, apb2enr;
  std::uint32_t ahb1lpenr, ahb2lpenr, ahb3lpenr, apb1lpenr, apb2lpenr;
  std::uint32_t bdcr, csr, sscgr, plli2scfgr, pllsaicfgr, dckcfgr;
  // The HSE fitted on the board (0: none): the outside world's, a reset keeps it.
  std::uint32_t hse_hz = clock_tree::kDefaultHseHz;
};

class Rcc final : public RegisterFile<Rcc, RccState> {
 public:
  using State = RccState;
  enum Offset : std::uint32_t {
    CR = 0x00,
    PLLCFGR = 0x04,
    CFGR = 0x08,
    CIR = 0x0C,
    AHB1RSTR = 0x10,
    AHB2RSTR = 0x14,
    AHB3RSTR = 0x18,
    APB1RSTR = 0x20,
    APB2RSTR = 0x24,
    AHB1ENR = 0x30,
    AHB2ENR = 0x34,
    AHB3ENR = 0x38,
    APB1ENR = 0x40,
    APB2ENR = 0x44,
    AHB1LPENR = 0x50,
    AHB2LPENR = 0x54,
    AHB3LPENR = 0x58,
    APB1LPENR = 0x60,
    APB2LPENR = 0x64,
    BDCR = 0x70,
    CSR = 0x74,
    SSCGR = 0x80,
    PLLI2SCFGR = 0x84,
    PLLSAICFGR = 0x88,
    DCKCFGR = 0x8C,
  };
  // CR bits
  static constexpr std::uint32_t HSION = 1U << 0, HSIRDY = 1U << 1, HSEON = 1U << 16,
                                 HSERDY = 1U << 17, PLLON = 1U << 24, PLLRDY = 1U << 25,
                                 PLLI2SON = 1U << 26, PLLI2SRDY = 1U << 27, PLLSAION = 1U << 28,
                                 PLLSAIRDY = 1U << 29;
  // CSR: the LSI and the reset flags (a power-on reset sets PORRSTF, PINRSTF
  // and BORRSTF; a system reset keeps them and adds its own).
  static constexpr std::uint32_t CSR_LSION = 1U << 0, CSR_LSIRDY = 1U << 1, CSR_RMVF = 1U << 24,
                                 CSR_BORRSTF = 1U << 25, CSR_PINRSTF = 1U << 26,
                                 CSR_PORRSTF = 1U << 27, CSR_SFTRSTF = 1U << 28,
                                 CSR_IWDGRSTF = 1U << 29, CSR_WWDGRSTF = 1U << 30,
                                 CSR_LPWRRSTF = 1U << 31;
  static constexpr std::uint32_t kResetFlags = 0xFE000000U;
  // Enable bits of the units on this board.
  static constexpr std::uint32_t AHB1ENR_GPIOAEN = 1U << 0;  // GPIOA..GPIOI: bits 0..8
  static constexpr std::uint32_t AHB1ENR_DMA1EN = 1U << 21, AHB1ENR_DMA2EN = 1U << 22;
  static constexpr std::uint32_t APB1ENR_TIM2EN = 1U << 0, APB1ENR_TIM3EN = 1U << 1,
                                 APB1ENR_TIM4EN = 1U << 2, APB1ENR_TIM5EN = 1U << 3,
                                 APB1ENR_TIM6EN = 1U << 4, APB1ENR_TIM7EN = 1U << 5;
  static constexpr std::uint32_t APB1ENR_WWDGEN = 1U << 11;
  static constexpr std::uint32_t APB1ENR_SPI3EN = 1U << 15, APB1ENR_PWREN = 1U << 28;
  static constexpr std::uint32_t APB2ENR_USART1EN = 1U << 4, APB2ENR_ADC1EN = 1U << 8,
                                 APB2ENR_SYSCFGEN = 1U << 14;

  explicit Rcc(BusContext& bus);

  std::string_view name() const override { return "RCC"; }
  // The HSE is the board's: a reset keeps it.
  void reset() override;
  // After a system reset: the reset flags (kResetFlags) as they were before
  // it, with its cause's added; a power-on reset is the only one that puts
  // them back to their reset value.
  void set_reset_flags(std::uint32_t flags) {
    s_.csr = (s_.csr & ~kResetFlags) | (flags & kResetFlags);
  }

  bool gpio_enabled(int port) const { return (s_.ahb1enr >> port) & 1U; }
  bool ahb1_enabled(std::uint32_t bit) const { return (s_.ahb1enr & bit) != 0; }
  bool apb1_enabled(std::uint32_t bit) const { return (s_.apb1enr & bit) != 0; }
  bool apb2_enabled(std::uint32_t bit) const { return (s_.apb2enr & bit) != 0; }
  // A unit's clock on `bus`, gated by `enable_bit` of that bus's ENR.
  bool clock_enabled(ClockBus bus, std::uint32_t enable_bit) const;
  // Where the enable bits of `bus` are kept (nullptr: the bus is not gated),
  // for a look at every block boundary without a call.
  const std::uint32_t* enable_register(ClockBus bus) const;
  // Core cycles per cycle of the bus's clock.
  std::uint32_t clock_ratio(ClockBus bus) const;
  bool pll_ready() const { return (s_.cr & PLLRDY) != 0; }
  // Core (HCLK) cycles per APB1 / APB2 clock cycle, from HPRE is not needed:
  // the timed models count in HCLK cycles, so only the APB prescalers matter.
  std::uint32_t apb1_ratio() const { return apb_ratio((s_.cfgr >> 10) & 7U); }
  std::uint32_t apb2_ratio() const { return apb_ratio((s_.cfgr >> 13) & 7U); }
  std::uint32_t sysclk_source() const { return (s_.cfgr >> 2) & 3U; }  // SWS
  // The HSE on the board: its frequency, 0 if none is fitted.
  void set_hse(std::uint32_t hz) {
    s_.hse_hz = hz;
    settle_all();
  }
  std::uint32_t hse() const { return s_.hse_hz; }
  // What is wrong with the PLL's set-up while it is switched on, or "".
  std::string pll_error() const;

 private:
  static const std::array<Row, 25> kRows;
  static constexpr Row clock(std::uint32_t offset, const char* name, std::uint32_t reset,
                             Row::Field field);
  static std::uint32_t apb_ratio(std::uint32_t ppre) { return ppre < 4 ? 1U : 2U << (ppre - 4); }
  void settle(const RegisterWrite&) { settle_all(); }
  void settle_all();
  void csr_written(const RegisterWrite& w);
};

}  // namespace vboard
