#include "models/syscfg.h"

namespace vboard {

constexpr std::array<Syscfg::Row, 7> Syscfg::kRows = {
    Row::at(MEMRMP, "MEMRMP", 0).stores(&State::memrmp, 0x00000F07U).not_modelled(MEMRMP_MEM_MODE),
    Row::at(PMC, "PMC", 0).stores(&State::pmc, 0x00800000U),
    Row::at(EXTICR1, "EXTICR1", 0).stores(&State::exticr1, 0xFFFFU),
    Row::at(EXTICR2, "EXTICR2", 0).stores(&State::exticr2, 0xFFFFU),
    Row::at(EXTICR3, "EXTICR3", 0).stores(&State::exticr3, 0xFFFFU),
    Row::at(EXTICR4, "EXTICR4", 0).stores(&State::exticr4, 0xFFFFU),
    Row::at(CMPCR, "CMPCR", 0)
        .stores(&State::cmpcr, CMPCR_CMP_PD)
        .on_write(&Syscfg::compensation_written),
};

// The cell is ready as soon as it is powered.
void Syscfg::compensation_written(const RegisterWrite&) {
  s_.cmpcr = (s_.cmpcr & CMPCR_CMP_PD) ? CMPCR_CMP_PD | CMPCR_READY : 0U;
}

}  // namespace vboard
