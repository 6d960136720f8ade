#include "observers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "board_wiring.h"
#include "memory_map.h"

namespace vboard {
namespace wiring = sim::wiring;
namespace {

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
  console_dropped = pins_dropped = 0;
}

// Half as many again before a batch goes: each record is moved once or
// twice on average, whatever the window.
void Recorder::trim(std::size_t console_keep, std::size_t pins_keep) {
  if (console_bytes.size() > console_keep + console_keep / 2 + 1) {
    const std::size_t n = console_bytes.size() - console_keep;
    console.erase(0, n);
    console_bytes.erase(console_bytes.begin(),
                        console_bytes.begin() + static_cast<std::ptrdiff_t>(n));
    console_dropped += n;
  }
  if (pin_events.size() > pins_keep + pins_keep / 2 + 1) {
    const std::size_t n = pin_events.size() - pins_keep;
    pin_events.erase(pin_events.begin(), pin_events.begin() + static_cast<std::ptrdiff_t>(n));
    pins_dropped += n;
  }
}

void Recorder::cut_back(std::uint64_t console_to, std::uint64_t pins_to) {
  if (console_to >= console_dropped) {
    const auto kept = static_cast<std::size_t>(console_to - console_dropped);
    console.resize(kept);
    console_bytes.resize(kept);
  } else {
    console.clear();
    console_bytes.clear();
    console_dropped = console_to;
  }
  if (pins_to >= pins_dropped) {
    pin_events.resize(static_cast<std::size_t>(pins_to - pins_dropped));
  } else {
    pin_events.clear();
    pins_dropped = pins_to;
  }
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
  check(std::fprintf(out_, "[%12.7f s] P%c%d%s%s%s %s\n", time_.seconds(e.when), e.port, e.pin,
                     named ? " (" : "", named ? p->name : "", named ? ")" : "",
                     e.driven ? (*e.driven ? "-> 1" : "-> 0") : "released"));
}

void TraceWriter::frame_end(const BusFrame& f) {
  check(std::fprintf(out_, "[%12.7f s] SPI3 frame", time_.seconds(f.deselect)));
  if (f.bytes.empty()) {
    check(std::fprintf(out_, " without bytes, CS low at %.7f s for %.1f us\n",
                       time_.seconds(f.select), time_.us(f.select, f.deselect)));
    return;
  }
  const bool read = f.is_read();
  check(std::fprintf(out_, " %s 0x%02X (%s)", read ? "read " : "write", f.address(),
                     kolva_register_name(f.address())));
  for (std::size_t i = 1; i < f.bytes.size(); ++i) {
    const Spi::Byte& b = f.bytes[i];
    if (b.end == kNever)
      check(std::fprintf(out_, " ??"));
    else
      check(std::fprintf(out_, " %02X", read ? b.miso : b.mosi));
  }
  check(std::fprintf(out_, " | CS low at %.7f s, CS low -> address %.1f us",
                     time_.seconds(f.select), time_.us(f.select, f.bytes[0].start)));
  if (f.bytes.size() > 1) {
    check(std::fprintf(out_, ", address -> data %.1f us, data -> CS high %.1f us",
                       time_.us(f.bytes[0].start, f.bytes[1].start),
                       time_.us(f.bytes[1].start, f.deselect)));
  } else {
    check(
        std::fprintf(out_, ", address -> CS high %.1f us", time_.us(f.bytes[0].start, f.deselect)));
  }
  if (f.bytes.back().end == kNever) check(std::fprintf(out_, " (bus stalled)"));
  check(std::fprintf(out_, "\n"));
}

void TraceWriter::system_reset(const ResetEvent& e) {
  check(std::fprintf(out_, "[%12.7f s] system reset (%s)\n", time_.seconds(e.when),
                     to_string(e.cause)));
}

// Buffered lines reach the file at the end of every run, so that a full disk
// shows while the board can still report it.
void TraceWriter::run_end(Cycles) {
  check(std::fflush(out_) == 0 && !std::ferror(out_) ? 0 : -1);
}

WaveformWriter::WaveformWriter(VcdWriter& vcd, const Timebase& time, const sim::wiring::Nets& nets)
    : vcd_(vcd), time_(time), nets_(nets) {
  channels_.fill(-1);
  const auto show = [this](wiring::Signal s) {
    const auto i = static_cast<std::size_t>(s);
    levels_[i] = level(nets_[s]);
    channels_[i] = vcd_.add_signal(pin_name(wiring::of(s)), levels_[i]);
  };
  // The bus, the console and the keys first: an import of the first seven
  // channels (one byte a sample) keeps them all.
  show(wiring::Signal::ChipSelect);
  sck_ = vcd_.add_signal(pin_name(wiring::of(wiring::Signal::Sck)), false);
  mosi_ = vcd_.add_signal(pin_name(wiring::of(wiring::Signal::Mosi)), false);
  miso_ = vcd_.add_signal(pin_name(wiring::of(wiring::Signal::Miso)), false);
  tx_ = vcd_.add_signal(pin_name(wiring::of(wiring::Signal::ConsoleTx)), true);  // idles high
  show(wiring::Signal::Key0);
  show(wiring::Signal::Key1);
  // Routing lines in the carrier's order.
  for (std::size_t i = 0; i < sim::CarrierBoard::kLines; ++i)
    for (const wiring::Pin& p : wiring::kPins)
      if (const auto line = wiring::carrier_line(p.signal);
          line && static_cast<std::size_t>(*line) == i)
        show(p.signal);
}

void WaveformWriter::net_change(const NetEvent& e) {
  const auto i = static_cast<std::size_t>(nets_.pin(*e.net).signal);
  const bool now = level(*e.net);
  if (channels_[i] < 0 || now == levels_[i]) return;
  levels_[i] = now;
  vcd_.change(ns(e.when), channels_[i], now);
  if (nets_.pin(*e.net).signal == wiring::Signal::ChipSelect && !now) {
    cs_fell_ns_ = ns(e.when);
    first_byte_of_frame_ = true;
  }
}

// Each bit is launched by one clock edge and captured by the next, half a
// bit later; the data line follows its launching edge by the driver's
// output delay, as on the wire, so that a decoder sampling on the wrong
// edge reads the neighbouring bit.
//   CPHA=1: bit n is launched by its leading edge, captured by its trailing
//           edge.
//   CPHA=0: bit n is captured by its leading edge and launched by the
//           trailing edge of bit n-1. The first bit of a byte is set up as
//           the byte starts, half a bit before its leading edge (the
//           module's first bit of a frame as chip-select falls), unless the
//           last edge of the byte before launches it.
void WaveformWriter::spi_byte(const Spi::Byte& byte, bool done) {
  if (!done) return;
  const bool first_of_frame =
      first_byte_of_frame_ && !levels_[static_cast<std::size_t>(wiring::Signal::ChipSelect)];
  first_byte_of_frame_ = false;
  if (sck_level_ != byte.cpol) {
    // SCK takes its idle level as the unit is set up, before the frame.
    const std::uint64_t start = ns(byte.start),
                        half = time_.ns_span(byte.start, byte.bit_cycles) / 2;
    vcd_.change(first_of_frame ? cs_fell_ns_ : start - std::min(start, half), sck_, byte.cpol);
    sck_level_ = byte.cpol;
  }
  for (int bit = 0; bit < 8; ++bit) {
    const Cycles t = byte.start + static_cast<Cycles>(bit) * byte.bit_cycles;
    const std::uint64_t start = ns(t);
    const std::uint64_t half = ns(t + byte.bit_cycles / 2) - start;
    const std::uint64_t lag = std::min(kDataLagNs, time_.ns_span(t, byte.bit_cycles) / 4);
    const std::uint64_t leading = byte.cpha ? start : start + half;
    std::uint64_t mosi_at = byte.cpha ? leading + lag : start + lag;
    std::uint64_t miso_at = mosi_at;
    if (!byte.cpha && bit == 0 && last_sck_edge_ns_ != start) {
      mosi_at = start;
      miso_at = first_of_frame ? cs_fell_ns_ : start;
    }
    vcd_.change(mosi_at, mosi_, (byte.mosi >> (7 - bit)) & 1U);
    vcd_.change(miso_at, miso_, (byte.miso >> (7 - bit)) & 1U);
    vcd_.change(leading, sck_, !byte.cpol);
    vcd_.change(leading + half, sck_, byte.cpol);
    last_sck_edge_ns_ = leading + half;
  }
}

// Idle high, a start bit low, the data bits LSB first, the stop bits high.
void WaveformWriter::console_character(const Usart::Character& c) {
  vcd_.change(ns(c.start), tx_, false);
  for (unsigned bit = 0; bit < c.data_bits; ++bit)
    vcd_.change(ns(c.start + (1 + bit) * c.bit_cycles), tx_, (c.byte >> bit) & 1U);
  vcd_.change(ns(c.start + (1 + c.data_bits) * c.bit_cycles), tx_, true);
}

}  // namespace vboard
