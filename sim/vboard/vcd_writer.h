// Value change dump of one-bit signals for GTKWave, in nanoseconds.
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
  std::vector<Change> pending_;
  std::uint64_t order_ = 0;
  std::uint64_t written_ns_ = 0;
  bool header_done_ = false;
  bool first_time_ = true;
  bool failed_ = false;
  std::string path_;
};

}  // namespace vboard
