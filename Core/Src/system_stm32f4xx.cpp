// Device system routines: FPU access at reset, the core clock variable.
#include "stm32f4xx_hal.h"

extern "C" {

// Runs first after reset, before .data and .bss exist: registers only.
// Grants full access to CP10/CP11 so that floating-point instructions can
// execute; the clock stays at its reset state (HSI, 16 MHz, no prescaler)
// and the vector table at the start of flash.
void SystemInit(void) {
  SCB->CPACR = SCB->CPACR | SCB_CPACR_CP10_CP11_FULL;
  // The new access rights apply to instructions after the barrier.
#if defined(__arm__)
  __asm volatile("dsb\n isb" ::: "memory");
#endif
}

// SystemCoreClock = SYSCLK / AHB prescaler, read back from RCC.
void SystemCoreClockUpdate(void) {
  const std::uint32_t hpre = (RCC->CFGR & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos;
  // HPRE 0xxx: /1; 1000 .. 1111: /2, /4, /8, /16, /64, /128, /256, /512.
  constexpr std::uint8_t kShift[8] = {1U, 2U, 3U, 4U, 6U, 7U, 8U, 9U};
  const std::uint32_t shift = hpre < 8U ? 0U : kShift[hpre - 8U];
  SystemCoreClock = HAL_RCC_GetSysClockFreq() >> shift;
}

}  // extern "C"
