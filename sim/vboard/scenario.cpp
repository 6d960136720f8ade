#include "scenario.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

#include "board.h"
#include "pattern.h"

namespace vboard {
namespace {

// A scenario or pattern file is a few lines; anything this large is a
// mistake (a log or an image given by accident).
constexpr std::size_t kMaxFileBytes = 1U << 20;

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

bool starts_with(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

bool ends_with(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A finite real number, the whole text.
std::optional<double> parse_real(const std::string& s, std::string& error) {
  if (s.empty()) {
    error = "a number is missing";
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end == nullptr || *end != '\0') {
    error = "'" + s + "' is not a number";
    return std::nullopt;
  }
  if (!std::isfinite(v)) {
    error = "'" + s + "' is not a finite number";
    return std::nullopt;
  }
  return v;
}

// An integer in [lo, hi], decimal or 0x hex, with an optional sign.
std::optional<std::int64_t> parse_integer(const std::string& s, std::int64_t lo, std::int64_t hi,
                                          std::string& error) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int base = 10;
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  const std::string digits = s.substr(i);
  const char* allowed = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
  if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos) {
    error = "'" + s + "' is not an integer (decimal or 0x hex)";
    return std::nullopt;
  }
  errno = 0;
  const unsigned long long magnitude = std::strtoull(digits.c_str(), nullptr, base);
  const auto range = [&] {
    error = "'" + s + "' is out of range " + std::to_string(lo) + ".." + std::to_string(hi);
    return std::nullopt;
  };
  if (errno == ERANGE || magnitude > (1ULL << 62)) return range();
  const std::int64_t v =
      negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  if (v < lo || v > hi) return range();
  return v;
}

template <typename T>
std::optional<T> parse_choice(const std::string& value, const char* a, T va, const char* b, T vb,
                              std::string& error, const std::string& key) {
  if (value == a) return va;
  if (value == b) return vb;
  error = key + " must be " + a + " or " + b + ", not '" + value + "'";
  return std::nullopt;
}

// Removes a '#' comment; inside the /pattern/ of a console event a '#' is
// part of the pattern.
std::string strip_comment(const std::string& line) {
  std::size_t from = 0;
  const std::string t = trim(line);
  if (starts_with(t, "on console")) {
    const auto open = line.find('/');
    if (open != std::string::npos) {
      for (std::size_t i = open + 1; i < line.size(); ++i) {
        if (line[i] == '\\') {
          ++i;
        } else if (line[i] == '/') {
          from = i + 1;
          break;
        }
      }
    }
  }
  const auto hash = line.find('#', from);
  return hash == std::string::npos ? line : line.substr(0, hash);
}

// "TEXT" with C escapes, the whole of `text`.
std::optional<std::string> parse_quoted(const std::string& text, std::string& error) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
    error = "the text goes between double quotes: uart \"help\\r\"";
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      error = "a '\"' inside the text is written \\\"";
      return std::nullopt;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 2 >= text.size()) {
      error = "the text ends in a lone '\\'";
      return std::nullopt;
    }
    const char e = text[++i];
    switch (e) {
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
      case '"':
        out += e;
        break;
      case 'x': {
        const std::string hex = text.substr(i + 1, 2);
        if (i + 3 >= text.size() || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
          error = "\\x takes two hex digits";
          return std::nullopt;
        }
        out += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
        break;
      }
      default:
        error = std::string("unknown escape \\") + e;
        return std::nullopt;
    }
  }
  return out;
}

// "miso byte N xor MASK" or "miso byte N = VALUE" (split at '=' into `key`
// and `value` already, or whole in `key` with `value` empty).
std::optional<Action> parse_miso(const std::string& key, const std::string* value,
                                 std::string& error) {
  Action a;
  a.text = trim(key) + (value != nullptr ? " = " + trim(*value) : "");
  const auto fail = [&](const std::string& why) -> std::optional<Action> {
    error = why + " in '" + a.text + "'";
    return std::nullopt;
  };
  std::vector<std::string> words;
  std::istringstream in(key);
  for (std::string w; in >> w;) words.push_back(w);
  const std::size_t expected = value != nullptr ? 3 : 5;
  if (words.size() != expected || words[0] != "miso" || words[1] != "byte" ||
      (value == nullptr && words[3] != "xor"))
    return fail("a corrupted MISO byte is 'miso byte N xor MASK' or 'miso byte N = VALUE'");
  std::string why;
  const auto n = parse_integer(words[2], 0, 0xFF, why);
  if (!n) return fail("byte of the frame: " + why);
  const auto v = parse_integer(value != nullptr ? trim(*value) : words[4], 0, 0xFF, why);
  if (!v) return fail((value != nullptr ? "byte value: " : "mask: ") + why);
  if (value == nullptr && *v == 0) return fail("a mask of 0 flips no bit");
  a.kind = value != nullptr ? Action::Kind::MisoByte : Action::Kind::MisoXor;
  a.index = static_cast<int>(*n);
  a.integer = static_cast<std::uint32_t>(*v);
  return a;
}

// The pin of a pin's setting ("pa3.voltage", "pc13.level": port a..i, pin
// 0..15), by the key's suffix.
struct PinKey {
  char port;
  int pin;
};
std::optional<PinKey> pin_key(const std::string& key, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  if (key.size() < 3 + n || key[0] != 'p' || !ends_with(key, suffix)) return std::nullopt;
  const char port = key[1];
  const std::string number = key.substr(2, key.size() - 2 - n);
  if (port < 'a' || port > 'i' || number.empty() || number.size() > 2 ||
      !std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(c) != 0; }) ||
      (number.size() == 2 && number[0] == '0'))
    return std::nullopt;
  const int pin = std::stoi(number);
  if (pin > 15) return std::nullopt;
  return PinKey{port, pin};
}

// The ADC input of a pin's voltage setting ("pa3.voltage": IN3; "pb1.voltage":
// IN9; "pc5.voltage": IN15), if the pin has one.
std::optional<int> analog_input(const std::string& key) {
  const auto p = pin_key(key, ".voltage");
  if (!p) return std::nullopt;
  const auto [port, pin] = *p;
  if (port == 'a' && pin <= 7) return pin;
  if (port == 'b' && pin <= 1) return 8 + pin;
  if (port == 'c' && pin <= 5) return 10 + pin;
  return std::nullopt;
}

std::optional<Action> parse_assignment(const std::string& text, std::string& error) {
  const std::string t = trim(text);
  if (t.rfind("uart", 0) == 0 && t.size() > 4 && (t[4] == ' ' || t[4] == '\t' || t[4] == '"')) {
    Action a;
    a.kind = Action::Kind::Uart;
    a.text = t;
    std::string why;
    const auto bytes = parse_quoted(trim(t.substr(4)), why);
    if (!bytes) {
      error = why + " in '" + t + "'";
      return std::nullopt;
    }
    a.bytes = *bytes;
    return a;
  }
  if (starts_with(trim(text), "miso") && text.find('=') == std::string::npos)
    return parse_miso(text, nullptr, error);
  const auto eq = text.find('=');
  if (eq == std::string::npos) {
    error = "expected key = value, got '" + trim(text) + "'";
    return std::nullopt;
  }
  return parse_action(text.substr(0, eq), text.substr(eq + 1), error);
}

std::string not_at_power_on(const Action& a) {
  return "console input is an event ('at 5 s: " + a.text + "'), not a power-on setting";
}

}  // namespace

std::optional<double> parse_seconds(const std::string& text, std::string& error) {
  const auto v = parse_real(trim(text), error);
  if (!v) return std::nullopt;
  if (*v < 0.0 || *v > kMaxSeconds) {
    error = "'" + trim(text) + "' seconds is out of range 0.." + std::to_string(kMaxSeconds);
    return std::nullopt;
  }
  return v;
}

std::optional<Action> parse_action(const std::string& raw_key, const std::string& raw_value,
                                   std::string& error) {
  using Kind = Action::Kind;
  const std::string key = trim(raw_key), value = trim(raw_value);
  if (starts_with(key, "miso")) return parse_miso(key, &value, error);
  Action a;
  a.text = key + " = " + value;
  const auto fail = [&](const std::string& why) -> std::optional<Action> {
    error = why + " in '" + a.text + "'";
    return std::nullopt;
  };
  if (key.size() > 3 && starts_with(key, "ch") && key[3] == '.') {
    const int ch = key[2] - '0';
    if (ch < 1 || ch > 8 || !std::isdigit(static_cast<unsigned char>(key[2])))
      return fail("channel must be 1..8");
    a.index = ch;
    const std::string what = key.substr(4);
    std::string why;
    if (what == "voltage" || what == "current") {
      const auto v = parse_real(value, why);
      if (!v) return fail(why);
      a.kind = what == "voltage" ? Kind::Voltage : Kind::Current;
      a.real = *v;
      return a;
    }
    if (what == "count") {
      const auto n = parse_integer(value, -0x800000, 0xFFFFFF, why);
      if (!n) return fail(why);
      a.kind = Kind::Count;
      // 0x800000..0xFFFFFF: the 24-bit two's-complement pattern of a negative count.
      a.count = static_cast<std::int32_t>(*n > 0x7FFFFF ? *n - 0x1000000 : *n);
      return a;
    }
    return fail("a channel has voltage, current and count");
  }
  std::string why;
  const auto ranged = [&](double low, double high, const char* unit) -> std::optional<double> {
    const auto v = parse_real(value, why);
    if (!v) return std::nullopt;
    if (*v < low || *v > high) {
      char range[80];
      std::snprintf(range, sizeof range, "out of range %g..%g %s", low, high, unit);
      why = range;
      return std::nullopt;
    }
    return v;
  };
  if (const auto input = analog_input(key)) {
    // Pins take what the absolute maximum ratings allow, -0.3 V to 4 V.
    const auto v = ranged(-0.3, 4.0, "V");
    if (!v) return fail(why);
    a.kind = Kind::AnalogInput;
    a.index = *input;
    a.real = *v;
    return a;
  }
  if (const auto pin = pin_key(key, ".level")) {
    const auto high = parse_choice(value, "high", true, "low", false, why, key);
    if (!high) return fail(why);
    a.kind = Kind::PinLevel;
    a.index = (pin->port - 'a') * 16 + pin->pin;
    a.flag = *high;
    return a;
  }
  if (key == "vref" || key == "vbat" || key == "temperature") {
    const auto v = key == "vref"   ? ranged(1.8, 3.6, "V")
                   : key == "vbat" ? ranged(1.65, 3.6, "V")
                                   : ranged(-40.0, 125.0, "degrees C");
    if (!v) return fail(why);
    a.kind = key == "vref" ? Kind::Vref : key == "vbat" ? Kind::Vbat : Kind::Temperature;
    a.real = *v;
    return a;
  }
  if (ends_with(key, ".voltage") && key.size() > 1 && key[0] == 'p')
    return fail("not an ADC input: the pins with one are pa0..pa7, pb0, pb1 and pc0..pc5");
  if (key == "id") {
    const auto n = parse_integer(value, 0, 0xFFFFFFFF, why);
    if (!n) return fail(why);
    a.kind = Kind::Id;
    a.integer = static_cast<std::uint32_t>(*n);
  } else if (key == "status") {
    const auto n = parse_integer(value, 0, 0xFF, why);
    if (!n) return fail(why);
    a.kind = Kind::Status;
    a.integer = static_cast<std::uint32_t>(*n);
  } else if (key == "module") {
    if (value == "absent") {
      a.kind = Kind::ModuleAbsent;
    } else if (value == "present") {
      a.kind = Kind::ModulePresent;
    } else if (value == "reset") {
      a.kind = Kind::ModuleReset;
    } else {
      return fail("module must be absent, present or reset");
    }
  } else if (key == "bus") {
    const auto k =
        parse_choice(value, "stalled", Kind::BusStalled, "running", Kind::BusRunning, why, key);
    if (!k) return fail(why);
    a.kind = *k;
  } else if (key == "fault") {
    if (value == "none") {
      a.kind = Kind::FaultNone;
    } else if (value == "absent") {
      a.kind = Kind::ModuleAbsent;
    } else if (value == "stall") {
      a.kind = Kind::FaultStall;
    } else {
      return fail("fault must be none, absent or stall");
    }
  } else if (key == "stall_at") {
    const auto s = parse_seconds(value, why);
    if (!s) return fail(why);
    a.kind = Kind::StallAt;
    a.real = *s;
  } else if (key == "stall_frame") {
    const auto n = parse_integer(value, 0, std::numeric_limits<std::uint32_t>::max(), why);
    if (!n) return fail(why);
    a.kind = Kind::StallFrame;
    a.integer = static_cast<std::uint32_t>(*n);
  } else if (key == "reset") {
    if (value != "pin") return fail("reset must be pin (NRST pulled low)");
    a.kind = Kind::Reset;
  } else if (key == "hse") {
    // An external clock (bypass) may run from 1 to 50 MHz.
    if (value == "absent") {
      a.integer = 0;
    } else {
      const auto mhz = parse_real(value, why);
      if (!mhz) return fail(why);
      if (!(*mhz >= 1.0 && *mhz <= 50.0)) return fail("hse must be absent or 1..50 (MHz)");
      a.integer = static_cast<std::uint32_t>(*mhz * 1e6 + 0.5);
    }
    a.kind = Kind::Hse;
  } else if (key == "key0" || key == "key1") {
    const auto p = parse_choice(value, "pressed", true, "released", false, why, key);
    if (!p) return fail(why);
    a.kind = Kind::Key;
    a.index = key == "key0" ? 0 : 1;
    a.flag = *p;
  } else {
    return fail("unknown setting");
  }
  return a;
}

std::optional<Event> parse_event(const std::string& raw, std::string& error) {
  const std::string line = trim(raw);
  Event e;
  std::string rest;
  if (starts_with(line, "at ") || starts_with(line, "at\t")) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      error = "an event needs ':' before its setting";
      return std::nullopt;
    }
    std::string when = trim(line.substr(2, colon - 2));
    rest = line.substr(colon + 1);
    if (starts_with(when, "frame")) {
      const auto n =
          parse_integer(trim(when.substr(5)), 0, std::numeric_limits<std::uint32_t>::max(), error);
      if (!n) {
        error = "frame number: " + error;
        return std::nullopt;
      }
      e.trigger.kind = Trigger::Kind::Frame;
      e.trigger.frame = static_cast<std::uint32_t>(*n);
    } else {
      if (!when.empty() && when.back() == 's') when = trim(when.substr(0, when.size() - 1));
      const auto s = parse_seconds(when, error);
      if (!s) {
        error = "event time: " + error;
        return std::nullopt;
      }
      e.trigger.kind = Trigger::Kind::Time;
      e.trigger.seconds = *s;
    }
  } else if (starts_with(line, "on ")) {
    const std::string source = trim(line.substr(3));
    if (!starts_with(source, "console")) {
      error = "events come 'on console /pattern/', not 'on " + source + "'";
      return std::nullopt;
    }
    const auto open = line.find('/');
    if (open == std::string::npos || trim(line.substr(3, open - 3)) != "console") {
      error = "the console pattern goes between slashes: on console /pattern/: key = value";
      return std::nullopt;
    }
    std::string pattern;
    std::size_t close = std::string::npos;
    for (std::size_t i = open + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '/') {
        pattern += '/';
        ++i;
      } else if (line[i] == '\\' && i + 1 < line.size()) {
        pattern += line.substr(i, 2);
        ++i;
      } else if (line[i] == '/') {
        close = i;
        break;
      } else {
        pattern += line[i];
      }
    }
    if (close == std::string::npos) {
      error = "the console pattern has no closing '/'";
      return std::nullopt;
    }
    const std::string after = trim(line.substr(close + 1));
    if (after.empty() || after[0] != ':') {
      error = "an event needs ':' after its pattern";
      return std::nullopt;
    }
    std::string why;
    if (!Pattern::compile(pattern, why)) {
      error = "bad pattern /" + pattern + "/: " + why;
      return std::nullopt;
    }
    e.trigger.kind = Trigger::Kind::Console;
    e.trigger.pattern = pattern;
    rest = after.substr(1);
  } else {
    error = "an event starts with 'at' or 'on console'";
    return std::nullopt;
  }
  const auto action = parse_assignment(rest, error);
  if (!action) return std::nullopt;
  e.action = *action;
  return e;
}

void Scenario::apply(const Action& a) {
  using Kind = Action::Kind;
  const auto i = static_cast<std::size_t>(a.index - 1);
  switch (a.kind) {
    case Kind::Voltage:
      volts[i] = a.real;
      break;
    case Kind::Current:
      milliamps[i] = a.real;
      break;
    case Kind::Count:
      // A count stands for both units: it replaces the signals set before it.
      counts[i] = a.count;
      volts[i].reset();
      milliamps[i].reset();
      break;
    case Kind::Id:
      id = a.integer;
      break;
    case Kind::Status:
      status = static_cast<std::uint8_t>(a.integer);
      break;
    case Kind::ModuleAbsent:
      module_absent = true;
      break;
    case Kind::ModulePresent:
      module_absent = false;
      break;
    case Kind::ModuleReset:
      break;  // at power-on the module starts from its reset values anyway
    case Kind::BusStalled:
      stall_at_seconds = 0.0;
      break;
    case Kind::BusRunning:
      stall_at_seconds.reset();
      stall_frame.reset();
      break;
    case Kind::StallAt:
      stall_at_seconds = a.real;
      break;
    case Kind::StallFrame:
      stall_frame = a.integer;
      break;
    case Kind::Key:
      keys_pressed[static_cast<std::size_t>(a.index)] = a.flag;
      break;
    case Kind::FaultNone:
      module_absent = false;
      stall_at_seconds.reset();
      stall_frame.reset();
      break;
    case Kind::FaultStall:
      if (!stall_at_seconds && !stall_frame) stall_at_seconds = 0.0;
      break;
    case Kind::Uart:
      break;  // input in time, not a state
    case Kind::Hse:
      hse_hz = a.integer;
      break;
    case Kind::Reset:
      break;  // an event: at power-on the board is in reset anyway
    case Kind::MisoXor:
    case Kind::MisoByte:
      miso_faults.push_back(a);
      break;
    case Kind::AnalogInput:
      analog_inputs[static_cast<std::size_t>(a.index)] = a.real;
      break;
    case Kind::PinLevel:
      pin_levels[static_cast<std::size_t>(a.index)] = a.flag;
      break;
    case Kind::Vref:
      vref = a.real;
      break;
    case Kind::Vbat:
      vbat = a.real;
      break;
    case Kind::Temperature:
      celsius = a.real;
      break;
  }
}

std::string Scenario::set(const std::string& key, const std::string& value) {
  std::string error;
  const auto action = parse_action(key, value, error);
  if (!action) return error;
  apply(*action);
  return {};
}

std::string Scenario::set(const std::string& assignment) {
  const auto at = assignment.rfind('@');
  if (at == std::string::npos) {
    std::string error;
    const auto action = parse_assignment(assignment, error);
    if (!action) return error;
    if (action->kind == Action::Kind::Uart) return not_at_power_on(*action);
    apply(*action);
    return {};
  }
  std::string error;
  const auto seconds = parse_seconds(assignment.substr(at + 1), error);
  if (!seconds) return "time after '@': " + error;
  const auto action = parse_assignment(assignment.substr(0, at), error);
  if (!action) return error;
  Event e;
  e.trigger.kind = Trigger::Kind::Time;
  e.trigger.seconds = *seconds;
  e.action = *action;
  e.origin = "--set " + assignment;
  events.push_back(e);
  return {};
}

std::string Scenario::add_line(const std::string& raw, const std::string& origin) {
  const std::string line = trim(strip_comment(raw));
  if (line.empty()) return {};
  std::string error;
  if (starts_with(line, "at ") || starts_with(line, "at\t") || starts_with(line, "on ")) {
    auto e = parse_event(line, error);
    if (!e) return error;
    e->origin = origin;
    events.push_back(*e);
    return {};
  }
  const auto action = parse_assignment(line, error);
  if (!action) return error;
  if (action->kind == Action::Kind::Uart) return not_at_power_on(*action);
  apply(*action);
  return {};
}

std::string Scenario::parse(const std::string& text, const std::string& origin) {
  std::size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::string where = origin + ":" + std::to_string(number);
    if (line.find('\0') != std::string::npos) return where + ": a NUL byte in the line";
    const std::string error = add_line(line, where);
    if (!error.empty()) return where + ": " + error;
  }
  return {};
}

std::string read_text_file(const std::string& path, std::string& text) {
  text.clear();
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"),
                                                          &std::fclose);
  if (!f) return path + ": cannot open: " + std::strerror(errno);
  struct stat st {};
  if (fstat(fileno(f.get()), &st) != 0) return path + ": " + std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return path + ": is a directory, not a file";
  // A pipe (a shell's <(...)) is read like a file; a terminal or any other
  // device is not a scenario.
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return path + ": is a device, not a file";
  char buffer[4096];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f.get());
    text.append(buffer, n);
    if (text.size() > kMaxFileBytes)
      return path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes";
    if (n < sizeof buffer) {
      if (std::ferror(f.get())) return path + ": read error: " + std::strerror(errno);
      break;
    }
  }
  return {};
}

std::string Scenario::load(const std::string& path) {
  std::string text;
  const std::string error = read_text_file(path, text);
  if (!error.empty()) return error;
  return parse(text, path);
}

void apply(const Scenario& s, Board& board) {
  sim::KolvaModule& module = board.module();
  for (int ch = 1; ch <= 8; ++ch) {
    const auto i = static_cast<std::size_t>(ch - 1);
    if (s.counts[i]) module.set_count(ch, *s.counts[i]);
    if (s.volts[i]) module.set_voltage(ch, *s.volts[i]);
    if (s.milliamps[i]) module.set_current(ch, *s.milliamps[i]);
  }
  if (s.id) module.set_identifier(*s.id);
  if (s.status != 0) module.raise_status(s.status);
  module.set_present(!s.module_absent);
  SpiBus& bus = board.spi3().bus();
  if (s.stall_at_seconds) bus.stall_at(board.timebase().cycles_at(*s.stall_at_seconds));
  if (s.stall_frame) bus.stall_at_frame(*s.stall_frame);
  for (int key = 0; key < 2; ++key)
    board.carrier().press(key, s.keys_pressed[static_cast<std::size_t>(key)]);
  board.set_hse(s.hse_hz);
  for (const Action& a : s.miso_faults)
    bus.corrupt_miso(static_cast<unsigned>(a.index), static_cast<std::uint8_t>(a.integer),
                     a.kind == Action::Kind::MisoByte);
  for (std::size_t i = 0; i < s.pin_levels.size(); ++i)
    if (s.pin_levels[i])
      board.set_pin_level(static_cast<char>('A' + i / 16), static_cast<int>(i % 16),
                          s.pin_levels[i]);
  AnalogSupply& analog = board.analog();
  for (std::size_t i = 0; i < s.analog_inputs.size(); ++i)
    if (s.analog_inputs[i]) analog.inputs[i] = *s.analog_inputs[i];
  if (s.vref) analog.vref = *s.vref;
  if (s.vbat) analog.vbat = *s.vbat;
  if (s.celsius) analog.celsius = *s.celsius;
}

}  // namespace vboard
