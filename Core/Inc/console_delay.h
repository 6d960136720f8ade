// The console and the board-level wait, defined in the main module. The demo
// and the carrier board need only these two of main's routines.
#pragma once

#include <cstdint>

extern "C" {

// Sends a NUL-terminated string on the console, polled; the platform's
// status is dropped. Returns after the last byte has left the transmitter.
void ptintf_info(const char* p_data);

// Busy wait of at least `time` ms at 16 MHz (about 1.25 ms per unit).
void delay_ms(std::uint32_t time);

}  // extern "C"
