// The bus unit: the memory-mapped space around the core. Peripherals come
// from one table (base, size, interrupt line, clock-enable bit), so a new
// peripheral is one row. The bus decodes accesses to the table's units and
// the system control space, turns bit-band accesses into read-modify-write
// of the word, keeps units whose clock is off from answering, and reports
// every access no model covers (as an imprecise BusFault for the core, when
// the bus matrix would give one).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core.h"
#include "models/rcc.h"
#include "nvic.h"
#include "system_control.h"

namespace vboard {

// What an access to a unit of the chip that the board has no model for does:
// Stop ends the run (a board error naming the unit and register); Warn reads
// zero, ignores the write and counts it. Neither raises a fault, as the chip
// would not. Reserved space still answers with a BusFault.
enum class Unmodelled : std::uint8_t { Stop, Warn };

struct UnmodelledCount {
  std::uint64_t reads = 0, writes = 0;
  bool operator==(const UnmodelledCount& o) const { return reads == o.reads && writes == o.writes; }
};

struct PeripheralRow {
  const char* name;
  std::uint32_t base;
  std::uint32_t size;
  Peripheral* unit;
  int irq;  // device interrupt line, -1: none (or several, in `lines`)
  ClockBus clock;
  std::uint32_t enable_bit;         // in RCC's enable register for `clock`; 0: always clocked
  const IrqInput* lines = nullptr;  // several interrupt lines: bit i of irq_levels()
  std::size_t line_count = 0;
};

class Bus final : public BusContext, public IrqSink {
 public:
  Bus(Core& core, bool fault_on_unmapped, std::function<void(std::string)> report);

  // The units. Call once, before the first access.
  void attach(SystemControl& scs, const Rcc& rcc, std::vector<PeripheralRow> table);
  const std::vector<PeripheralRow>& table() const { return table_; }
  // How accesses to unmodelled units are handled; `stop` reports the first
  // and ends the run (Unmodelled::Stop), the rest of the block's are not
  // reported again.
  void set_unmodelled(Unmodelled mode, std::function<void(std::string)> stop) {
    unmodelled_ = mode;
    stop_ = std::move(stop);
  }
  // Accesses to unmodelled registers by address (Unmodelled::Warn).
  using UnmodelledCounts = std::map<std::uint32_t, UnmodelledCount>;
  const UnmodelledCounts& unmodelled_counts() const { return unmodelled_counts_; }
  void set_unmodelled_counts(UnmodelledCounts counts) { unmodelled_counts_ = std::move(counts); }

  std::uint32_t read(std::uint32_t address, unsigned size);
  void write(std::uint32_t address, std::uint32_t value, unsigned size);
  // Debugger access. peek: the side-effect-free view of the word at an
  // aligned address of a unit, the system control space or the peripheral
  // bit-band alias (a bit: 0 or 1); nothing where no model answers, which
  // the firmware's accesses never hear of. debug_write: an access as the
  // core's store would make it, with its effects, where peek answers and the
  // unit's clock is on; false, with nothing done or reported, elsewhere.
  std::optional<std::uint32_t> peek(std::uint32_t address) const;
  bool debug_write(std::uint32_t address, std::uint32_t value, unsigned size);

  // Time for the timed units, and their interrupt lines (level-sensitive: an
  // asserted line pends its interrupt unless that is active).
  void advance(Cycles now);
  Cycles next_event() const;
  void update_irq_lines(Nvic& nvic) const;
  // Whether a unit whose clock is on asserts an interrupt line now.
  bool irq_asserted() const;
  // Every unit's lines brought to its state (after units' states were
  // restored).
  void drive_irq_lines();
  // IrqSink: the lines asserted now, whatever their units' clocks.
  void line_changed(const IrqLine& line) override;

  // A BusFault the bus matrix raised, to be taken at the next boundary.
  bool take_fault() {
    const bool f = pending_fault_;
    pending_fault_ = false;
    return f;
  }
  // Power-on reset of the bus and of every unit in the table, in its order.
  void reset();
  // An imprecise fault waiting for the next boundary (snapshots).
  bool pending_fault() const { return pending_fault_; }
  void set_pending_fault(bool pending) { pending_fault_ = pending; }

  // BusContext
  Cycles now() const override { return core_.access_time(); }
  void unimplemented(std::string_view unit, std::uint32_t offset, Access access,
                     std::uint32_t value, unsigned size) override;
  void model_changed() override { core_.attention(); }
  void report(std::string text) override { report_(std::move(text)); }
  void unmodelled_feature(std::string_view feature, std::uint32_t address,
                          std::string_view detail) override;

 private:
  struct Region {
    Bus* bus;
    std::uint32_t base;
  };
  static std::uint64_t mmio_read(uc_struct* uc, std::uint64_t offset, unsigned size, void* user);
  static void mmio_write(uc_struct* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                         void* user);
  const PeripheralRow* row(std::uint32_t address) const;
  bool clocked(const PeripheralRow& row) const;
  std::uint32_t read_unit(const PeripheralRow& r, std::uint32_t address, unsigned size);
  void write_unit(const PeripheralRow& r, std::uint32_t address, std::uint32_t value,
                  unsigned size);
  void no_model(std::uint32_t address, Access access, unsigned size, bool fault);

  Core& core_;
  bool fault_on_unmapped_;
  std::function<void(std::string)> report_;
  SystemControl* scs_ = nullptr;
  const Rcc* rcc_ = nullptr;
  std::vector<PeripheralRow> table_;
  std::vector<std::int16_t> slots_;     // row index by 1 KiB slot of peripheral space, -1: none
  std::vector<std::size_t> elsewhere_;  // rows outside peripheral space
  std::vector<std::unique_ptr<Region>> regions_;
  // A unit with its clock gate: one whose clock is off does not count, its
  // line does not change (as on the chip, where it is not clocked).
  struct Gated {
    Peripheral* unit;
    const std::uint32_t* enable;  // RCC's enable register, nullptr: always clocked
    std::uint32_t bit;
    std::size_t row;
    bool clocked() const { return enable == nullptr || (*enable & bit) != 0; }
  };
  Gated gated(std::size_t row) const;
  // The units whose clock is on, looked up again when RCC's enables change
  // (at every boundary: five compares, inline).
  void refresh_clocked() const {
    const Rcc::State& s = rcc_->state();
    if (enables_seen_ && s.apb1enr == enables_[3] && s.ahb1enr == enables_[0] &&
        s.apb2enr == enables_[4] && s.ahb2enr == enables_[1] && s.ahb3enr == enables_[2])
      return;
    rebuild_clocked();
  }
  void rebuild_clocked() const;
  // Calls `f` with the exception of each asserted line of the units whose
  // clock is on, until it returns true.
  template <typename F>
  void each_asserted_line(F f) const;
  std::vector<Gated> timed_;                        // units with events of their own
  std::vector<Gated> gates_;                        // by row
  std::vector<const IrqLine*> asserted_;            // lines high now
  mutable std::array<std::uint32_t, 5> enables_{};  // RCC's enable registers as last seen
  mutable bool enables_seen_ = false;
  mutable std::vector<Peripheral*> clocked_timed_;
  bool pending_fault_ = false;
  Unmodelled unmodelled_ = Unmodelled::Stop;
  std::function<void(std::string)> stop_;
  UnmodelledCounts unmodelled_counts_;
};

}  // namespace vboard
