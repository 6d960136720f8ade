// What the world around the board does in a run: the module's channel
// signals, identifier and status flags, the keys, and the faults of the
// bus, at power-on and as events during the run. Read from a small text
// file ('#' starts a comment) or from single options. A line is a setting,
// in force from power-on, or an event, a setting that takes effect later:
//
//   KEY = VALUE                          from power-on
//   at SECONDS [s]: KEY = VALUE          at that simulated time
//   at frame N: KEY = VALUE              as frame N (0 = first) begins: after
//                                        its chip-select falls, before its
//                                        first byte
//   on console /REGEX/: KEY = VALUE      when a console line (without its
//                                        line end) first matches REGEX
//                                        (RE2, pattern.h; write '/' as '\/')
//
// The keys:
//   chN.voltage = V      channel N (1..8) signal in volts
//   chN.current = MA     channel N signal in milliamperes
//   chN.count = C        raw 24-bit count for both units: -0x800000..0x7FFFFF,
//                        or the two's-complement pattern 0x800000..0xFFFFFF
//   id = X               module identifier, 0..0xFFFFFFFF (default 0x4B0A0102)
//   status = X           status flags raised at power-on (0..0xFF); as an
//                        event, raised at that moment
//   module = absent | present | reset
//                        absent: unplugged, MISO floats high (every byte 0xFF);
//                        present: plugged back in, it powers on; reset: its
//                        registers go back to their reset values as after a
//                        reset command. Signals and identifier stay as set.
//   bus = stalled | running
//                        stalled: SPI3 never finishes a byte (BSY stays set);
//                        running: the byte on the wire finishes, 8 bit clocks on
//   fault = none | absent | stall
//                        none: module present and bus running; absent and
//                        stall as module = absent and bus = stalled (stall
//                        from stall_at, default at once)
//   stall_at = S         simulated second at which the bus stalls
//   stall_frame = N      the bus stalls at the first byte of frame N (0-based)
//   key0 = pressed | released,  key1 = ...
//   pXN.level = high | low
//                        pin N (0..15) of port X (a..i) held at the level
//                        from outside, as a signal generator would: what its
//                        input buffer, EXTI and a timer channel capturing it
//                        see, unless the MCU drives the pin itself
//   uart "TEXT"          (events only, no '='): TEXT typed into the console,
//                        arriving on USART1 RX at 115200 8N1 from then on;
//                        escapes \r \n \t \\ \" \xHH
//   miso byte N xor MASK  byte N (0 = the address byte's slot) of a frame
//                        reaches the MCU with the bits of MASK (1..0xFF)
//                        flipped: the frame under way if byte N has not
//                        begun yet, else the next frame; once
//   miso byte N = VALUE  the same, the whole byte replaced by VALUE (0..0xFF)
//                        As a setting (no trigger), the first frame's byte N.
//
// Numbers: decimal or 0x hex for integers; seconds and signals are finite
// decimals. Seconds lie in 0..kMaxSeconds. Nothing out of range is clamped or
// truncated: it is refused with the reason.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vboard {

class Board;

// The longest simulated time a setting or an option may name: well inside
// the 64-bit cycle counter at 16 MHz.
inline constexpr double kMaxSeconds = 1e9;

// One setting, checked: what it changes and to what.
struct Action {
  enum class Kind : std::uint8_t {
    Voltage,  // channel, real
    Current,  // channel, real
    Count,    // channel, count
    Id,       // integer
    Status,   // integer
    ModuleAbsent,
    ModulePresent,
    ModuleReset,
    BusStalled,
    BusRunning,
    StallAt,     // real (seconds)
    StallFrame,  // integer
    Key,         // index (key 0 or 1), flag (pressed)
    FaultNone,
    FaultStall,   // stall from stall_at, or at once
    Uart,         // text: typed into the console (USART1 RX), an event only
    Hse,          // integer: the HSE's frequency in Hz, 0 for none
    Reset,        // NRST pulled low: a system reset (an event; nothing at power-on)
    MisoXor,      // index (byte of the frame), integer (mask)
    MisoByte,     // index (byte of the frame), integer (value)
    AnalogInput,  // index (ADC input 0..15 of the pin), real (volts)
    PinLevel,     // index (port * 16 + pin, port A = 0), flag (high)
    Vref,         // real (volts)
    Vbat,         // real (volts)
    Temperature,  // real (degrees Celsius)
  };
  Kind kind = Kind::FaultNone;
  int index = 0;
  double real = 0.0;
  std::uint32_t integer = 0;
  std::int32_t count = 0;
  bool flag = false;
  std::string text;   // "key = value", as written
  std::string bytes;  // Uart: the bytes typed, escapes resolved
};

// Parses one "key" and "value"; on failure returns nothing and sets `error`.
std::optional<Action> parse_action(const std::string& key, const std::string& value,
                                   std::string& error);

struct Trigger {
  enum class Kind : std::uint8_t { Time, Frame, Console };
  Kind kind = Kind::Time;
  double seconds = 0.0;
  std::uint32_t frame = 0;
  std::string pattern;  // RE2 regular expression (pattern.h), checked
};

struct Event {
  Trigger trigger;
  Action action;
  std::string origin;  // "file:line" or "--set ..." for messages
};

// Parses a number the way settings and options take it; empty on any fault
// (with the reason in `error`).
std::optional<double> parse_seconds(const std::string& text, std::string& error);

struct Scenario {
  std::array<std::optional<double>, 8> volts{};
  std::array<std::optional<double>, 8> milliamps{};
  std::array<std::optional<std::int32_t>, 8> counts{};
  std::optional<std::uint32_t> id;
  std::uint8_t status = 0;
  bool module_absent = false;
  std::optional<double> stall_at_seconds;
  std::optional<unsigned> stall_frame;
  std::array<bool, 2> keys_pressed{};
  std::uint32_t hse_hz = 8'000'000;  // the board's crystal; 0: none fitted
  std::vector<Action> miso_faults;   // for the first frame
  // The ADC's inputs: pin voltages by input (IN0..IN15), VREF+, VBAT, the
  // die temperature; unset keeps the board's defaults.
  std::array<std::optional<double>, 16> analog_inputs{};
  std::optional<double> vref, vbat, celsius;
  // Pins held high or low from outside, by port * 16 + pin.
  std::array<std::optional<bool>, 9 * 16> pin_levels{};
  std::vector<Event> events;

  // Each returns an empty string on success, else what was wrong.
  std::string set(const std::string& key, const std::string& value);
  // "key=value" from power-on, or "key=value@SECONDS" as an event.
  std::string set(const std::string& assignment);
  // One line of the file grammar (comments already removed): a setting or
  // an event. Blank lines are accepted.
  std::string add_line(const std::string& line, const std::string& origin);
  // A whole file's text; errors name `origin` and the line.
  std::string parse(const std::string& text, const std::string& origin);
  // Reads and parses a file. A directory or a device is refused, and a read
  // error is reported as one, not taken for the end of the file.
  std::string load(const std::string& path);

  // The power-on state after `action`.
  void apply(const Action& action);
};

// Parses one event line ("at ...", "on console ..."); empty on failure.
std::optional<Event> parse_event(const std::string& line, std::string& error);

// Reads a whole text file for the scenario or a list of patterns: refuses
// directories, devices and read errors. Returns an error text or "".
std::string read_text_file(const std::string& path, std::string& text);

// Puts the scenario's power-on state into the board's models; call after
// Board::reset(). Events are left to an EventRunner (events.h).
void apply(const Scenario& scenario, Board& board);

}  // namespace vboard
