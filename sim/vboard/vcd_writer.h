// Value change dump of one-bit signals, in nanoseconds, for GTKWave and for
// sigrok/PulseView (imported at 20 MHz: every bus edge and the data's lag
// behind it stay a sample apart; see the README for the recipe).
// Changes may arrive slightly out of order (an SPI byte is drawn when it
// ends); they are held back for a while and written sorted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vboard {

class VcdWriter {
 public:
  // Throws std::runtime_error if the file cannot be written.
  explicit VcdWriter(const std::string& path);
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Declare all signals before the first change.
  int add_signal(const std::string& name, bool initial);
  void change(std::uint64_t ns, int signal, bool level);
  // Everything up to `ns` is final.
  void flush(std::uint64_t ns);
  void close(std::uint64_t end_ns);
  // Told once when a write to the file fails.
  std::function<void(const std::string&)> on_error;
  bool failed() const { return failed_; }

 private:
  struct Change {
    std::uint64_t ns;
    std::uint64_t order;
    int signal;
    bool level;
  };
  void header();
  void check(bool ok);
  std::string id(int signal) const;

  std::FILE* out_ = nullptr;
  std::vector<std::string> names_;
  std::vector<bool> initial_;
  std::vector<bool> levels_;  // as last written
  std::vector<Change> pending_;
  std::uint64_t order_ = 0;
  std::uint64_t written_ns_ = 0;  // changes before it are too late: they are drawn at it
  std::uint64_t stamp_ = 0;       // the last time stamp written (the header's #0 first)
  bool header_done_ = false;
  bool failed_ = false;
  std::string path_;
};

}  // namespace vboard
