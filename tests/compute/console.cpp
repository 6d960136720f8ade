#include "console.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace {

// RM0090 register addresses and bits.
constexpr std::uintptr_t kRcc = 0x40023800U;
constexpr std::uintptr_t kRccAhb1enr = kRcc + 0x30U;
constexpr std::uintptr_t kRccApb2enr = kRcc + 0x44U;
constexpr std::uint32_t kGpioaEn = 1U << 0;
constexpr std::uint32_t kUsart1En = 1U << 4;

constexpr std::uintptr_t kGpioa = 0x40020000U;
constexpr std::uintptr_t kGpioaModer = kGpioa + 0x00U;
constexpr std::uintptr_t kGpioaAfrh = kGpioa + 0x24U;
constexpr unsigned kTxPin = 9U;
constexpr std::uint32_t kModeAlternate = 2U;
constexpr std::uint32_t kAfUsart1 = 7U;

constexpr std::uintptr_t kUsart1 = 0x40011000U;
constexpr std::uintptr_t kUsartSr = kUsart1 + 0x00U;
constexpr std::uintptr_t kUsartDr = kUsart1 + 0x04U;
constexpr std::uintptr_t kUsartBrr = kUsart1 + 0x08U;
constexpr std::uintptr_t kUsartCr1 = kUsart1 + 0x0CU;
constexpr std::uint32_t kSrTxe = 1U << 7;
constexpr std::uint32_t kSrTc = 1U << 6;
constexpr std::uint32_t kCr1Ue = 1U << 13;
constexpr std::uint32_t kCr1Te = 1U << 3;

// 16x oversampling: BRR = f_PCLK2 / baud in 12.4 fixed point, rounded.
constexpr std::uint32_t kPclk2 = 16000000U;
constexpr std::uint32_t kBaud = 115200U;
constexpr std::uint32_t kBrr = (kPclk2 + kBaud / 2U) / kBaud;

volatile std::uint32_t& reg(std::uintptr_t address) {
  return *reinterpret_cast<volatile std::uint32_t*>(address);
}

}  // namespace

void console_init() {
  reg(kRccAhb1enr) = reg(kRccAhb1enr) | kGpioaEn;
  reg(kRccApb2enr) = reg(kRccApb2enr) | kUsart1En;
  // A read back of the enable register gives the clock the two cycles the
  // bus needs before the peripheral answers.
  [[maybe_unused]] const std::uint32_t settled = reg(kRccApb2enr);

  const unsigned mode_shift = 2U * kTxPin, af_shift = 4U * (kTxPin - 8U);
  reg(kGpioaAfrh) = (reg(kGpioaAfrh) & ~(0xFU << af_shift)) | (kAfUsart1 << af_shift);
  reg(kGpioaModer) = (reg(kGpioaModer) & ~(3U << mode_shift)) | (kModeAlternate << mode_shift);

  reg(kUsartBrr) = kBrr;
  reg(kUsartCr1) = kCr1Ue | kCr1Te;
}

void console_print(const char* text) {
  for (; *text != '\0'; ++text) {
    while ((reg(kUsartSr) & kSrTxe) == 0U) {
    }
    reg(kUsartDr) = static_cast<std::uint8_t>(*text);
  }
  while ((reg(kUsartSr) & kSrTc) == 0U) {
  }
}

void console_printf(const char* format, ...) {
  char line[160];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  console_print(line);
}
