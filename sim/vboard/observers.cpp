#include "observers.h"

#include <cerrno>
#include <cstring>

#include "board_wiring.h"
#include "memory_map.h"

namespace vboard {
namespace wiring = sim::wiring;
namespace {

const char* kolva_register(std::uint8_t address) {
  static const char* const names[] = {"CH1", "CH2",   "CH3",  "CH4",    "CH5",   "CH6", "CH7",
                                      "CH8", "CH_EN", "MODE", "STATUS", "RESET", "ID"};
  const unsigned reg = address & 0x7FU;
  return reg < 13 ? names[reg] : "?";
}

std::string pin_name(const wiring::Pin& p) {
  return std::string("P") + p.port + std::to_string(p.pin) + "_" + p.name;
}

}  // namespace

void Recorder::console_byte(std::uint8_t byte, Cycles when) {
  console += static_cast<char>(byte);
  console_bytes.push_back({static_cast<char>(byte), when});
  if (console_sink) console_sink(byte);
}

void Recorder::pin_change(const PinEvent& event) {
  pin_events.push_back(event);
  if (pin_sink) pin_sink(event);
}

void Recorder::clear() {
  console.clear();
  console_bytes.clear();
  pin_events.clear();
}

void TraceWriter::check(int written) {
  if (written >= 0 || failed_) return;
  failed_ = true;
  report_(std::string("trace: write failed: ") + std::strerror(errno));
}

void TraceWriter::pin_change(const PinEvent& e) {
  const wiring::Pin* p = wiring::find(e.port, e.pin);
  // The trace names the wires the firmware drives: chip-select and routing.
  const bool named = p != nullptr && (p->signal == wiring::Signal::ChipSelect ||
                                      wiring::carrier_line(p->signal).has_value());
  check(std::fprintf(out_, "[%12.7f s] P%c%d%s%s%s %s\n", seconds_from_cycles(e.when), e.port,
                     e.pin, named ? " (" : "", named ? p->name : "", named ? ")" : "",
                     e.driven ? (*e.driven ? "-> 1" : "-> 0") : "released"));
}

void TraceWriter::frame_end(const BusFrame& f) {
  check(std::fprintf(out_, "[%12.7f s] SPI3 frame", seconds_from_cycles(f.select)));
  if (f.bytes.empty()) {
    check(std::fprintf(out_, " without bytes, CS low for %.1f us\n",
                       us_from_cycles(f.deselect - f.select)));
    return;
  }
  const bool read = f.is_read();
  check(std::fprintf(out_, " %s 0x%02X (%s)", read ? "read " : "write", f.address(),
                     kolva_register(f.address())));
  for (std::size_t i = 1; i < f.bytes.size(); ++i) {
    const Spi::Byte& b = f.bytes[i];
    if (b.end == kNever)
      check(std::fprintf(out_, " ??"));
    else
      check(std::fprintf(out_, " %02X", read ? b.miso : b.mosi));
  }
  check(std::fprintf(out_, " | CS low -> address %.1f us",
                     us_from_cycles(f.bytes[0].start - f.select)));
  if (f.bytes.size() > 1) {
    check(std::fprintf(out_, ", address -> data %.1f us, data -> CS high %.1f us",
                       us_from_cycles(f.bytes[1].start - f.bytes[0].start),
                       us_from_cycles(f.deselect - f.bytes[1].start)));
  } else {
    check(std::fprintf(out_, ", address -> CS high %.1f us",
                       us_from_cycles(f.deselect - f.bytes[0].start)));
  }
  if (f.bytes.back().end == kNever) check(std::fprintf(out_, " (bus stalled)"));
  check(std::fprintf(out_, "\n"));
}

// Buffered lines reach the file at the end of every run, so that a full disk
// shows while the board can still report it.
void TraceWriter::run_end(Cycles) {
  check(std::fflush(out_) == 0 && !std::ferror(out_) ? 0 : -1);
}

WaveformWriter::WaveformWriter(VcdWriter& vcd, bool cs_level,
                               const std::array<bool, sim::CarrierBoard::kLines>& carrier_levels)
    : vcd_(vcd), cs_level_(cs_level), carrier_levels_(carrier_levels) {
  cs_ = vcd_.add_signal(pin_name(wiring::of(wiring::Signal::ChipSelect)), cs_level_);
  sck_ = vcd_.add_signal(pin_name(wiring::of(wiring::Signal::Sck)), false);
  mosi_ = vcd_.add_signal(pin_name(wiring::of(wiring::Signal::Mosi)), false);
  miso_ = vcd_.add_signal(pin_name(wiring::of(wiring::Signal::Miso)), false);
  // Routing lines in the carrier's order.
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    for (const wiring::Pin& p : wiring::kPins) {
      const auto line = wiring::carrier_line(p.signal);
      if (line && static_cast<std::size_t>(*line) == i)
        lines_[i] = vcd_.add_signal(pin_name(p), carrier_levels_[i]);
    }
  }
}

void WaveformWriter::pin_change(const PinEvent& e) {
  const wiring::Pin* p = wiring::find(e.port, e.pin);
  if (p == nullptr) return;
  if (p->signal == wiring::Signal::ChipSelect) {
    const bool level = e.driven.value_or(true);  // the module's pull-up
    if (level == cs_level_) return;
    cs_level_ = level;
    vcd_.change(ns_from_cycles(e.when), cs_, level);
    return;
  }
  const auto line = wiring::carrier_line(p->signal);
  if (!line) return;
  const bool level = e.driven.value_or(false);  // the carrier's pull-downs
  const auto i = static_cast<std::size_t>(*line);
  if (carrier_levels_[i] == level) return;
  carrier_levels_[i] = level;
  vcd_.change(ns_from_cycles(e.when), lines_[i], level);
}

void WaveformWriter::spi_byte(const Spi::Byte& byte, bool done) {
  if (!done) return;
  // Mode CPHA=1: data changes on the first edge of each bit, sampled on the
  // second; CPHA=0: data set up half a bit before the first edge.
  const Cycles half = byte.bit_cycles / 2;
  for (int bit = 0; bit < 8; ++bit) {
    const Cycles t = byte.start + static_cast<Cycles>(bit) * byte.bit_cycles;
    const bool mosi = (byte.mosi >> (7 - bit)) & 1U, miso = (byte.miso >> (7 - bit)) & 1U;
    const Cycles first_edge = byte.cpha ? t : t + half;
    vcd_.change(ns_from_cycles(t), mosi_, mosi);
    vcd_.change(ns_from_cycles(t), miso_, miso);
    vcd_.change(ns_from_cycles(first_edge), sck_, !byte.cpol);
    vcd_.change(ns_from_cycles(first_edge + half), sck_, byte.cpol);
  }
}

}  // namespace vboard
