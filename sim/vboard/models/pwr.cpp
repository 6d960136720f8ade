#include "models/pwr.h"

namespace vboard {

constexpr std::array<Pwr::Row, 2> Pwr::kRows = {
    Row::at(CR, "CR", 0x0000C000U).stores(&State::cr, 0x000FCFFFU),
    // Wake-up and backup regulator bits are not modelled.
    Row::at(CSR, "CSR", 0).computed(&Pwr::csr).writes_not_modelled(),
};

Pwr::Pwr(BusContext& bus, std::function<bool()> pll_ready)
    : RegisterFile(bus, kRows), pll_ready_(std::move(pll_ready)) {}

std::uint32_t Pwr::csr() const {
  std::uint32_t v = 0;
  if (pll_ready_ && pll_ready_()) v |= CSR_VOSRDY;
  if (s_.cr & CR_ODEN) v |= CSR_ODRDY;
  if (s_.cr & CR_ODSWEN) v |= CSR_ODSWRDY;
  return v;
}

}  // namespace vboard
