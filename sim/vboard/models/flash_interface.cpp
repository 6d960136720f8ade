#include "models/flash_interface.h"

namespace vboard {

// The key registers are write-only and the controller stays locked: status,
// control and option bytes read their reset values.
constexpr std::array<FlashInterface::Row, 5> FlashInterface::kRows = {
    Row::at(ACR, "ACR", 0).stores(&State::acr, 0x00001F0FU),
    Row::at(SR, "SR", 0).writes_not_modelled(),
    Row::at(CR, "CR", 0x80000000U).writes_not_modelled(),  // LOCK
    Row::at(OPTCR, "OPTCR", 0x0FFFAAEDU).writes_not_modelled(),
    Row::at(OPTCR1, "OPTCR1", 0x0FFF0000U).writes_not_modelled(),
};

}  // namespace vboard
