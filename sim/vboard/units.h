// The chip's units on this board, one row each: where the unit sits, its
// interrupt line, the bus whose clock it runs on and the bit of RCC that
// gates it, and how its model is made. The board builds every unit from
// this list and hands the rows to the bus; reset, snapshots and the map of
// addresses go over it. A new peripheral is its model plus one row here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "events.h"
#include "models/peripheral.h"
#include "models/rcc.h"
#include "timebase.h"

namespace vboard {

struct UnitRow;

// What a model is made from.
struct UnitSetup {
  BusContext& bus;
  const UnitRow& row;
  // Core cycles per cycle of the unit's bus clock, as RCC sets it now.
  std::function<std::uint32_t()> clock_ratio;
  // The PLL is running (PWR's voltage scaling follows it).
  std::function<bool()> pll_ready;
  // Seconds of the core's cycles (units on clocks of their own: the LSI).
  const Timebase& time;
  // A system reset the unit causes (a watchdog), at the next block boundary.
  std::function<void(ResetCause)> reset;
};

struct UnitRow {
  const char* name;
  std::uint32_t base;
  std::uint32_t size;
  int irq;  // device interrupt line, -1: none
  ClockBus clock;
  std::uint32_t enable_bit;  // in RCC's enable register for `clock`; 0: always clocked
  std::unique_ptr<Peripheral> (*make)(const UnitSetup&);
  // A unit with several interrupt lines lists them here (irq is then -1);
  // bit i of its irq_levels() drives lines[i].
  const IrqInput* lines = nullptr;
  std::size_t line_count = 0;
};

// The list, in the order units are made and reset (RCC first: the others'
// clocks depend on it).
const std::vector<UnitRow>& board_units();

}  // namespace vboard
