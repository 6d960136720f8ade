// Platform core: HAL_Init, the millisecond tick and the NVIC, on the
// Cortex-M4 system control space (4 priority bits implemented on the F429).
#include "stm32f4xx_hal.h"

extern "C" {
// Reset state of the clock tree: HSI at 16 MHz, no prescaler.
std::uint32_t SystemCoreClock = HSI_VALUE;
volatile std::uint32_t uwTick;
std::uint32_t uwTickPrio = 1U << kNvicPriorityBits;  // invalid until the tick is armed
std::uint32_t uwTickFreq = HAL_TICK_FREQ_1KHZ;
}

namespace {

constexpr std::uint32_t kPriorityShift = 8U - kNvicPriorityBits;  // priority lives in the top bits
constexpr std::uint32_t kPriorityLevels = 1U << kNvicPriorityBits;
constexpr std::uint32_t kAircrKeyMask = 0xFFFFU << 16;  // reads back as VECTKEYSTAT

constexpr std::uint32_t irq_bit(IRQn_Type irq) {
  return 1U << (static_cast<std::uint32_t>(irq) & 0x1FU);
}
constexpr std::uint32_t irq_word(IRQn_Type irq) {
  return static_cast<std::uint32_t>(irq) >> 5;
}

// Priority value for the current PRIGROUP split, as the NVIC compares it:
// PRIGROUP 3 leaves all 4 bits to pre-emption, each step up moves one bit
// to the sub-priority (7: 4 sub-priority bits).
std::uint32_t encode_priority(std::uint32_t preempt, std::uint32_t sub) {
  const std::uint32_t group = (SCB->AIRCR & SCB_AIRCR_PRIGROUP) >> SCB_AIRCR_PRIGROUP_Pos;
  const std::uint32_t sub_bits = group > 3U ? group - 3U : 0U;
  return ((preempt << sub_bits) | (sub & ((1U << sub_bits) - 1U))) & (kPriorityLevels - 1U);
}

// Completes the register write before the next instruction (no-op in the
// host build, whose registers are plain memory).
inline void barrier() {
#if defined(__arm__)
  __asm volatile("dsb\n isb" ::: "memory");
#endif
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_Init(void) {
  std::uint32_t acr = 0U;
  if (INSTRUCTION_CACHE_ENABLE != 0U) {
    acr |= FLASH_ACR_ICEN;
  }
  if (DATA_CACHE_ENABLE != 0U) {
    acr |= FLASH_ACR_DCEN;
  }
  if (PREFETCH_ENABLE != 0U) {
    acr |= FLASH_ACR_PRFTEN;
  }
  FLASH->ACR = FLASH->ACR | acr;
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  // A tick that cannot be armed leaves HAL_Init's work done all the same.
  const HAL_StatusTypeDef status = HAL_InitTick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return status;
}

[[gnu::weak]] void HAL_MspInit(void) {}

HAL_StatusTypeDef HAL_InitTick(std::uint32_t TickPriority) {
  if (uwTickFreq == 0U || TickPriority >= kPriorityLevels) {
    return HAL_ERROR;
  }
  HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0U);
  if (HAL_SYSTICK_Config(SystemCoreClock / (1000U / uwTickFreq)) != 0U) {
    return HAL_ERROR;
  }
  uwTickPrio = TickPriority;
  return HAL_OK;
}

void HAL_IncTick(void) {
  uwTick = uwTick + uwTickFreq;
}

std::uint32_t HAL_GetTick(void) {
  return uwTick;
}

// Counts HCLK cycles (CLKSOURCE = processor clock) and interrupts on every
// wrap to 0; the reload register holds ticks - 1.
std::uint32_t HAL_SYSTICK_Config(std::uint32_t TicksNumb) {
  if (TicksNumb == 0U || TicksNumb - 1U > SysTick_LOAD_RELOAD_Max) {
    return 1U;
  }
  SysTick->LOAD = TicksNumb - 1U;
  SysTick->VAL = 0U;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
  return 0U;
}

void HAL_NVIC_SetPriorityGrouping(std::uint32_t PriorityGroup) {
  const std::uint32_t kept = SCB->AIRCR & ~(kAircrKeyMask | SCB_AIRCR_PRIGROUP);
  SCB->AIRCR =
      SCB_AIRCR_VECTKEY | kept | ((PriorityGroup << SCB_AIRCR_PRIGROUP_Pos) & SCB_AIRCR_PRIGROUP);
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, std::uint32_t PreemptPriority,
                          std::uint32_t SubPriority) {
  const auto value =
      static_cast<std::uint8_t>(encode_priority(PreemptPriority, SubPriority) << kPriorityShift);
  if (IRQn < MemoryManagement_IRQn) {
    return;  // NMI and HardFault have fixed priorities
  }
  if (IRQn < 0) {
    // System handlers 4..15 have one byte each in SHPR1..3.
    SCB->SHP[(static_cast<std::uint32_t>(IRQn) & 0xFU) - 4U] = value;
  } else {
    NVIC->IP[static_cast<std::uint32_t>(IRQn)] = value;
  }
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  if (IRQn >= 0) {
    NVIC->ISER[irq_word(IRQn)] = irq_bit(IRQn);
  }
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  if (IRQn >= 0) {
    NVIC->ICER[irq_word(IRQn)] = irq_bit(IRQn);
    barrier();  // the line is off before the caller goes on
  }
}

void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn) {
  if (IRQn >= 0) {
    NVIC->ISPR[irq_word(IRQn)] = irq_bit(IRQn);
  }
}

}  // extern "C"
