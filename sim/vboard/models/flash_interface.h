// Embedded flash interface (RM0090 section 3.9), at 0x40023C00.
// ACR holds the wait states and the prefetch/cache enables; the model keeps
// them for inspection (zero wait states cost nothing extra on this board).
// Programming and option bytes are not modelled: the firmware never unlocks.
#pragma once

#include "models/registers.h"

namespace vboard {

struct FlashInterfaceState {
  std::uint32_t acr;
};

class FlashInterface final : public RegisterFile<FlashInterface, FlashInterfaceState> {
 public:
  using State = FlashInterfaceState;
  enum Offset : std::uint32_t {
    ACR = 0x00,
    KEYR = 0x04,
    OPTKEYR = 0x08,
    SR = 0x0C,
    CR = 0x10,
    OPTCR = 0x14,
    OPTCR1 = 0x18,
  };
  static constexpr std::uint32_t ACR_LATENCY_Msk = 0xFU, ACR_PRFTEN = 1U << 8, ACR_ICEN = 1U << 9,
                                 ACR_DCEN = 1U << 10, ACR_ICRST = 1U << 11, ACR_DCRST = 1U << 12;

  explicit FlashInterface(BusContext& bus) : RegisterFile(bus, kRows) {}

  std::string_view name() const override { return "FLASH"; }
  std::uint32_t acr() const { return s_.acr; }

 private:
  static const std::array<Row, 5> kRows;
};

}  // namespace vboard
