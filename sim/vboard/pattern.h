// Console patterns: RE2 regular expressions, matched in time linear in the
// text and in bounded memory, whatever the pattern. RE2's syntax is close to
// ECMAScript's and Python's for everyday patterns; it has no backreferences
// and no lookaround. The console is bytes, and so are patterns: each byte is
// one character (Latin-1), so a UTF-8 literal matches its bytes and a
// pattern may name any byte (\xff).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace vboard {

class Pattern {
 public:
  // Most memory one compiled pattern may take (RE2's max_mem): a pattern
  // whose program is larger is refused. Two thirds go to the DFA's cache;
  // once full, RE2 falls back to its NFA, still linear in the text.
  static constexpr long long kMaxMemory = 8LL << 20;

  // Compiles `text`; on failure `error` says why, as RE2 does.
  static std::shared_ptr<const Pattern> compile(const std::string& text, std::string& error);

  struct Match {
    std::size_t begin = 0, end = 0;   // offsets of the whole match in the searched text
    std::vector<std::string> groups;  // [0] the whole match, then each group ("" if unset)
  };

  // How the end of the line searched stands: ended (`$` matches there), or
  // growing, the line's present end (`$` does not match there; a word
  // boundary there counts as one, as if a space came next).
  enum class End : unsigned char { Ended, Growing };

  // Searches line[from, end of line) (`^` matches at `from`); fills `match`
  // when given.
  bool search(const std::string& line, std::size_t from, End end, Match* match = nullptr) const;
  bool search(const std::string& line, Match* match = nullptr) const {
    return search(line, 0, End::Ended, match);
  }
  // Where the pattern became true: the least `stop` in [from, size] for
  // which a match lies in line[from, stop). Only call it when search()
  // holds; costs log2 of the length in searches.
  std::size_t earliest_end(const std::string& line, std::size_t from, End end) const;

  const std::string& text() const { return text_; }
  ~Pattern();

 private:
  Pattern() = default;
  // Searches context[0, stop) with `^` at its start and `$` at its end.
  bool find(std::string_view context, std::size_t stop, Match* match) const;
  static std::string_view context(const std::string& line, std::size_t from, End end);
  std::string text_;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace vboard
