// The wires of an SPI controller off the chip: SCK, MOSI and MISO between
// the controller that owns the bus and the devices attached to it, each on
// its select net. The controller clocks a byte out; at its end every device
// shifts its answer back on MISO, and a device not selected lets go of the
// line (0xFF, its pull-up); with several the line reads their AND. The bus
// keeps the record of its frames (the periods a select is low) and shows
// each frame and byte to its watcher (the board's observers).
//
// The pins that join the controller to the wires: SCK and MOSI reach them
// only through their alternate function, MISO's input whatever the pin's
// mode but analog. A byte clocked without them reaches no device, and is
// reported once.
//
// Faults of the outside world are the bus's own state: stalled (from a time,
// from a frame, or now: the controller's byte never ends until it runs
// again) and MISO bytes corrupted on their way to the controller.
//
// The shape is that of any serial bus the board has: the controller model
// owns its bus, devices attach to it with the net that selects them, the
// bus records its transfers and holds its faults.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "models/gpio.h"
#include "models/peripheral.h"
#include "net.h"
#include "spi_device.h"

namespace vboard {

// A byte on the wire: MOSI out, MISO in, in bit clocks of one setting.
struct SpiByte {
  Cycles start = 0;
  Cycles end = kNever;  // kNever while (or if forever) shifting
  std::uint8_t mosi = 0;
  std::uint8_t miso = 0;
  Cycles bit_cycles = 0;
  bool cpol = false;
  bool cpha = false;
};

// One select period of the bus, with the bytes clocked in it.
struct BusFrame {
  Cycles select = kNever;    // select falling edge (kNever: bytes with no select low)
  Cycles deselect = kNever;  // rising edge, kNever while still selected
  std::vector<SpiByte> bytes;

  // The module's framing: an address byte (bit 7: read), then data bytes,
  // sent by the MCU for a write and by the module for a read.
  bool is_read() const { return !bytes.empty() && (bytes[0].mosi & 0x80U) != 0; }
  std::uint8_t address() const { return bytes.empty() ? 0 : bytes[0].mosi; }
  std::vector<std::uint8_t> data() const {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 1; i < bytes.size(); ++i)
      out.push_back(is_read() ? bytes[i].miso : bytes[i].mosi);
    return out;
  }
};

class SpiBus {
 public:
  // Who watches the bus: each frame as it opens and closes, each byte as it
  // starts shifting and when it is done.
  class Watcher {
   public:
    virtual void frame_begin(const BusFrame& frame) = 0;
    virtual void frame_end(const BusFrame& frame) = 0;
    virtual void spi_byte(const SpiByte& byte, bool done) = 0;

   protected:
    ~Watcher() = default;
  };
  // Called by the owner when the bus stalls or runs again.
  class Clock {
   public:
    virtual void stall_changed(bool stalled) = 0;

   protected:
    ~Clock() = default;
  };
  using Pin = Gpio::Route;
  struct MisoFault {
    std::uint64_t frame = 0;  // its number in the run
    unsigned byte = 0;
    std::uint8_t value = 0;
    bool replace = false;  // value replaces the byte, else flips its bits
  };
  struct State {
    bool stalled = false;
    Cycles stall_at = kNever;
    std::optional<unsigned> stall_at_frame;
    bool pins_reported = false;
    std::size_t shifting_frame = 0;
    bool shifting_recorded = false;
    std::vector<MisoFault> miso_faults;
    std::vector<BusFrame> frames;  // frames[i] is frame frames_dropped + i
    std::uint64_t frames_dropped = 0;
  };

  SpiBus(BusContext& context, Clock& clock, std::string_view name)
      : context_(context), clock_(clock), name_(name) {}
  SpiBus(const SpiBus&) = delete;
  SpiBus& operator=(const SpiBus&) = delete;

  // Wiring.
  void route(const Pin& sck, const Pin& miso, const Pin& mosi) { pins_ = {sck, miso, mosi}; }
  void attach(sim::SpiDevice& device, sim::Net& select);
  void watch(Watcher& watcher) { watcher_ = &watcher; }
  // A select net low: a frame is under way.
  bool selected() const { return selected_ > 0; }

  // The controller's side: a byte starts shifting, its answer at its end,
  // and the byte done.
  void byte_started(const SpiByte& byte);
  std::uint8_t exchange(std::uint8_t mosi);
  void byte_done(const SpiByte& byte);
  bool stalled() const { return s_.stalled; }
  Cycles next_event() const { return s_.stall_at; }
  void advance(Cycles now) {
    if (now >= s_.stall_at) stall_due();
  }

  // The outside world, at any time.
  void set_stalled(bool stalled);
  void stall_at(Cycles when);
  void stall_at_frame(unsigned frame) { s_.stall_at_frame = frame; }
  // Byte `byte` of a frame reaches the controller with `value`'s bits
  // flipped (replace: as `value`): that of the frame under way if it has
  // not begun, else of the next frame; once.
  void corrupt_miso(unsigned byte, std::uint8_t value, bool replace);

  // Power-on of the wires: records and MISO faults go; the stall stays.
  void reset();

  // The record, whole unless trimmed: the last frames, after the counted
  // ones dropped before them.
  const State& state() const { return s_; }
  const std::vector<BusFrame>& frames() const { return s_.frames; }
  std::uint64_t frames_dropped() const { return s_.frames_dropped; }
  std::uint64_t frame_count() const { return s_.frames_dropped + s_.frames.size(); }
  // Frame `n` (0 = the first of the run); nullptr if not yet or dropped.
  const BusFrame* frame(std::uint64_t n) const {
    return n < s_.frames_dropped || n - s_.frames_dropped >= s_.frames.size()
               ? nullptr
               : &s_.frames[static_cast<std::size_t>(n - s_.frames_dropped)];
  }
  // Keeps the last `keep` frames (at least, and the one shifting); the
  // ones before are dropped in batches, counted.
  void trim_frames(std::size_t keep);

  // For snapshots: the frames still open are copied; those before them
  // only counted, as the run that follows never changes them.
  struct Saved {
    State state;                    // frames: from `frames_kept` on
    std::uint64_t frames_kept = 0;  // by its number in the run
    int selected = 0;
  };
  Saved save() const;
  // Onto the records of this run, or of a run that went further.
  void restore(const Saved& saved);
  // For a second board: the frames recorded by `other`, as this one's.
  void copy_frames(const SpiBus& other) {
    s_.frames = other.s_.frames;
    s_.frames_dropped = other.s_.frames_dropped;
  }

 private:
  void select_changed(bool low);
  void stall_due();
  bool routed() const;

  BusContext& context_;
  Clock& clock_;
  std::string_view name_;
  struct Pins {
    Pin sck, miso, mosi;
  };
  std::optional<Pins> pins_;
  std::vector<sim::SpiDevice*> devices_;
  Watcher* watcher_ = nullptr;
  int selected_ = 0;  // select nets low now
  State s_;
};

}  // namespace vboard
