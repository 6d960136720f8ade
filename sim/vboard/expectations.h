// Console expectations: patterns the console must print, in order, each
// within a deadline in simulated time. A pattern is searched
// (ECMAScript regex_search) in each console line as it completes, without
// its line end; the next pattern is searched from the end of the match on,
// in the rest of that line and then in the lines after it.
#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace vboard {

class Expectations {
 public:
  enum class State : std::uint8_t { Waiting, Met, Failed, NotReached };
  struct Item {
    std::string pattern;
    std::regex regex;
    State state = State::Waiting;
    std::uint64_t from = 0;  // cycles: when the wait began (the previous match)
    std::uint64_t at = 0;    // cycles: when met or failed
    std::string line;        // the matching line
    std::string failure;     // why it failed
  };

  // Adds a pattern; returns what is wrong with it, or "".
  std::string add(const std::string& pattern);
  // One pattern a line; blank lines are skipped.
  std::string load(const std::string& path);
  // The wait allowed for each, in cycles, from the previous match (kNever:
  // the run's length).
  void set_timeout(std::uint64_t cycles) { timeout_ = cycles; }

  // A completed console line at `when`. Returns how many were met.
  std::size_t on_line(const std::string& line, std::uint64_t when);
  // Deadline of the one waited for now (kNever when none waits).
  std::uint64_t deadline() const;
  // The one waited for failed at `when`; the rest are not reached.
  void fail(std::uint64_t when, const std::string& why);

  bool empty() const { return items_.empty(); }
  bool all_met() const { return current_ == items_.size(); }
  bool failed() const;
  const std::vector<Item>& items() const { return items_; }
  std::size_t current() const { return current_; }
  // The console lines since the last match (or the start).
  const std::string& since_last_match() const { return since_; }

  // Multi-line report of the failure: what was expected, the console since
  // the last match, the simulated time.
  std::string failure_report() const;
  // JUnit XML of the expectations; `run_failure` (if not empty) adds a
  // failed case for the run itself (board error, firmware stopped).
  std::string junit(const std::string& suite, double run_seconds,
                    const std::string& run_failure) const;

 private:
  std::vector<Item> items_;
  std::size_t current_ = 0;
  std::uint64_t timeout_ = UINT64_MAX;
  std::uint64_t last_match_ = 0;
  std::string since_;
};

}  // namespace vboard
