// Exception and interrupt handlers. Faults and NMI stop the core in their
// own endless loop (MemManage, BusFault and UsageFault are never enabled, so
// those faults arrive as HardFault); SVCall, DebugMonitor and PendSV are
// never raised and return. The device handlers make one platform call each.
#include "stm32f4xx_it.h"

#include "main.h"

extern "C" {

void NMI_Handler(void) {
  for (;;) {
  }
}

void HardFault_Handler(void) {
  for (;;) {
  }
}

void MemManage_Handler(void) {
  for (;;) {
  }
}

void BusFault_Handler(void) {
  for (;;) {
  }
}

void UsageFault_Handler(void) {
  for (;;) {
  }
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) {
  HAL_IncTick();
}

void USART1_IRQHandler(void) {
  HAL_UART_IRQHandler(&huart1);
}

void SPI3_IRQHandler(void) {
  HAL_SPI_IRQHandler(&hspi3);
}

}  // extern "C"
