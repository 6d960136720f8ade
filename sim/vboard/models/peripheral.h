// Common ground of the board's peripheral models: the register access
// interface the bus calls, the reporting of accesses a model does not
// implement, and the notion of simulated time (core cycles).
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

using Cycles = std::uint64_t;
inline constexpr Cycles kNever = std::numeric_limits<Cycles>::max();

enum class Access : std::uint8_t { Read, Write };

// What a model needs from the board it sits on.
class BusContext {
 public:
  virtual ~BusContext() = default;
  // Simulated time of the access being served, in core cycles.
  virtual Cycles now() const = 0;
  // An access the model has no behaviour for: reported, never faked.
  virtual void unimplemented(std::string_view unit, std::uint32_t offset, Access access,
                             std::uint32_t value, unsigned size) = 0;
  // A model's next timed event or interrupt line may have changed.
  virtual void model_changed() = 0;
  // What went wrong on the board outside the chip's registers (a wire not
  // connected): a board error.
  virtual void report(std::string text) = 0;
  // The firmware asked for a feature of the chip the model keeps the
  // registers of but does not carry out (at `address`; `detail` says how):
  // handled as an access to an unmodelled unit is (Unmodelled), never a
  // fault the chip would not raise.
  virtual void unmodelled_feature(std::string_view feature, std::uint32_t address,
                                  std::string_view detail) = 0;
};

// A device interrupt line of a unit that has several (EXTI's lines, a DMA
// controller's streams): the NVIC's IRQ number and the line's name.
struct IrqInput {
  int irq;
  const char* name;
};

class IrqLine;
// Where a unit's interrupt lines lead (the bus, to the NVIC's inputs).
class IrqSink {
 public:
  virtual ~IrqSink() = default;
  virtual void line_changed(const IrqLine& line) = 0;
};

// An interrupt line a unit holds and drives: its level follows the unit's
// state, and the sink hears of each change. `bit` is the line's bit in the
// unit's irq_levels(); `input` the NVIC input and `row` the bus row it was
// wired for (whose clock gate the bus applies).
class IrqLine {
 public:
  IrqLine(IrqSink& sink, unsigned bit, int input, std::size_t row)
      : sink_(&sink), bit_(bit), input_(input), row_(row) {}
  void drive(bool level) {
    if (level == level_) return;
    level_ = level;
    sink_->line_changed(*this);
  }
  bool level() const { return level_; }
  unsigned bit() const { return bit_; }
  int input() const { return input_; }
  std::size_t row() const { return row_; }

 private:
  IrqSink* sink_;
  unsigned bit_;
  int input_;
  std::size_t row_;
  bool level_ = false;
};

// One memory-mapped unit. Offsets are relative to the unit's base address;
// accesses may be 1, 2 or 4 bytes wide and need not be word aligned.
class Peripheral {
 public:
  explicit Peripheral(BusContext& bus) : bus_(bus) {}
  virtual ~Peripheral() = default;
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;

  virtual std::string_view name() const = 0;
  virtual void reset() = 0;
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
  // The register's value as a debugger would see it: no side effects.
  virtual std::uint32_t peek(std::uint32_t offset) const = 0;

  // Timed models: the cycle of the next internal event, and catching up to it.
  virtual Cycles next_event() const { return kNever; }
  virtual void advance(Cycles /*now*/) {}
  // Units with events of their own in time (next_event, advance).
  virtual bool timed() const { return false; }
  // The unit's counting stops for the next `span` cycles from the bus's now
  // (the core halted by a debugger, with the unit's freeze bit set): it
  // goes on from where it stands after them, its events that much later.
  virtual void hold(Cycles /*span*/) {}
  // Level of the unit's interrupt line.
  virtual bool irq_level() const { return false; }
  // A unit with several interrupt lines (its row lists them): bit i is the
  // level of line i.
  virtual std::uint32_t irq_levels() const { return irq_level() ? 1U : 0U; }
  // The unit's lines, as the board wires them, and bringing them to the
  // levels the unit's state gives (after anything that may change it: an
  // access, time, a reset, a restored state, an input from another unit).
  void wire_irq_line(IrqSink& sink, unsigned bit, int input, std::size_t row) {
    irq_lines_.emplace_back(sink, bit, input, row);
    wired_ |= 1U << bit;
  }
  const std::vector<IrqLine>& irq_lines() const { return irq_lines_; }
  void drive_irq_lines() {
    if (wired_ == 0) return;
    const std::uint32_t levels = irq_levels() & wired_;
    if (levels == driven_) return;
    driven_ = levels;
    for (IrqLine& line : irq_lines_) line.drive((levels >> line.bit()) & 1U);
  }

  // The unit's state, for whole-board snapshots: a copy of its State, given
  // back to the same unit only.
  virtual std::any save_state() const = 0;
  virtual void restore_state(const std::any& state) = 0;
  // Bytes a saved state holds, about.
  virtual std::size_t state_bytes() const = 0;

 protected:
  // Narrow accesses: the byte lanes of a 32-bit register.
  static constexpr std::uint32_t lane_mask(std::uint32_t offset, unsigned size) {
    const std::uint32_t width = size >= 4 ? 0xFFFFFFFFU : ((1U << (8U * size)) - 1U);
    return width << (8U * (offset & 3U));
  }
  static constexpr std::uint32_t extract(std::uint32_t reg, std::uint32_t offset, unsigned size) {
    return (reg & lane_mask(offset, size)) >> (8U * (offset & 3U));
  }
  static constexpr std::uint32_t merge(std::uint32_t old, std::uint32_t offset, std::uint32_t value,
                                       unsigned size) {
    const std::uint32_t mask = lane_mask(offset, size);
    return (old & ~mask) | ((value << (8U * (offset & 3U))) & mask);
  }

  std::uint32_t unimplemented_read(std::uint32_t offset, unsigned size) {
    bus_.unimplemented(name(), offset, Access::Read, 0, size);
    return 0;
  }
  void unimplemented_write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    bus_.unimplemented(name(), offset, Access::Write, value, size);
  }

  BusContext& bus_;

 private:
  std::vector<IrqLine> irq_lines_;
  std::uint32_t wired_ = 0;   // bits of irq_levels() with a line
  std::uint32_t driven_ = 0;  // the levels the lines were last given
};

}  // namespace vboard
