// A wire of the board: what drives it, what it reads as, who follows it.
//
// One output drives a net at a time: a GPIO pin (and through it whatever
// its alternate function connects), a timer's output, a device's line. It
// puts a level on the net with drive() and lets go with drive(nullopt).
// Readers follow the net with listen(): each is called, in the order they
// listened, after every change of level(). A device whose line is only
// decided as it is sampled (a key a script presses by its count of reads)
// drives the net on read instead.
//
// With nothing driving it the net reads as its pull (a resistor on the
// board), or floats: level() is empty, and a reader decides by its own
// input (a GPIO pin by its pull, the carrier board's inputs by their
// pull-downs).
//
// For a unit that drives a net of its own:
//   sim::Net out{"TIM3_CH1"};
//   out.drive(true);             // the unit's output goes high
//   out.listen([](const sim::Net& n) { /* n.level() */ });
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace sim {

class Net {
 public:
  explicit Net(const char* name, std::optional<bool> pull = std::nullopt)
      : name_(name), pull_(pull) {}
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  const char* name() const { return name_; }

  // The driver's level; none: it lets go. Readers hear of a change of level().
  void drive(std::optional<bool> level) {
    const std::optional<bool> before = this->level();
    restore(level);
    if (this->level() != before) changed();
  }
  std::optional<bool> driven() const {
    return driving_ ? std::optional<bool>(high_) : std::nullopt;
  }

  // A driver whose level is decided as an input samples the net: `read`
  // counts as that sample, `view` shows the level without counting. It
  // calls changed() when its level moves.
  void drive_on_read(std::function<bool()> read, std::function<bool()> view) {
    on_read_ = std::move(read);
    on_view_ = std::move(view);
  }

  // The level as an input samples it: the driver's, else the pull's; none:
  // floating. read() counts as a sample of a driver on read.
  std::optional<bool> level() const {
    if (driving_) return high_;
    if (on_view_) return on_view_();
    return pull_;
  }
  std::optional<bool> read() {
    if (!driving_ && on_read_) return on_read_();
    return level();
  }

  using Reader = std::function<void(const Net&)>;
  void listen(Reader reader) { readers_.push_back(std::move(reader)); }
  void changed() const {
    for (const Reader& r : readers_) r(*this);
  }

  // For snapshots and resets: the driver's level, set without telling the
  // readers (their own state is restored with them).
  void restore(std::optional<bool> driven) {
    driving_ = driven.has_value();
    high_ = driven.value_or(false);
  }

 private:
  const char* name_;
  std::optional<bool> pull_;
  bool driving_ = false, high_ = false;
  std::function<bool()> on_read_, on_view_;
  std::vector<Reader> readers_;
};

}  // namespace sim
