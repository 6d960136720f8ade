// The compute images' console: USART1 on PA9, 115200 8N1 from 16 MHz.
#pragma once

// Clocks GPIOA and USART1, puts PA9 in AF7 and enables the transmitter.
void console_init();
// Sends the text and waits until the last character has left the shift
// register, so that nothing is still in flight when main returns.
void console_print(const char* text);
// printf-style formatting into a line buffer (picolibc), then console_print.
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
