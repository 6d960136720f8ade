#include "expectations.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "board.h"
#include "scenario.h"

namespace vboard {
namespace {

// Length of the well-formed UTF-8 sequence at s[i] that XML 1.0 allows
// (no surrogates, nothing past U+10FFFF, not U+FFFE or U+FFFF), else 0.
std::size_t utf8_length(const std::string& s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned b0 = byte(i);
  std::size_t n = 0;
  std::uint32_t code = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    code = b0 & 0x1FU;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    code = b0 & 0x0FU;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    code = b0 & 0x07U;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0U) != 0x80U) return 0;
    code = code << 6 | (byte(i + k) & 0x3FU);
  }
  const std::uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
      code == 0xFFFF)
    return 0;
  return n;
}

std::string hex_byte(unsigned char c) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02X", c);
  return hex;
}

// Text for an XML attribute or element. XML has no place for most control
// characters nor for bytes that are not UTF-8: those are written as the
// four characters \xHH. Tabs and line ends stay: as they are in element
// text, as character references in an attribute (where a parser would
// turn them into spaces).
std::string xml_escape(const std::string& s, bool attribute = true) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_length(s, i);
      if (n != 0) {
        out.append(s, i, n);
        i += n;
        continue;
      }
    }
    ++i;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += hex_byte(c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string seconds_text(Cycles c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", seconds_from_cycles(c));
  return buf;
}

}  // namespace

std::string printable(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c >= 0x80 ? utf8_length(s, i) : 1;
    if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7F) && c != '\t' && c != '\n')) {
      out += hex_byte(c);
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::string Expectations::add(const std::string& pattern) {
  Item item;
  item.pattern = pattern;
  std::string error;
  item.regex = Pattern::compile(pattern, error);
  if (!item.regex) return "bad pattern /" + pattern + "/: " + error;
  items_.push_back(std::move(item));
  return {};
}

bool Expectations::set_last_within(Cycles cycles) {
  if (items_.empty()) return false;
  items_.back().within = cycles;
  return true;
}

std::string Expectations::add_forbidden(const std::string& pattern) {
  Forbidden f;
  f.pattern = pattern;
  std::string error;
  f.regex = Pattern::compile(pattern, error);
  if (!f.regex) return "bad pattern /" + pattern + "/: " + error;
  forbidden_.push_back(std::move(f));
  return {};
}

void Expectations::check_forbidden(const std::string& line, const std::vector<Cycles>& times,
                                   Pattern::End end, Cycles when) {
  for (Forbidden& f : forbidden_) {
    if (f.printed || !f.regex->search(line, 0, end)) continue;
    const std::size_t stop = f.regex->earliest_end(line, 0, end);
    f.printed = true;
    f.at = stop == 0 || stop > times.size() || stop == line.size() ? when : times[stop - 1];
    f.line = line;
  }
}

const Expectations::Forbidden* Expectations::forbidden_printed() const {
  const Forbidden* first = nullptr;
  for (const Forbidden& f : forbidden_)
    if (f.printed && (first == nullptr || f.at < first->at)) first = &f;
  return first;
}

std::string Expectations::load(const std::string& path) {
  std::string text;
  const std::string error = read_text_file(path, text);
  if (!error.empty()) return error;
  std::size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (line.find('\0') != std::string::npos)
      return path + ":" + std::to_string(number) + ": a NUL byte in the line";
    const std::string bad = add(line);
    if (!bad.empty()) return path + ":" + std::to_string(number) + ": " + bad;
  }
  return {};
}

std::size_t Expectations::search(const std::string& line, const std::vector<Cycles>& times,
                                 Pattern::End end, Cycles when) {
  std::size_t met = 0;
  while (current_ < items_.size() && items_[current_].state == State::Waiting) {
    Item& item = items_[current_];
    if (!item.regex->search(line, offset_, end)) break;
    const std::size_t stop = item.regex->earliest_end(line, offset_, end);
    // The byte that completed the match; the line end for one that needs
    // it (or an empty match at the start of an empty line).
    const bool needs_end =
        stop == line.size() &&
        (end == Pattern::End::Ended && !item.regex->search(line, offset_, Pattern::End::Growing));
    const Cycles at = needs_end || stop == 0 || times.size() < stop ? when : times[stop - 1];
    item.state = State::Met;
    item.at = at;
    item.line = line;
    offset_ = stop;
    last_match_ = at;
    since_.clear();
    since_left_out_ = 0;
    matched_in_line_ = true;
    ++current_;
    ++met;
    if (current_ < items_.size()) items_[current_].from = at;
  }
  searched_ = line.size();
  return met;
}

std::size_t Expectations::on_growing(const std::string& line, const std::vector<Cycles>& times) {
  if (line.empty() || line.size() == searched_ || times.empty()) return 0;
  check_forbidden(line, times, Pattern::End::Growing, times.back());
  return search(line, times, Pattern::End::Growing, times.back());
}

std::size_t Expectations::on_line(const std::string& line, const std::vector<Cycles>& times,
                                  Cycles when) {
  check_forbidden(line, times, Pattern::End::Ended, when);
  const std::size_t met = search(line, times, Pattern::End::Ended, when);
  if (!matched_in_line_) {
    since_ += line;
    since_ += '\n';
  } else if (offset_ < line.size()) {
    since_ = line.substr(offset_) + '\n';
  }
  // A run that waits long keeps the last lines only.
  if (since_.size() > 2 * kSinceKept) {
    std::size_t cut = since_.find('\n', since_.size() - kSinceKept);
    cut = cut == std::string::npos ? since_.size() - kSinceKept : cut + 1;
    since_left_out_ += static_cast<std::uint64_t>(
        std::count(since_.begin(), since_.begin() + static_cast<std::ptrdiff_t>(cut), '\n'));
    since_.erase(0, cut);
  }
  offset_ = 0;
  searched_ = 0;
  matched_in_line_ = false;
  return met;
}

Cycles Expectations::deadline() const {
  if (current_ >= items_.size() || items_[current_].state != State::Waiting) return kNever;
  const Cycles from = items_[current_].from;
  const Cycles wait = items_[current_].within.value_or(timeout_);
  return wait == kNever || kNever - from < wait ? kNever : from + wait;
}

void Expectations::fail(Cycles when, const std::string& why) {
  if (current_ >= items_.size() || items_[current_].state != State::Waiting) return;
  items_[current_].state = State::Failed;
  items_[current_].at = when;
  items_[current_].failure = why;
  for (std::size_t i = current_ + 1; i < items_.size(); ++i) items_[i].state = State::NotReached;
}

bool Expectations::failed() const {
  return (current_ < items_.size() && items_[current_].state == State::Failed) ||
         forbidden_printed() != nullptr;
}

std::string Expectations::failure_report() const {
  if (const Forbidden* f = forbidden_printed())
    return "the console printed /" + f->pattern + "/, which it must not, at " +
           seconds_text(f->at) + " s simulated:\n    | " + printable(f->line) + "\n";
  if (!failed()) return {};
  const Item& item = items_[current_];
  std::string out = "expectation " + std::to_string(current_ + 1) + " of " +
                    std::to_string(items_.size()) + " not met at " + seconds_text(item.at) +
                    " s simulated: /" + item.pattern + "/\n  " + item.failure + "\n";
  out += "  console since the last match (" +
         (current_ == 0 ? std::string("the start") : seconds_text(last_match_) + " s") + "):\n";
  if (since_left_out_ != 0)
    out += "    (" + std::to_string(since_left_out_) + " lines before these left out)\n";
  if (since_.empty()) out += "    (nothing)\n";
  std::size_t start = 0;
  while (start < since_.size()) {
    auto end = since_.find('\n', start);
    if (end == std::string::npos) end = since_.size();
    out += "    | " + since_.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

std::string Expectations::junit(const std::string& suite, double run_seconds,
                                const std::string& run_failure,
                                const std::string& expected_end) const {
  std::size_t failures = run_failure.empty() ? 0 : 1, skipped = 0;
  for (const Item& i : items_) {
    failures += i.state == State::Failed || i.state == State::Waiting;
    skipped += i.state == State::NotReached;
  }
  for (const Forbidden& f : forbidden_) failures += f.printed;
  const std::size_t tests = items_.size() + forbidden_.size() + (run_failure.empty() ? 0 : 1) +
                            (expected_end.empty() ? 0 : 1);
  char head[256];
  std::snprintf(head, sizeof head,
                "<testsuite name=\"%s\" tests=\"%zu\" failures=\"%zu\" errors=\"0\" "
                "skipped=\"%zu\" time=\"%.6f\">\n",
                xml_escape(suite).c_str(), tests, failures, skipped, run_seconds);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  out += head;
  const std::string report = report_.empty() ? std::string()
                                             : "<properties><property name=\"report\" value=\"" +
                                                   xml_escape(report_) + "\"/></properties>";
  if (!report.empty()) out += "  " + report + "\n";
  for (std::size_t n = 0; n < items_.size(); ++n) {
    const Item& i = items_[n];
    const Cycles end = i.state == State::Met || i.state == State::Failed ? i.at : i.from;
    out += "  <testcase classname=\"" + xml_escape(suite) + ".console\" name=\"" +
           xml_escape(std::to_string(n + 1) + ": /" + i.pattern + "/") + "\" time=\"" +
           seconds_text(end - i.from) + "\">\n";
    if (!report.empty()) out += "    " + report + "\n";
    switch (i.state) {
      case State::Met:
        out += "    <system-out>" + xml_escape(seconds_text(i.at) + " s: " + i.line, false) +
               "</system-out>\n";
        break;
      case State::Failed:
        out += "    <failure message=\"" + xml_escape(i.failure) + "\">" +
               xml_escape(failure_report(), false) + "</failure>\n";
        break;
      case State::Waiting:
        out += "    <failure message=\"not met\"/>\n";
        break;
      case State::NotReached:
        out += "    <skipped message=\"an earlier expectation failed\"/>\n";
        break;
    }
    out += "  </testcase>\n";
  }
  for (const Forbidden& f : forbidden_) {
    out += "  <testcase classname=\"" + xml_escape(suite) + ".console\" name=\"" +
           xml_escape("never: /" + f.pattern + "/") + "\" time=\"" +
           seconds_text(cycles_from_seconds(run_seconds)) + "\">\n";
    if (!report.empty()) out += "    " + report + "\n";
    if (f.printed)
      out += "    <failure message=\"printed at " + seconds_text(f.at) + " s\">" +
             xml_escape(f.line, false) + "</failure>\n";
    out += "  </testcase>\n";
  }
  if (!expected_end.empty())
    out += "  <testcase classname=\"" + xml_escape(suite) + "\" name=\"run stops for good\">\n" +
           (report.empty() ? "" : "    " + report + "\n") + "    <system-out>" +
           xml_escape(expected_end, false) + "</system-out>\n  </testcase>\n";
  if (!run_failure.empty())
    out += "  <testcase classname=\"" + xml_escape(suite) + "\" name=\"run\">\n" +
           (report.empty() ? "" : "    " + report + "\n") + "    <failure message=\"" +
           xml_escape(run_failure) + "\"/>\n  </testcase>\n";
  out += "</testsuite>\n</testsuites>\n";
  return out;
}

}  // namespace vboard
