#include "scenario.h"

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "board.h"

namespace vboard {
namespace {

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Finite numbers only: NaN and the infinities are no signal and no time.
bool to_double(const std::string& s, double& out) {
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return !s.empty() && end != nullptr && *end == '\0' && std::isfinite(out);
}

// Far past any run, and its cycle count still fits the board's clock.
constexpr double kLatestStallSeconds = seconds_from_cycles(kNever / 2);

bool to_long(const std::string& s, long long& out) {
  char* end = nullptr;
  out = std::strtoll(s.c_str(), &end, 0);
  return !s.empty() && end != nullptr && *end == '\0';
}

}  // namespace

std::string Scenario::set(const std::string& raw_key, const std::string& raw_value) {
  const std::string key = trim(raw_key), value = trim(raw_value);
  if (key.size() > 3 && key.compare(0, 2, "ch") == 0 && key[3] == '.') {
    const int ch = key[2] - '0';
    if (ch < 1 || ch > 8) return "channel must be 1..8 in '" + key + "'";
    const std::string what = key.substr(4);
    const auto i = static_cast<std::size_t>(ch - 1);
    double d = 0;
    long long n = 0;
    if (what == "voltage" && to_double(value, d))
      volts[i] = d;
    else if (what == "current" && to_double(value, d))
      milliamps[i] = d;
    else if (what == "count" && to_long(value, n))
      counts[i] = static_cast<std::int32_t>(n);
    else
      return "bad channel setting '" + key + " = " + value + "'";
    return {};
  }
  long long n = 0;
  double d = 0;
  if (key == "id" && to_long(value, n)) {
    id = static_cast<std::uint32_t>(n);
  } else if (key == "status" && to_long(value, n) && n >= 0 && n <= 0xFF) {
    status = static_cast<std::uint8_t>(n);
  } else if (key == "fault") {
    if (value == "none") {
      module_absent = false;
      stall_at_seconds.reset();
      stall_frame.reset();
    } else if (value == "absent") {
      module_absent = true;
    } else if (value == "stall") {
      if (!stall_at_seconds && !stall_frame) stall_at_seconds = 0.0;
    } else {
      return "fault must be none, absent or stall, not '" + value + "'";
    }
  } else if (key == "stall_at" && to_double(value, d) && d >= 0 && d <= kLatestStallSeconds) {
    stall_at_seconds = d;
  } else if (key == "stall_frame" && to_long(value, n) && n >= 0) {
    stall_frame = static_cast<unsigned>(n);
  } else if ((key == "key0" || key == "key1") && (value == "pressed" || value == "released")) {
    keys_pressed[key == "key0" ? 0U : 1U] = value == "pressed";
  } else {
    return "unknown or bad setting '" + key + " = " + value + "'";
  }
  return {};
}

std::string Scenario::set(const std::string& assignment) {
  const auto eq = assignment.find('=');
  if (eq == std::string::npos) return "expected key=value, got '" + assignment + "'";
  return set(assignment.substr(0, eq), assignment.substr(eq + 1));
}

std::string Scenario::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return path + ": cannot open";
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    if (trim(line).empty()) continue;
    const std::string error = set(line);
    if (!error.empty()) return path + ":" + std::to_string(number) + ": " + error;
  }
  return {};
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
  board.set_module_absent(s.module_absent);
  if (s.stall_at_seconds) board.stall_bus_at(cycles_from_seconds(*s.stall_at_seconds));
  if (s.stall_frame) board.stall_bus_at_frame(*s.stall_frame);
  for (int key = 0; key < 2; ++key)
    board.carrier().press(key, s.keys_pressed[static_cast<std::size_t>(key)]);
}

}  // namespace vboard
