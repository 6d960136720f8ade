// Clock control (RM0090 section 6), for a board that runs from the HSI.
//
// This layer configures what the board uses and refuses the rest: the HSI
// trim, SYSCLK from the HSI, the AHB/APB prescalers and the flash wait
// states. Starting the HSE, LSE, LSI or the PLL is refused with HAL_ERROR,
// so SYSCLK can only ever be the HSI (its reset state) here.
#include "stm32f4xx_hal.h"

namespace {

constexpr std::uint32_t kClockSwitchTimeoutMs = 5000U;

// Wait states go up before the clock rises and down after it falls; the new
// value must read back before the flash runs at the new rate.
[[gnu::noinline]] bool set_flash_latency(std::uint32_t latency) {
  platform::write_field(FLASH->ACR, FLASH_ACR_LATENCY, latency);
  return (FLASH->ACR & FLASH_ACR_LATENCY) == latency;
}

// PPRE 0xx: HCLK / 1; 100 .. 111: / 2, 4, 8, 16.
std::uint32_t pclk(std::uint32_t ppre) {
  return SystemCoreClock >> (ppre < 4U ? 0U : ppre - 3U);
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
  if (RCC_OscInitStruct == nullptr ||
      (RCC_OscInitStruct->OscillatorType & ~RCC_OSCILLATORTYPE_HSI) != 0U ||
      RCC_OscInitStruct->PLL.PLLState != RCC_PLL_NONE) {
    return HAL_ERROR;
  }
  if ((RCC_OscInitStruct->OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0U) {
    // The HSI drives SYSCLK and cannot be stopped; it is running, so only
    // its trim changes.
    if (RCC_OscInitStruct->HSIState == RCC_HSI_OFF) {
      return HAL_ERROR;
    }
    platform::write_field(RCC->CR, RCC_CR_HSITRIM,
                          RCC_OscInitStruct->HSICalibrationValue << RCC_CR_HSITRIM_Pos);
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct,
                                      std::uint32_t FLatency) {
  if (RCC_ClkInitStruct == nullptr) {
    return HAL_ERROR;
  }
  const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;
  const bool sysclk = (clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U;
  if (sysclk && clk.SYSCLKSource != RCC_SYSCLKSOURCE_HSI) {
    return HAL_ERROR;
  }
  // The source is the HSI before and after, so the prescalers and the switch
  // go in one CFGR write, between raising and lowering the wait states.
  std::uint32_t mask = sysclk ? RCC_CFGR_SW : 0U;
  std::uint32_t value = RCC_SYSCLKSOURCE_HSI;
  if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0U) {
    mask |= RCC_CFGR_HPRE;
    value |= clk.AHBCLKDivider;
  }
  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
    mask |= RCC_CFGR_PPRE1;
    value |= clk.APB1CLKDivider;
  }
  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
    mask |= RCC_CFGR_PPRE2;
    value |= clk.APB2CLKDivider << 3U;  // PPRE2 sits 3 bits above PPRE1
  }

  const bool raise = FLatency > (FLASH->ACR & FLASH_ACR_LATENCY);
  if (raise && !set_flash_latency(FLatency)) {
    return HAL_ERROR;
  }
  platform::write_field(RCC->CFGR, mask, value);
  if (sysclk) {
    const std::uint32_t start = HAL_GetTick();
    while ((RCC->CFGR & RCC_CFGR_SWS) != (RCC_SYSCLKSOURCE_HSI << RCC_CFGR_SWS_Pos)) {
      if (HAL_GetTick() - start > kClockSwitchTimeoutMs) {
        return HAL_TIMEOUT;
      }
    }
  }
  if (!raise && !set_flash_latency(FLatency)) {
    return HAL_ERROR;
  }
  SystemCoreClockUpdate();
  return HAL_InitTick(uwTickPrio);
}

// SWS: 00 HSI, 01 HSE, 10 PLL. Neither of the latter two can be started by
// this layer; a PLL set up elsewhere reads as 0 (unknown).
std::uint32_t HAL_RCC_GetSysClockFreq(void) {
  switch ((RCC->CFGR & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos) {
    case RCC_SYSCLKSOURCE_HSI:
      return HSI_VALUE;
    case RCC_SYSCLKSOURCE_HSE:
      return HSE_VALUE;
    default:
      return 0U;
  }
}

std::uint32_t HAL_RCC_GetHCLKFreq(void) {
  return SystemCoreClock;
}

std::uint32_t HAL_RCC_GetPCLK1Freq(void) {
  return pclk((RCC->CFGR & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos);
}

std::uint32_t HAL_RCC_GetPCLK2Freq(void) {
  return pclk((RCC->CFGR & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos);
}

}  // extern "C"
