// Start-up shared by the compute images: vector table, reset, the end.
//
// Reset_Handler grants CP10/CP11 (the images use the FPU, and a core with
// CPACR denied raises NOCP on the first floating-point instruction), copies
// .data, zeroes .bss, sets picolibc's thread pointer and calls main. What
// follows a returned main depends on the emulator the image is built for:
// - the virtual board detects a returned main and stops in main_returned,
//   an endless loop;
// - the semihosting build (COMPUTE_SEMIHOSTING) reports the end to the host
//   instead: SYS_EXIT with ADP_Stopped_ApplicationExit, which the emulator
//   turns into exit status 0. A fault there ends with another reason code,
//   so a broken run exits non-zero at once instead of hanging.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {

extern std::uint32_t __stack_top[];
extern std::uint32_t __data_start[];
extern std::uint32_t __data_end[];
extern const std::uint32_t __data_load[];
extern std::uint32_t __bss_start[];
extern std::uint32_t __bss_end[];
extern std::uint8_t __tls_base[];

void _set_tls(void* tls);
int main();

[[noreturn]] void Reset_Handler();
void Default_Handler();  // does not return either; the handlers alias it
[[noreturn]] void main_returned();
void init_memory();

void NMI_Handler() __attribute__((weak, alias("Default_Handler")));
void HardFault_Handler() __attribute__((weak, alias("Default_Handler")));
void MemManage_Handler() __attribute__((weak, alias("Default_Handler")));
void BusFault_Handler() __attribute__((weak, alias("Default_Handler")));
void UsageFault_Handler() __attribute__((weak, alias("Default_Handler")));
void SVC_Handler() __attribute__((weak, alias("Default_Handler")));
void DebugMon_Handler() __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler() __attribute__((weak, alias("Default_Handler")));
void SysTick_Handler() __attribute__((weak, alias("Default_Handler")));
void USART1_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void ADC_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void EXTI0_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void EXTI9_5_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void EXTI15_10_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void TIM2_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void WWDG_IRQHandler() __attribute__((weak, alias("Default_Handler")));
void DMA2_Stream0_IRQHandler() __attribute__((weak, alias("Default_Handler")));

}  // extern "C"

namespace {

using Handler = void (*)();
constexpr std::size_t kDeviceVectors = 91U;  // WWDG (0) .. DMA2D (90) on the F429
constexpr std::size_t kExti0Irq = 6U, kAdcIrq = 18U, kExti9_5Irq = 23U, kTim2Irq = 28U,
                      kUsart1Irq = 37U, kExti15_10Irq = 40U, kDma2Stream0Irq = 56U;

struct VectorTable {
  const void* initial_sp;
  std::array<Handler, 15> core;
  std::array<Handler, kDeviceVectors> device;
};

constexpr std::array<Handler, kDeviceVectors> device_vectors() {
  std::array<Handler, kDeviceVectors> table{};
  for (auto& entry : table) entry = Default_Handler;
  table[kExti0Irq] = EXTI0_IRQHandler;
  table[kAdcIrq] = ADC_IRQHandler;
  table[kExti9_5Irq] = EXTI9_5_IRQHandler;
  table[kExti15_10Irq] = EXTI15_10_IRQHandler;
  table[kTim2Irq] = TIM2_IRQHandler;
  table[0] = WWDG_IRQHandler;
  table[kUsart1Irq] = USART1_IRQHandler;
  table[kDma2Stream0Irq] = DMA2_Stream0_IRQHandler;
  return table;
}

[[gnu::section(".isr_vector"), gnu::used]] const VectorTable vector_table = {
    __stack_top,
    {Reset_Handler, NMI_Handler, HardFault_Handler, MemManage_Handler, BusFault_Handler,
     UsageFault_Handler, nullptr, nullptr, nullptr, nullptr, SVC_Handler, DebugMon_Handler, nullptr,
     PendSV_Handler, SysTick_Handler},
    device_vectors(),
};

#ifdef COMPUTE_SEMIHOSTING
// ARM semihosting: BKPT 0xAB in Thumb state, operation in r0, argument in
// r1. For SYS_EXIT on a 32-bit target the argument is the reason itself.
constexpr std::uint32_t kSysExit = 0x18U;
constexpr std::uint32_t kApplicationExit = 0x20026U;
constexpr std::uint32_t kRunTimeErrorUnknown = 0x20023U;

[[noreturn]] void semihosting_exit(std::uint32_t reason) {
  register std::uint32_t r0 __asm("r0") = kSysExit;
  register std::uint32_t r1 __asm("r1") = reason;
  __asm volatile("bkpt 0xAB" : : "r"(r0), "r"(r1) : "memory");
  for (;;) {
  }
}
#endif

}  // namespace

extern "C" {

[[gnu::used]] void init_memory() {
  const auto bytes = [](const void* begin, const void* end) {
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) -
                                    static_cast<const std::uint8_t*>(begin));
  };
  std::memcpy(__data_start, __data_load, bytes(__data_start, __data_end));
  std::memset(__bss_start, 0, bytes(__bss_start, __bss_end));
  _set_tls(__tls_base);
}

// CPACR (0xE000ED88) bits 20..23: full access to CP10 and CP11. The DSB and
// ISB make the grant take effect before any floating-point instruction.
[[gnu::naked]] void Reset_Handler() {
  __asm volatile(
      "movw r0, #0xED88\n"
      "movt r0, #0xE000\n"
      "ldr r1, [r0]\n"
      "orr r1, r1, #(0xF << 20)\n"
      "str r1, [r0]\n"
      "dsb\n"
      "isb\n"
      "bl init_memory\n"
      "bl main\n"
      "b main_returned\n");
}

void Default_Handler() {
#ifdef COMPUTE_SEMIHOSTING
  semihosting_exit(kRunTimeErrorUnknown);
#else
  for (;;) {
  }
#endif
}

void main_returned() {
#ifdef COMPUTE_SEMIHOSTING
  semihosting_exit(kApplicationExit);
#else
  for (;;) {
  }
#endif
}

}  // extern "C"
