// Model of the kolva eight-channel acquisition module as an SPI slave.
//
// Byte-level: the owner reports chip-select edges and exchanges one byte at a
// time, full duplex, SPI mode 1, MSB first. A frame starts on the falling
// edge of chip-select; its first byte is the register sub-address, bit 7 set
// for a read. A read answers the register's bytes, least significant first,
// starting with the byte clocked after the address; a write collects the data
// bytes and takes effect on the rising edge of chip-select. The byte the
// module shifts out during the address byte is 0x00.
//
// An absent module (unplugged) sees no chip-select edge and drives nothing:
// MISO floats up to the pull-up and reads 0xFF. Presence is the board's,
// not the module's power-on state: power_on() leaves it.
//
// Register file:
//   0x00..0x07 CH1..CH8  read 3  24-bit two's-complement count, LSB first
//   0x08       CH_EN     r/w 1   bit n-1 enables channel n     (reset 0x00)
//   0x09       MODE      r/w 1   bit k: channels 2k+1, 2k+2 measure current
//                                bits 4..7 reserved             (reset 0x00)
//   0x0A       STATUS    read 4  flags in byte 0, bytes 1..3 read as 0x00
//   0x0B       RESET     write 4 the reset key (kolva_reset_key.h), LSB first
//   0x0C       ID        read 4  identifier, LSB first (default kDefaultId)
//
// Channel signals: each channel has a voltage (V) and a current (mA); the
// channel reports the one its mode bit selects, as a count of 1/131072 of the
// unit, rounded to nearest and saturated to -0x800000 .. 0x7FFFFF. A disabled
// channel reads count 0.
//
// Status flags, byte 0 of STATUS (they describe what went wrong since the
// status was last read):
//   bit 0 sub addr error  frame addressed 0x0D..0x7F, or wrote a read-only
//                         register (channels, STATUS, ID) or read RESET
//   bit 1 regs error      a MODE write set reserved bits 4..7 (they are dropped)
//   bit 2 regs fail       a RESET write carried the wrong key
//   bit 3 spi error       a frame of the wrong length: a write with fewer or
//                         more data bytes than the register holds (not
//                         applied), a read clocking more bytes than it holds
//                         (extra bytes read 0x00), or a frame with no address
//   bit 4 adc read error  a read of a disabled channel
//   bit 5 parameter error a read returned a saturated count
//   bit 6 ch data update  new conversions since a channel was last read: set
//                         at power-up and reset, by a change of CH_EN, MODE
//                         or of a signal; cleared when a channel frame ends
// A STATUS read that completes (4 bytes) clears bits 0..5 when its frame ends;
// bit 6 is cleared only by a channel read. raise_status() sets flags from
// outside (a scenario's fault). A correct reset key restores the registers'
// reset values and leaves only bit 6 set; identifier and signals stay.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <tuple>
#include <vector>

#include "net.h"
#include "spi_device.h"

namespace sim {

class KolvaModule final : public SpiDevice {
 public:
  static constexpr std::uint32_t kDefaultId = 0x4B0A0102U;
  static constexpr int kChannels = 8;

  enum class Reg : std::uint8_t {
    Ch1 = 0x00,
    ChEn = 0x08,
    Mode = 0x09,
    Status = 0x0A,
    Reset = 0x0B,
    Id = 0x0C,
  };

  enum Flag : std::uint8_t {
    kSubAddrError = 0x01,
    kRegsError = 0x02,
    kRegsFail = 0x04,
    kSpiError = 0x08,
    kAdcReadError = 0x10,
    kParameterError = 0x20,
    kChDataUpdate = 0x40,
  };

  // One completed frame, as the module saw it (for tests and traces).
  struct Frame {
    std::uint8_t address = 0;  // the first byte, bit 7 included
    bool read = false;
    std::vector<std::uint8_t> data;  // bytes after the address: MISO for a
                                     // read, MOSI for a write
  };

  KolvaModule();

  // Power-on state: registers at their reset values, identifier kDefaultId,
  // all signals 0, status = kChDataUpdate.
  void power_on();

  // Bus side. Chip-select follows its net, pulled up on the module (high
  // while nothing drives it).
  void attach_chip_select(Net& cs) {
    cs.listen([this](const Net& n) { chip_select(n.level().value_or(true)); });
  }
  void chip_select(bool level_high);
  std::uint8_t exchange(std::uint8_t mosi) override;
  bool selected() const { return selected_; }
  void set_present(bool present) { present_ = present; }
  bool present() const { return present_; }

  // Environment side.
  void set_voltage(int channel, double volts);         // channel 1..8
  void set_current(int channel, double milliamperes);  // channel 1..8
  void set_count(int channel, std::int32_t count);     // both units, raw
  void set_identifier(std::uint32_t id) { id_ = id; }
  void raise_status(std::uint8_t flags) { status_ |= flags; }

  // Inspection.
  std::uint8_t ch_enable() const { return ch_en_; }
  std::uint8_t mode() const { return mode_; }
  std::uint8_t status() const { return status_; }
  std::uint32_t identifier() const { return id_; }
  unsigned resets() const { return resets_; }
  std::int32_t count_of(int channel) const;  // what a read would report now
  bool current_mode(int channel) const;

  // Called at the end of every frame (chip-select rising edge).
  std::function<void(const Frame&)> on_frame;

  static std::int32_t to_count(double value);

  // Everything a run depends on, as plain values, for snapshots.
  auto save() const {
    return std::make_tuple(present_, selected_, has_address_, address_, index_, next_out_, frame_,
                           ch_en_, mode_, status_, id_, resets_, volt_counts_, amp_counts_);
  }
  template <class State>
  void restore(const State& state) {
    std::tie(present_, selected_, has_address_, address_, index_, next_out_, frame_, ch_en_, mode_,
             status_, id_, resets_, volt_counts_, amp_counts_) = state;
  }

 private:
  void begin_frame();
  void end_frame();
  std::uint8_t read_byte(std::uint8_t reg, std::size_t index);
  void apply_write();
  static std::size_t width_of(std::uint8_t reg);

  bool present_ = true;
  bool selected_ = false;
  bool has_address_ = false;
  std::uint8_t address_ = 0;
  std::size_t index_ = 0;  // data bytes exchanged so far in this frame
  std::uint8_t next_out_ = 0;
  Frame frame_;

  std::uint8_t ch_en_ = 0;
  std::uint8_t mode_ = 0;
  std::uint8_t status_ = 0;
  std::uint32_t id_ = kDefaultId;
  unsigned resets_ = 0;
  std::array<std::int32_t, kChannels> volt_counts_{};
  std::array<std::int32_t, kChannels> amp_counts_{};
};

}  // namespace sim
