// The XML documents GDB reads through qXfer: the register set (GDB's own
// Cortex-M feature names) and the STM32F429 memory map.
#pragma once

#include <string>

namespace vboard::gdb {

// Registers in the numbering of debug_target.h. fpscr and the system
// registers are in the "general" group so that `info registers` shows them;
// d0-d15 (and the s0-s31 GDB derives) are "float".
const std::string& target_xml();

// Flash (and its boot alias at 0) as flash with its sector sizes, so GDB
// sets hardware breakpoints there; RAM, CCM, peripherals and the system
// space as ram.
const std::string& memory_map_xml();

}  // namespace vboard::gdb
