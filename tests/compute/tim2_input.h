// TIM2 channel 1 on PA0 (TIM2_CH1, AF1), counting at 1 MHz, for the images
// that measure the pulses tim_capture.scenario drives there.
#pragma once

#include <cstdint>

#include "mmio.h"

namespace tim2_input {

constexpr std::uintptr_t kRcc = 0x40023800U, kGpioA = 0x40020000U, kTim2 = 0x40000000U;
constexpr std::uint32_t kAhb1enr = 0x30U, kApb1enr = 0x40U;
constexpr std::uint32_t MODER = 0x00, AFRL = 0x20;
constexpr std::uint32_t CR1 = 0x00, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18,
                        CCER = 0x20, PSC = 0x28, CCR1 = 0x34, CCR2 = 0x38;

// GPIOA's and TIM2's clocks (and those of `more_ahb1` on AHB1), PA0 in its
// alternate function AF1, TIM2 stopped at 1 MHz counts with its flags
// clear.
inline void set_up(std::uint32_t more_ahb1 = 0) {
  reg(kRcc, kAhb1enr) |= (1U << 0) | more_ahb1;                   // GPIOA
  reg(kRcc, kApb1enr) |= 1U << 0;                                 // TIM2
  reg(kGpioA, AFRL) = (reg(kGpioA, AFRL) & ~0xFU) | 1U;           // PA0: AF1
  reg(kGpioA, MODER) = (reg(kGpioA, MODER) & ~0x3U) | (2U << 0);  // alternate function
  reg(kTim2, PSC) = 15;                                           // 1 MHz counts
  reg(kTim2, EGR) = 1;
  reg(kTim2, SR) = 0;
}

}  // namespace tim2_input
