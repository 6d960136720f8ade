// A 32-bit little-endian ARM ELF executable: its loadable segments (by
// physical address, as a flash programmer places them) and its symbols.
//
// Everything is checked when the file is read, so that users of an ElfImage
// can trust it: every segment's bytes fit its memory size, no segment wraps
// past the end of the 32-bit address space, and no two segments overlap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

// What a segment places at its load address: its bytes, then zeros up to
// memory_size when it is loaded where it runs. A segment loaded elsewhere
// (initialised data kept in flash) places only its bytes, and memory_size
// is their count.
struct Segment {
  std::uint32_t address = 0;  // load (physical) address
  std::uint32_t memory_size = 0;
  std::vector<std::uint8_t> bytes;  // never longer than memory_size
};

struct Symbol {
  std::string name;
  std::uint32_t value = 0;  // Thumb bit cleared for functions
  std::uint32_t size = 0;
  bool function = false;
};

class ElfImage {
 public:
  // Both throw std::runtime_error, "<origin>: <what is wrong>", on a file
  // they cannot use. load() takes regular files only (no directories or
  // devices) and treats a read error as an error.
  static ElfImage load(const std::string& path);
  static ElfImage parse(const std::vector<std::uint8_t>& file, const std::string& origin);

  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }
  std::uint32_t entry() const { return entry_; }
  const std::string& origin() const { return origin_; }

  std::optional<std::uint32_t> address_of(std::string_view name) const;
  const Symbol* find(std::string_view name) const;
  // The function (or object) whose extent holds the address.
  const Symbol* symbol_at(std::uint32_t address) const;
  // "name+0x12" or the bare address.
  std::string describe(std::uint32_t address) const;

 private:
  std::vector<Segment> segments_;
  std::vector<Symbol> symbols_;
  std::uint32_t entry_ = 0;
  std::string origin_;
};

}  // namespace vboard
