// Reset command key of the kolva module.
//
// The module restarts when the four bytes of this key are written to its
// reset register, least significant byte first. The value belongs to the
// module's firmware, so it is a build setting (cmake -DKOLVA_RESET_KEY=...)
// shared by the driver and the module model.
#pragma once

#include <cstdint>

#ifndef KOLVA_RESET_KEY
#define KOLVA_RESET_KEY 0x5AA5C33CU
#endif

inline constexpr std::uint32_t kolva_reset_key = KOLVA_RESET_KEY;
