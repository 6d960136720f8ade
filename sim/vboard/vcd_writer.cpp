#include "vcd_writer.h"

#include <algorithm>
#include <stdexcept>

namespace vboard {

VcdWriter::VcdWriter(const std::string& path) : out_(std::fopen(path.c_str(), "w")), path_(path) {
  if (out_ == nullptr) throw std::runtime_error(path + ": cannot write");
}

VcdWriter::~VcdWriter() {
  if (out_ != nullptr) close(written_ns_);
}

int VcdWriter::add_signal(const std::string& name, bool initial) {
  names_.push_back(name);
  initial_.push_back(initial);
  return static_cast<int>(names_.size() - 1);
}

void VcdWriter::check(bool ok) {
  if (ok || failed_) return;
  failed_ = true;
  if (on_error) on_error(path_ + ": write failed");
}

std::string VcdWriter::id(int signal) const {
  return std::string(1, static_cast<char>('!' + signal));
}

void VcdWriter::header() {
  // Logic analyzer software samples a VCD at one sample per timescale unit
  // unless told otherwise; at 1 ns a long run is billions of samples.
  std::fprintf(out_,
               "$version vboard $end\n"
               "$comment sigrok and PulseView: import with downsample=50 (20 MHz), "
               "or add compress=20000 to shorten idle stretches $end\n"
               "$timescale 1ns $end\n$scope module board $end\n");
  for (std::size_t i = 0; i < names_.size(); ++i)
    std::fprintf(out_, "$var wire 1 %s %s $end\n", id(static_cast<int>(i)).c_str(),
                 names_[i].c_str());
  std::fprintf(out_, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
  for (std::size_t i = 0; i < names_.size(); ++i)
    std::fprintf(out_, "%d%s\n", initial_[i] ? 1 : 0, id(static_cast<int>(i)).c_str());
  std::fprintf(out_, "$end\n");
  levels_ = initial_;
  header_done_ = true;
}

void VcdWriter::change(std::uint64_t ns, int signal, bool level) {
  pending_.push_back({std::max(ns, written_ns_), order_++, signal, level});
  if (pending_.size() > 8192)
    flush(pending_.back().ns > 1'000'000 ? pending_.back().ns - 1'000'000 : 0);
}

void VcdWriter::flush(std::uint64_t ns) {
  if (out_ == nullptr) return;
  if (!header_done_) header();
  std::stable_sort(pending_.begin(), pending_.end(), [](const Change& a, const Change& b) {
    return a.ns != b.ns ? a.ns < b.ns : a.order < b.order;
  });
  std::size_t i = 0;
  for (; i < pending_.size() && pending_[i].ns <= ns; ++i) {
    const Change& c = pending_[i];
    const auto s = static_cast<std::size_t>(c.signal);
    if (levels_[s] == c.level) continue;  // a line driven to the level it has
    levels_[s] = c.level;
    if (c.ns != stamp_) {
      std::fprintf(out_, "#%llu\n", static_cast<unsigned long long>(c.ns));
      stamp_ = c.ns;
    }
    std::fprintf(out_, "%d%s\n", c.level ? 1 : 0, id(c.signal).c_str());
  }
  if (i > 0) written_ns_ = pending_[i - 1].ns;
  check(!std::ferror(out_));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
}

void VcdWriter::close(std::uint64_t end_ns) {
  if (out_ == nullptr) return;
  flush(~std::uint64_t{0});
  if (end_ns > stamp_) std::fprintf(out_, "#%llu\n", static_cast<unsigned long long>(end_ns));
  const bool flushed = std::fflush(out_) == 0 && !std::ferror(out_);
  check(std::fclose(out_) == 0 && flushed);
  out_ = nullptr;
}

}  // namespace vboard
