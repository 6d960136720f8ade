#include "expectations.h"

#include <cinttypes>
#include <cstdio>

#include "board.h"
#include "scenario.h"

namespace vboard {
namespace {

std::string xml_escape(const std::string& s) {
  std::string out;
  for (const char c : s) {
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
      default:
        // XML 1.0 has no place for other control characters.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t')
          out += "?";
        else
          out += c;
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

std::string Expectations::add(const std::string& pattern) {
  Item item;
  item.pattern = pattern;
  try {
    item.regex = std::regex(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return "bad pattern /" + pattern + "/: " + e.what();
  }
  items_.push_back(std::move(item));
  return {};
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

std::size_t Expectations::on_line(const std::string& line, Cycles when) {
  std::size_t met = 0;
  std::size_t offset = 0;
  while (current_ < items_.size() && items_[current_].state == State::Waiting) {
    Item& item = items_[current_];
    std::smatch m;
    const auto begin = line.begin() + static_cast<std::ptrdiff_t>(offset);
    if (!std::regex_search(begin, line.end(), m, item.regex)) break;
    item.state = State::Met;
    item.at = when;
    item.line = line;
    offset += static_cast<std::size_t>(m.position(0) + m.length(0));
    last_match_ = when;
    since_.clear();
    ++current_;
    ++met;
    if (current_ < items_.size()) items_[current_].from = when;
  }
  if (met == 0) {
    since_ += line;
    since_ += '\n';
  } else if (offset < line.size()) {
    since_ = line.substr(offset) + '\n';
  }
  return met;
}

Cycles Expectations::deadline() const {
  if (current_ >= items_.size() || items_[current_].state != State::Waiting) return kNever;
  const Cycles from = items_[current_].from;
  return timeout_ == kNever || kNever - from < timeout_ ? kNever : from + timeout_;
}

void Expectations::fail(Cycles when, const std::string& why) {
  if (current_ >= items_.size() || items_[current_].state != State::Waiting) return;
  items_[current_].state = State::Failed;
  items_[current_].at = when;
  items_[current_].failure = why;
  for (std::size_t i = current_ + 1; i < items_.size(); ++i) items_[i].state = State::NotReached;
}

bool Expectations::failed() const {
  return current_ < items_.size() && items_[current_].state == State::Failed;
}

std::string Expectations::failure_report() const {
  if (!failed()) return {};
  const Item& item = items_[current_];
  std::string out = "expectation " + std::to_string(current_ + 1) + " of " +
                    std::to_string(items_.size()) + " not met at " + seconds_text(item.at) +
                    " s simulated: /" + item.pattern + "/\n  " + item.failure + "\n";
  out += "  console since the last match (" +
         (current_ == 0 ? std::string("the start") : seconds_text(last_match_) + " s") + "):\n";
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
                                const std::string& run_failure) const {
  std::size_t failures = run_failure.empty() ? 0 : 1, skipped = 0;
  for (const Item& i : items_) {
    failures += i.state == State::Failed || i.state == State::Waiting;
    skipped += i.state == State::NotReached;
  }
  const std::size_t tests = items_.size() + (run_failure.empty() ? 0 : 1);
  char head[256];
  std::snprintf(head, sizeof head,
                "<testsuite name=\"%s\" tests=\"%zu\" failures=\"%zu\" errors=\"0\" "
                "skipped=\"%zu\" time=\"%.6f\">\n",
                xml_escape(suite).c_str(), tests, failures, skipped, run_seconds);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  out += head;
  for (std::size_t n = 0; n < items_.size(); ++n) {
    const Item& i = items_[n];
    const Cycles end = i.state == State::Met || i.state == State::Failed ? i.at : i.from;
    out += "  <testcase classname=\"" + xml_escape(suite) + ".console\" name=\"" +
           xml_escape(std::to_string(n + 1) + ": /" + i.pattern + "/") + "\" time=\"" +
           seconds_text(end - i.from) + "\">\n";
    switch (i.state) {
      case State::Met:
        out += "    <system-out>" + xml_escape(seconds_text(i.at) + " s: " + i.line) +
               "</system-out>\n";
        break;
      case State::Failed:
        out += "    <failure message=\"" + xml_escape(i.failure) + "\">" +
               xml_escape(failure_report()) + "</failure>\n";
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
  if (!run_failure.empty())
    out += "  <testcase classname=\"" + xml_escape(suite) +
           "\" name=\"run\">\n    <failure message=\"" + xml_escape(run_failure) +
           "\"/>\n  </testcase>\n";
  out += "</testsuite>\n</testsuites>\n";
  return out;
}

}  // namespace vboard
