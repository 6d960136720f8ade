#include "elf_image.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vboard {
namespace {

constexpr std::uint16_t kMachineArm = 40;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint8_t kSttObject = 1, kSttFunc = 2;

class Reader {
 public:
  Reader(const std::vector<std::uint8_t>& data, const std::string& origin)
      : data_(data), origin_(origin) {}
  std::uint32_t u32(std::size_t at) const {
    need(at, 4);
    return std::uint32_t{data_[at]} | std::uint32_t{data_[at + 1]} << 8 |
           std::uint32_t{data_[at + 2]} << 16 | std::uint32_t{data_[at + 3]} << 24;
  }
  std::uint16_t u16(std::size_t at) const {
    need(at, 2);
    return static_cast<std::uint16_t>(data_[at] | data_[at + 1] << 8);
  }
  std::uint8_t u8(std::size_t at) const {
    need(at, 1);
    return data_[at];
  }
  void need(std::size_t at, std::size_t n) const {
    if (at > data_.size() || n > data_.size() - at)
      throw std::runtime_error(origin_ + ": truncated ELF file");
  }
  std::string str(std::size_t at) const {
    need(at, 1);
    std::size_t end = at;
    while (end < data_.size() && data_[end] != 0) ++end;
    return std::string(reinterpret_cast<const char*>(data_.data() + at), end - at);
  }

 private:
  const std::vector<std::uint8_t>& data_;
  const std::string& origin_;
};

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open");
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  return parse(file, path);
}

ElfImage ElfImage::parse(const std::vector<std::uint8_t>& file, const std::string& origin) {
  Reader r(file, origin);
  r.need(0, 52);
  if (std::memcmp(file.data(),
                  "\x7F"
                  "ELF",
                  4) != 0)
    throw std::runtime_error(origin + ": not an ELF file");
  if (file[4] != 1 || file[5] != 1)
    throw std::runtime_error(origin + ": not a 32-bit little-endian ELF file");
  if (r.u16(18) != kMachineArm) throw std::runtime_error(origin + ": not an ARM executable");

  ElfImage image;
  image.origin_ = origin;
  image.entry_ = r.u32(24);
  const std::uint32_t phoff = r.u32(28), shoff = r.u32(32);
  const std::uint16_t phentsize = r.u16(42), phnum = r.u16(44);
  const std::uint16_t shentsize = r.u16(46), shnum = r.u16(48);

  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::size_t ph = phoff + std::size_t{i} * phentsize;
    if (r.u32(ph) != kPtLoad) continue;
    const std::uint32_t offset = r.u32(ph + 4), paddr = r.u32(ph + 12);
    const std::uint32_t filesz = r.u32(ph + 16), memsz = r.u32(ph + 20);
    if (memsz == 0) continue;
    r.need(offset, filesz);
    Segment s;
    s.address = paddr;
    s.memory_size = memsz;
    s.bytes.assign(file.begin() + offset, file.begin() + offset + filesz);
    image.segments_.push_back(std::move(s));
  }
  if (image.segments_.empty()) throw std::runtime_error(origin + ": no loadable segment");

  for (std::uint16_t i = 0; i < shnum; ++i) {
    const std::size_t sh = shoff + std::size_t{i} * shentsize;
    if (r.u32(sh + 4) != kShtSymtab) continue;
    const std::uint32_t sym_off = r.u32(sh + 16), sym_size = r.u32(sh + 20);
    const std::uint32_t link = r.u32(sh + 24), entsize = r.u32(sh + 36);
    const std::size_t strsh = shoff + std::size_t{link} * shentsize;
    const std::uint32_t str_off = r.u32(strsh + 16);
    for (std::uint32_t at = entsize; entsize != 0 && at + entsize <= sym_size; at += entsize) {
      const std::size_t e = sym_off + at;
      const std::uint32_t name = r.u32(e);
      const std::uint8_t type = r.u8(e + 12) & 0xF;
      const std::uint16_t shndx = r.u16(e + 14);
      if (name == 0 || shndx == 0) continue;
      Symbol s;
      s.name = r.str(str_off + name);
      if (s.name.empty() || s.name[0] == '$') continue;  // mapping symbols
      s.function = type == kSttFunc;
      s.value = s.function ? r.u32(e + 4) & ~1U : r.u32(e + 4);
      s.size = r.u32(e + 8);
      if (type != kSttFunc && type != kSttObject && type != 0) continue;
      image.symbols_.push_back(std::move(s));
    }
  }
  return image;
}

const Symbol* ElfImage::find(std::string_view name) const {
  for (const Symbol& s : symbols_)
    if (s.name == name) return &s;
  return nullptr;
}

std::optional<std::uint32_t> ElfImage::address_of(std::string_view name) const {
  if (const Symbol* s = find(name)) return s->value;
  return std::nullopt;
}

const Symbol* ElfImage::symbol_at(std::uint32_t address) const {
  const Symbol* best = nullptr;
  for (const Symbol& s : symbols_) {
    if (!s.function) continue;
    const std::uint32_t size = s.size != 0 ? s.size : 2;
    if (address >= s.value && address - s.value < size) {
      // Of aliases (weak handlers sharing one body) keep the first listed.
      if (best == nullptr || s.value > best->value) best = &s;
    }
  }
  return best;
}

std::string ElfImage::describe(std::uint32_t address) const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(address));
  std::string out = buf;
  if (const Symbol* s = symbol_at(address)) {
    out += " (" + s->name;
    if (address != s->value) {
      std::snprintf(buf, sizeof buf, "+0x%x", static_cast<unsigned>(address - s->value));
      out += buf;
    }
    out += ")";
  }
  return out;
}

}  // namespace vboard
