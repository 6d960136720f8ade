// Console expectations: patterns the console must print, in order, each
// within a deadline in simulated time. A pattern (RE2, pattern.h) is
// searched in each console line without its line end, as the line grows:
// it is met at the byte that completes its first match (a match that needs
// `$`, as the line ends). The next pattern is searched from the end of that
// match on, in the rest of the line and then in the lines after it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pattern.h"

namespace vboard {

// Text as UTF-8 that any reader takes: bytes that are not UTF-8, and
// control characters other than tab and line end, as \xHH.
std::string printable(const std::string& text);

class Expectations {
 public:
  enum class State : std::uint8_t { Waiting, Met, Failed, NotReached };
  struct Item {
    std::string pattern;
    std::shared_ptr<const Pattern> regex;
    State state = State::Waiting;
    std::uint64_t from = 0;  // cycles: when the wait began (the previous match)
    std::uint64_t at = 0;    // cycles: when met or failed
    std::string line;        // the matching line
    std::string failure;     // why it failed
    // Its own wait from the previous match (--within), else the common one.
    std::optional<std::uint64_t> within;
  };
  // A pattern the console must never print.
  struct Forbidden {
    std::string pattern;
    std::shared_ptr<const Pattern> regex;
    bool printed = false;
    std::uint64_t at = 0;  // cycles: when it printed
    std::string line;      // the line that printed it
  };

  // Adds a pattern; returns what is wrong with it, or "".
  std::string add(const std::string& pattern);
  // One pattern a line; blank lines are skipped.
  std::string load(const std::string& path);
  // The wait allowed for each, in cycles, from the previous match (kNever:
  // the run's length).
  void set_timeout(std::uint64_t cycles) { timeout_ = cycles; }
  // The wait for the pattern added last, in cycles from the previous match;
  // false when there is none.
  bool set_last_within(std::uint64_t cycles);
  // A pattern no line may print, over the whole run; returns what is wrong
  // with it, or "".
  std::string add_forbidden(const std::string& pattern);

  // A console line still growing, `times[i]` when its byte i left USART1.
  // Searching costs the line's length: the session calls it as the line
  // doubles in length and at its regular looks, not at every byte. Returns
  // how many were met.
  std::size_t on_growing(const std::string& line, const std::vector<std::uint64_t>& times);
  // The line completed at `when` (its line end). Returns how many were met.
  std::size_t on_line(const std::string& line, const std::vector<std::uint64_t>& times,
                      std::uint64_t when);
  // Deadline of the one waited for now (kNever when none waits).
  std::uint64_t deadline() const;
  // The one waited for failed at `when`; the rest are not reached.
  void fail(std::uint64_t when, const std::string& why);

  bool empty() const { return items_.empty(); }
  bool all_met() const { return current_ == items_.size(); }
  // The one waited for failed, or a forbidden pattern printed.
  bool failed() const;
  // A forbidden pattern printed (the first one that did).
  const Forbidden* forbidden_printed() const;
  const std::vector<Item>& items() const { return items_; }
  const std::vector<Forbidden>& forbidden() const { return forbidden_; }
  std::size_t current() const { return current_; }
  // The console lines since the last match (or the start): the last
  // kSinceKept bytes of them, whole lines.
  const std::string& since_last_match() const { return since_; }
  static constexpr std::size_t kSinceKept = 16 * 1024;

  // Multi-line report of the failure: what was expected, the console since
  // the last match, the simulated time.
  std::string failure_report() const;
  // JUnit XML of the expectations; `run_failure` (if not empty) adds a
  // failed case for the run itself (board error, firmware stopped), and
  // `expected_end` (if not empty) a passed one: the firmware stopped for
  // good as it was expected to.
  std::string junit(const std::string& suite, double run_seconds, const std::string& run_failure,
                    const std::string& expected_end = {}) const;
  // A run report written for this run: the JUnit links it from the suite
  // and from every case (a "report" property).
  void link_report(std::string path) { report_ = std::move(path); }

 private:
  void check_forbidden(const std::string& line, const std::vector<std::uint64_t>& times,
                       Pattern::End end, std::uint64_t when);
  std::vector<Item> items_;
  std::vector<Forbidden> forbidden_;
  std::size_t current_ = 0;
  std::uint64_t timeout_ = UINT64_MAX;
  // Searches the line from offset_ on; `when` for a match that needs the end.
  std::size_t search(const std::string& line, const std::vector<std::uint64_t>& times,
                     Pattern::End end, std::uint64_t when);
  std::uint64_t last_match_ = 0;
  std::string since_;
  std::uint64_t since_left_out_ = 0;  // lines before those in since_
  std::size_t offset_ = 0;    // in the present line: where the search goes on
  std::size_t searched_ = 0;  // the present line's length at its last search
  bool matched_in_line_ = false;
  std::string report_;
};

}  // namespace vboard
