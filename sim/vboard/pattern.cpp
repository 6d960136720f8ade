#include "pattern.h"

#include <re2/re2.h>

namespace vboard {

Pattern::~Pattern() = default;

std::shared_ptr<const Pattern> Pattern::compile(const std::string& text, std::string& error) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(kMaxMemory);
  std::shared_ptr<Pattern> p(new Pattern);
  p->text_ = text;
  p->re_ = std::make_unique<re2::RE2>(text, options);
  if (!p->re_->ok()) {
    error = p->re_->error();
    return nullptr;
  }
  return p;
}

// RE2 takes `^` and `$` against the whole text it is given (the context)
// and searches the part of it up to `stop`. For a growing line the context
// runs one byte past the present end, onto the string's terminating NUL
// (always there to read), so that `$` cannot match before it.
std::string_view Pattern::context(const std::string& line, std::size_t from, End end) {
  return std::string_view(line.data() + from, line.size() - from + (end == End::Growing ? 1 : 0));
}

bool Pattern::find(std::string_view context, std::size_t stop, Match* match) const {
  const re2::StringPiece text(context.data(), context.size());
  if (match == nullptr) return re_->Match(text, 0, stop, RE2::UNANCHORED, nullptr, 0);
  const int n = 1 + re_->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  if (!re_->Match(text, 0, stop, RE2::UNANCHORED, groups.data(), n)) return false;
  match->begin = static_cast<std::size_t>(groups[0].data() - text.data());
  match->end = match->begin + groups[0].size();
  match->groups.clear();
  for (const re2::StringPiece& g : groups)
    match->groups.emplace_back(g.data() == nullptr ? std::string() : std::string(g));
  return true;
}

bool Pattern::search(const std::string& line, std::size_t from, End end, Match* match) const {
  if (from > line.size()) return false;
  const bool found = find(context(line, from, end), line.size() - from, match);
  if (found && match != nullptr) {
    match->begin += from;
    match->end += from;
  }
  return found;
}

std::size_t Pattern::earliest_end(const std::string& line, std::size_t from, End end) const {
  const std::string_view text = context(line, from, end);
  if (find(text, 0, nullptr)) return from;
  // Once a match lies in a prefix it lies in every longer one: bisect.
  std::size_t none = 0, some = line.size() - from;
  while (some - none > 1) {
    const std::size_t mid = none + (some - none) / 2;
    (find(text, mid, nullptr) ? some : none) = mid;
  }
  return from + some;
}

}  // namespace vboard
