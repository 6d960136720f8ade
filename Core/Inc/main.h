// The main module: start-up order, console output, the board-level wait, and
// the clock, pin and peripheral set-up.
#pragma once

#include <cstdint>

#include "stm32f4xx_hal.h"

extern "C" {

extern SPI_HandleTypeDef hspi3;    // the kolva module's bus
extern UART_HandleTypeDef huart1;  // the console

// Sends a NUL-terminated string on the console, polled; the platform's
// status is dropped. Returns after the last byte has left the transmitter.
void ptintf_info(const char* p_data);

// Busy wait of at least `time` ms at 16 MHz (about 1.25 ms per unit).
void delay_ms(std::uint32_t time);

void SystemClock_Config(void);
[[noreturn]] void Error_Handler(void);

}  // extern "C"

#if defined(PLATFORM_HOST)
// The host build renames the firmware's main(): the test runner owns main().
int firmware_main();
#endif
