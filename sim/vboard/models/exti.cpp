#include "models/exti.h"

namespace vboard {

constexpr std::array<Exti::Row, 6> Exti::kRows = {
    Row::at(IMR, "IMR", 0).stores(&State::imr, kLines).on_write(&Exti::watch_written),
    Row::at(EMR, "EMR", 0).stores(&State::emr, kLines).not_modelled(kLines),
    Row::at(RTSR, "RTSR", 0).stores(&State::rtsr, kLines).on_write(&Exti::watch_written),
    Row::at(FTSR, "FTSR", 0).stores(&State::ftsr, kLines).on_write(&Exti::watch_written),
    Row::at(SWIER, "SWIER", 0).stores(&State::swier, kLines).on_write(&Exti::software_written),
    // rc_w1: a 1 clears the bit (and the line's SWIER bit), a 0 leaves it.
    Row::at(PR, "PR", 0).computed(&Exti::pending).on_write(&Exti::pending_written),
};

Exti::Exti(BusContext& bus) : RegisterFile(bus, kRows, /*notify=*/true) {}

// Only the pins of lines that can raise a request are looked at: an
// enabled line with an edge selected. A line that becomes one takes its
// pin's level as it is then, without an edge.
std::uint32_t Exti::levels(std::uint32_t lines) const {
  std::uint32_t levels = 0;
  for (std::uint32_t rest = lines; rest != 0; rest &= rest - 1) {
    const int line = __builtin_ctz(rest);
    if (line_level(line).value_or(false)) levels |= 1U << line;
  }
  return levels;
}

void Exti::advance(Cycles) {
  const std::uint32_t lines = watched();
  if (lines == 0 || !line_level) return;
  const std::uint32_t now = levels(lines), before = s_.levels & lines;
  const std::uint32_t rising = now & ~before, falling = before & ~now;
  s_.pr |= (rising & s_.rtsr) | (falling & s_.ftsr);
  s_.levels = (s_.levels & ~lines) | now;
}

void Exti::watch_written(const RegisterWrite&) {
  const std::uint32_t fresh = watched() & ~s_.watched;
  if (fresh != 0 && line_level) s_.levels = (s_.levels & ~fresh) | levels(fresh);
  s_.watched = watched();
}

std::uint32_t Exti::irq_levels() const {
  const std::uint32_t active = s_.pr & s_.imr;  // a line masked since keeps its bit, quiet
  std::uint32_t out = active & 0x1FU;           // EXTI0..EXTI4
  if (active & 0x3E0U) out |= 1U << 5;          // lines 5..9
  if (active & 0xFC00U) out |= 1U << 6;         // lines 10..15
  out |= ((active >> 16) & 0x7FU) << 7;         // lines 16..22, one each
  return out;
}

void Exti::software_written(const RegisterWrite& w) {
  // The bits that went from 0 to 1 set their pending bits, on lines whose
  // interrupt is enabled.
  s_.pr |= s_.swier & ~w.before & s_.imr;
}

void Exti::pending_written(const RegisterWrite& w) {
  const std::uint32_t ones = w.merged & lane_mask(w.offset, w.size) & kLines;
  s_.pr &= ~ones;
  s_.swier &= ~ones;
}

}  // namespace vboard
