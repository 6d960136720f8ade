#include "units.h"

#include "memory_map.h"
#include "models/adc.h"
#include "models/dma.h"
#include "models/exti.h"
#include "models/flash_interface.h"
#include "models/gpio.h"
#include "models/iwdg.h"
#include "models/pwr.h"
#include "models/spi.h"
#include "models/syscfg.h"
#include "models/system_memory.h"
#include "models/timer.h"
#include "models/usart.h"
#include "models/wwdg.h"

namespace vboard {
namespace mm = memory_map;
namespace {

template <class Model>
std::unique_ptr<Peripheral> plain(const UnitSetup& s) {
  return std::make_unique<Model>(s.bus);
}
template <class Model>
std::unique_ptr<Peripheral> clocked(const UnitSetup& s) {
  return std::make_unique<Model>(s.bus, s.row.name, s.clock_ratio);
}
std::unique_ptr<Peripheral> pwr(const UnitSetup& s) {
  return std::make_unique<Pwr>(s.bus, s.pll_ready);
}
std::unique_ptr<Peripheral> iwdg(const UnitSetup& s) {
  return std::make_unique<Iwdg>(s.bus, s.time,
                                [reset = s.reset] { reset(ResetCause::IndependentWatchdog); });
}
std::unique_ptr<Peripheral> adc(const UnitSetup& s) {
  return std::make_unique<Adc>(s.bus, s.clock_ratio, [&time = s.time] { return time.hz(); });
}
template <unsigned controller>
std::unique_ptr<Peripheral> dma(const UnitSetup& s) {
  return std::make_unique<Dma>(s.bus, controller);
}
std::unique_ptr<Peripheral> wwdg(const UnitSetup& s) {
  return std::make_unique<Wwdg>(s.bus, s.clock_ratio,
                                [reset = s.reset] { reset(ResetCause::WindowWatchdog); });
}
template <Timer::Kind kind>
std::unique_ptr<Peripheral> timer(const UnitSetup& s) {
  return std::make_unique<Timer>(s.bus, s.row.name, kind, s.clock_ratio);
}
constexpr auto basic = timer<Timer::Kind::Basic>;
constexpr auto general16 = timer<Timer::Kind::General16>;
constexpr auto general32 = timer<Timer::Kind::General32>;
std::unique_ptr<Peripheral> gpio(const UnitSetup& s) {
  return std::make_unique<Gpio>(s.bus, s.row.name[4] - 'A');
}

}  // namespace

// GPIOx is gated by bit x of AHB1ENR.
const std::vector<UnitRow>& board_units() {
  using C = ClockBus;
  static const std::vector<UnitRow> units = {
      // clang-format off
      // name       base         size   irq         bus      enable bit (0: always on)  model
      {"RCC",       0x40023800U, 0x400, -1,         C::Ahb1, 0,                         plain<Rcc>},
      {"PWR",       0x40007000U, 0x400, -1,         C::Apb1, Rcc::APB1ENR_PWREN,        pwr},
      {"FLASH",     0x40023C00U, 0x400, -1,         C::Ahb1, 0,                         plain<FlashInterface>},
      {"SYSCFG",    0x40013800U, 0x400, -1,         C::Apb2, Rcc::APB2ENR_SYSCFGEN,     plain<Syscfg>},
      {"TIM2",      0x40000000U, 0x400, 28,         C::Apb1, Rcc::APB1ENR_TIM2EN,       general32},
      {"TIM3",      0x40000400U, 0x400, 29,         C::Apb1, Rcc::APB1ENR_TIM3EN,       general16},
      {"TIM4",      0x40000800U, 0x400, 30,         C::Apb1, Rcc::APB1ENR_TIM4EN,       general16},
      {"TIM5",      0x40000C00U, 0x400, 50,         C::Apb1, Rcc::APB1ENR_TIM5EN,       general32},
      {"TIM6",      0x40001000U, 0x400, 54,         C::Apb1, Rcc::APB1ENR_TIM6EN,       basic},
      {"TIM7",      0x40001400U, 0x400, 55,         C::Apb1, Rcc::APB1ENR_TIM7EN,       basic},
      {"EXTI",      0x40013C00U, 0x400, -1,         C::Apb2, 0,                         plain<Exti>,
                                                    Exti::kIrqLines.data(), Exti::kIrqLines.size()},
      {"IWDG",      0x40003000U, 0x400, -1,         C::Apb1, 0,                         iwdg},
      {"WWDG",      0x40002C00U, 0x400, 0,          C::Apb1, Rcc::APB1ENR_WWDGEN,       wwdg},
      {"SPI3",      mm::kSpi3,   0x400, kSpi3Irq,   C::Apb1, Rcc::APB1ENR_SPI3EN,       clocked<Spi>},
      {"USART1",    mm::kUsart1, 0x400, kUsart1Irq, C::Apb2, Rcc::APB2ENR_USART1EN,     clocked<Usart>},
      {"ADC",       0x40012000U, 0x400, kAdcIrq,    C::Apb2, Rcc::APB2ENR_ADC1EN,       adc},
      {"DMA1",      0x40026000U, 0x400, -1,         C::Ahb1, Rcc::AHB1ENR_DMA1EN,       dma<1>,
                                                    Dma::kDma1Lines.data(), Dma::kDma1Lines.size()},
      {"DMA2",      0x40026400U, 0x400, -1,         C::Ahb1, Rcc::AHB1ENR_DMA2EN,       dma<2>,
                                                    Dma::kDma2Lines.data(), Dma::kDma2Lines.size()},
      {"GPIOA",     0x40020000U, 0x400, -1,         C::Ahb1, 1U << 0,                   gpio},
      {"GPIOB",     0x40020400U, 0x400, -1,         C::Ahb1, 1U << 1,                   gpio},
      {"GPIOC",     0x40020800U, 0x400, -1,         C::Ahb1, 1U << 2,                   gpio},
      {"GPIOD",     0x40020C00U, 0x400, -1,         C::Ahb1, 1U << 3,                   gpio},
      {"GPIOE",     0x40021000U, 0x400, -1,         C::Ahb1, 1U << 4,                   gpio},
      {"GPIOF",     0x40021400U, 0x400, -1,         C::Ahb1, 1U << 5,                   gpio},
      {"GPIOG",     0x40021800U, 0x400, -1,         C::Ahb1, 1U << 6,                   gpio},
      {"GPIOH",     0x40021C00U, 0x400, -1,         C::Ahb1, 1U << 7,                   gpio},
      {"GPIOI",     0x40022000U, 0x400, -1,         C::Ahb1, 1U << 8,                   gpio},
      {"SIGNATURE", 0x1FFF7A10U, 0x14,  -1,         C::Ahb1, 0,                         plain<DeviceSignature>},
      {"DBGMCU",    0xE0042000U, 0x10,  -1,         C::Ppb,  0,                         plain<Dbgmcu>},
      // clang-format on
  };
  return units;
}

}  // namespace vboard
