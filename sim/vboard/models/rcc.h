// RCC, reset and clock control (RM0090 section 6), at 0x40023800.
// The board runs from the HSI: ready flags follow their enable bits at once,
// the clock switch status follows the switch as soon as the source is ready.
// The model also answers which peripheral clocks are on and the bus clock
// ratios the timed models need.
#pragma once

#include "models/peripheral.h"

namespace vboard {

class Rcc final : public Peripheral {
 public:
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
  // Enable bits of the units on this board.
  static constexpr std::uint32_t AHB1ENR_GPIOAEN = 1U << 0;  // GPIOA..GPIOI: bits 0..8
  static constexpr std::uint32_t APB1ENR_SPI3EN = 1U << 15, APB1ENR_PWREN = 1U << 28;
  static constexpr std::uint32_t APB2ENR_USART1EN = 1U << 4, APB2ENR_SYSCFGEN = 1U << 14;

  explicit Rcc(BusContext& bus) : Peripheral(bus) { reset(); }

  std::string_view name() const override { return "RCC"; }
  // Registers and internal state (saved.h).
  template <class Self>
  static auto tied(Self& s) {
    return std::tie(s.cr_, s.pllcfgr_, s.cfgr_, s.cir_, s.ahb1rstr_, s.ahb2rstr_, s.ahb3rstr_,
                    s.apb1rstr_, s.apb2rstr_, s.ahb1enr_, s.ahb2enr_, s.ahb3enr_, s.apb1enr_,
                    s.apb2enr_, s.ahb1lpenr_, s.ahb2lpenr_, s.ahb3lpenr_, s.apb1lpenr_,
                    s.apb2lpenr_, s.bdcr_, s.csr_, s.sscgr_, s.plli2scfgr_, s.pllsaicfgr_,
                    s.dckcfgr_);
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

  bool gpio_enabled(int port) const { return (ahb1enr_ >> port) & 1U; }
  bool ahb1_enabled(std::uint32_t bit) const { return (ahb1enr_ & bit) != 0; }
  bool apb1_enabled(std::uint32_t bit) const { return (apb1enr_ & bit) != 0; }
  bool apb2_enabled(std::uint32_t bit) const { return (apb2enr_ & bit) != 0; }
  bool pll_ready() const { return (cr_ & PLLRDY) != 0; }
  // Core (HCLK) cycles per APB1 / APB2 clock cycle, from HPRE is not needed:
  // the timed models count in HCLK cycles, so only the APB prescalers matter.
  std::uint32_t apb1_ratio() const { return apb_ratio((cfgr_ >> 10) & 7U); }
  std::uint32_t apb2_ratio() const { return apb_ratio((cfgr_ >> 13) & 7U); }
  std::uint32_t sysclk_source() const { return (cfgr_ >> 2) & 3U; }  // SWS

 private:
  static std::uint32_t apb_ratio(std::uint32_t ppre) { return ppre < 4 ? 1U : 2U << (ppre - 4); }
  const std::uint32_t* reg(std::uint32_t offset) const;
  std::uint32_t* reg(std::uint32_t offset) {
    return const_cast<std::uint32_t*>(static_cast<const Rcc*>(this)->reg(offset));
  }
  void settle();

  std::uint32_t cr_ = 0, pllcfgr_ = 0, cfgr_ = 0, cir_ = 0;
  std::uint32_t ahb1rstr_ = 0, ahb2rstr_ = 0, ahb3rstr_ = 0, apb1rstr_ = 0, apb2rstr_ = 0;
  std::uint32_t ahb1enr_ = 0, ahb2enr_ = 0, ahb3enr_ = 0, apb1enr_ = 0, apb2enr_ = 0;
  std::uint32_t ahb1lpenr_ = 0, ahb2lpenr_ = 0, ahb3lpenr_ = 0, apb1lpenr_ = 0, apb2lpenr_ = 0;
  std::uint32_t bdcr_ = 0, csr_ = 0, sscgr_ = 0, plli2scfgr_ = 0, pllsaicfgr_ = 0, dckcfgr_ = 0;
};

}  // namespace vboard
