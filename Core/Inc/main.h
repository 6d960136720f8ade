// The main module: start-up order, console output, the board-level wait, and
// the clock, pin and peripheral set-up.
#pragma once

#include "console_delay.h"
#include "stm32f4xx_hal.h"

extern "C" {

extern SPI_HandleTypeDef hspi3;    // the kolva module's bus
extern UART_HandleTypeDef huart1;  // the console

void SystemClock_Config(void);
[[noreturn]] void Error_Handler(void);

}  // extern "C"

#if defined(PLATFORM_HOST)
// The host build renames the firmware's main(): the test runner owns main().
int firmware_main();
#endif
