// The acquisition machine: the kolva module on SPI3's bus and the carrier
// board on its routing lines and keys, wired to the chip's pins from the
// board's wiring table (board_wiring.h). Data flows one way along the
// wires: the firmware writes SPI3's data register, SPI3 clocks the byte out
// on its bus, the module answers on MISO, SPI3 takes the answer and raises
// its own interrupt line. The pins of the wiring table drive the board's
// nets: the module follows chip-select (PD13) on its net and drives nothing
// else; the carrier follows its routing nets and drives its keys' nets. The bus keeps the record of
// its frames; traces and waveforms watch the published events.
//
// Faults of the outside world: the module absent (MISO floats high), the bus
// stalled (from a time, from a frame, or now), a MISO byte corrupted on its
// way to the MCU.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board_wiring.h"
#include "carrier_board.h"
#include "events.h"
#include "kolva_module.h"
#include "memory_map.h"
#include "models/gpio.h"
#include "models/spi.h"
#include "models/usart.h"
#include "timebase.h"

namespace vboard {

class Acquisition {
 public:
  // The board's clock, for the carrier's settling times in nanoseconds.
  void set_timebase(const Timebase& time) { time_ = &time; }
  struct State {
    Cycles stall_at = kNever;
    std::optional<unsigned> stall_at_frame;
    bool spi_pins_reported = false, console_pin_reported = false;
    std::size_t shifting_frame = 0;
    bool shifting_recorded = false;
    struct MisoFault {
      std::uint64_t frame = 0;  // its number in the run
      unsigned byte = 0;
      std::uint8_t value = 0;
      bool replace = false;  // value replaces the byte, else flips its bits
    };
    std::vector<MisoFault> miso_faults;
    std::vector<BusFrame> frames;  // frames[i] is frame frames_dropped + i
    std::uint64_t frames_dropped = 0;
  };

  Acquisition(const std::array<Gpio*, 9>& ports, Spi& spi, Usart& console,
              const Observers& observers, std::function<Cycles()> now,
              std::function<void(std::string)> report);
  Acquisition(const Acquisition&) = delete;
  Acquisition& operator=(const Acquisition&) = delete;

  // Power-on of the module and the wires (after the ports' reset); the
  // faults set stay.
  void reset();

  // For snapshots: the frames still open are copied; those before them
  // only counted, as the run that follows never changes them.
  struct Saved {
    State state;                    // frames: from `frames_kept` on
    std::uint64_t frames_kept = 0;  // by its number in the run
    decltype(std::declval<const sim::KolvaModule&>().save()) module;
    decltype(std::declval<const sim::CarrierBoard&>().save()) carrier;
  };
  Saved save() const;
  // Onto the records of this run, or of a run that went further.
  void restore(const Saved& saved);
  // For a second board: the frames recorded by `other`, as this one's.
  void copy_frames(const Acquisition& other) {
    state_.frames = other.state_.frames;
    state_.frames_dropped = other.state_.frames_dropped;
  }

  sim::wiring::Nets& nets() { return nets_; }
  const sim::wiring::Nets& nets() const { return nets_; }
  // Chip-select's level: high while nothing drives it.
  bool cs_high() const { return nets_[sim::wiring::Signal::ChipSelect].level().value_or(true); }
  sim::KolvaModule& module() { return module_; }
  sim::CarrierBoard& carrier() { return carrier_; }
  const sim::CarrierBoard& carrier() const { return carrier_; }

  void stall_at(Cycles when) { state_.stall_at = when; }
  void stall_at_frame(unsigned frame) { state_.stall_at_frame = frame; }
  void set_stalled(bool stalled);
  void corrupt_miso(unsigned byte, std::uint8_t value, bool replace);
  Cycles next_event() const { return state_.stall_at; }
  void advance(Cycles now);

  const State& state() const { return state_; }
  const std::vector<BusFrame>& frames() const { return state_.frames; }
  std::uint64_t frame_count() const { return state_.frames_dropped + state_.frames.size(); }
  // Keeps the last `keep` frames (at least, and the one shifting); the
  // ones before are dropped in batches, counted. Not for a run with
  // snapshots, which count frames from the start.
  void trim_frames(std::size_t keep);

 private:
  void chip_select(bool level);
  std::uint8_t exchange(std::uint8_t mosi);
  void byte(const Spi::Byte& byte, bool done);
  void transmit(const Usart::Character& character);
  Gpio& port(char letter) { return *ports_[static_cast<std::size_t>(letter - 'A')]; }
  bool connected(sim::wiring::Signal signal);

  std::array<Gpio*, 9> ports_;
  Spi& spi_;
  Usart& console_;
  const Observers& observers_;
  std::function<Cycles()> now_;
  const Timebase* time_ = nullptr;
  std::function<void(std::string)> report_;
  sim::wiring::Nets nets_;
  sim::KolvaModule module_;
  sim::CarrierBoard carrier_;
  State state_;
};

}  // namespace vboard
