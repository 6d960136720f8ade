// Names of the STM32F42x's peripherals and their registers, from the
// reference manual's memory map (RM0090 section 2.3) and register maps:
// what an access the board has no model for is called in its messages
// ("TIM8 ARR (0x4001042C)"). Addresses in no unit's range are reserved:
// the bus matrix answers them with a BusFault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vboard {

struct RegisterName {
  std::string_view unit;      // "TIM8"
  std::string register_name;  // "ARR"; "+0x123" where the map names none
};

// The unit and register at `address`; nothing for reserved space.
std::optional<RegisterName> register_at(std::uint32_t address);

// "TIM8 ARR (0x4001042C)", or "0x4001042C" for reserved space.
std::string describe_address(std::uint32_t address);

}  // namespace vboard
