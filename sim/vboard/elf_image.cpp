// Reading the firmware image.
//
// This is our own reader rather than elfutils' libelf. libelf checks that
// its tables lie inside the file and that string offsets are in range, but
// not what the board depends on: a segment's file size within its memory
// size, segments that neither overlap nor wrap, the class, byte order, type
// and machine, entry sizes that match the structures. Those checks would be
// ours either way, on top of a library (libelf and its compression libraries,
// at build and at run time) for two tables of fixed-size records. So the
// reader stays here, checks every field before it uses it (offsets and sizes
// in 64-bit arithmetic, so nothing wraps), and is fuzzed (tests/fuzz).
#include "elf_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vboard {
namespace {

// Sizes of the ELF32 structures and the field values this reader accepts.
constexpr std::size_t kEhdrSize = 52, kPhdrSize = 32, kShdrSize = 40, kSymSize = 16;
constexpr std::uint8_t kClass32 = 1, kData2Lsb = 1, kVersionCurrent = 1;
constexpr std::uint16_t kEtExec = 2, kEmArm = 40;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2, kShtStrtab = 3, kShtNobits = 8;
constexpr std::uint16_t kShnLoReserve = 0xFF00;  // section indices from here are special
constexpr std::uint8_t kSttNotype = 0, kSttObject = 1, kSttFunc = 2;
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;
// Far above any image with debug information; refuses a runaway file
// before it is read into memory.
constexpr std::uint64_t kMaxFileSize = std::uint64_t{256} << 20;

std::string hex(std::uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

const char* type_name(std::uint16_t type) {
  switch (type) {
    case 0:
      return "no file type";
    case 1:
      return "a relocatable object";
    case 3:
      return "a shared object";
    case 4:
      return "a core file";
    default:
      return "an unknown file type";
  }
}

// Little-endian fields of the file. Every range is checked by the caller
// before it is read; the check here only keeps a missed one from reading
// past the buffer.
class Reader {
 public:
  Reader(const std::vector<std::uint8_t>& data, const std::string& origin)
      : data_(data), origin_(origin) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(origin_ + ": " + what);
  }
  std::uint64_t size() const { return data_.size(); }
  bool holds(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size() && length <= size() - offset;
  }
  std::uint8_t u8(std::uint64_t at) const {
    need(at, 1);
    return data_[at];
  }
  std::uint16_t u16(std::uint64_t at) const {
    need(at, 2);
    return static_cast<std::uint16_t>(data_[at] | data_[at + 1] << 8);
  }
  std::uint32_t u32(std::uint64_t at) const {
    need(at, 4);
    return std::uint32_t{data_[at]} | std::uint32_t{data_[at + 1]} << 8 |
           std::uint32_t{data_[at + 2]} << 16 | std::uint32_t{data_[at + 3]} << 24;
  }
  std::vector<std::uint8_t> bytes(std::uint64_t at, std::uint64_t length) const {
    need(at, length);
    const auto first = data_.begin() + static_cast<std::ptrdiff_t>(at);
    return {first, first + static_cast<std::ptrdiff_t>(length)};
  }
  // The NUL-terminated string at `at` inside [table, table + length).
  std::optional<std::string> string(std::uint64_t table, std::uint64_t length,
                                    std::uint64_t at) const {
    need(table, length);
    if (at >= length) return std::nullopt;
    const auto first = data_.begin() + static_cast<std::ptrdiff_t>(table + at);
    const auto last = data_.begin() + static_cast<std::ptrdiff_t>(table + length);
    const auto nul = std::find(first, last, std::uint8_t{0});
    if (nul == last) return std::nullopt;
    return std::string(first, nul);
  }

 private:
  void need(std::uint64_t at, std::uint64_t length) const {
    if (!holds(at, length)) fail("truncated ELF file");
  }

  const std::vector<std::uint8_t>& data_;
  const std::string& origin_;
};

struct SectionHeader {
  std::uint32_t type, offset, size, link, entsize;
};

SectionHeader section_header(const Reader& r, std::uint64_t at) {
  return {r.u32(at + 4), r.u32(at + 16), r.u32(at + 20), r.u32(at + 24), r.u32(at + 36)};
}

// A file descriptor that is closed on every path out, thrown or not.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
  const auto fail = [&](const std::string& what) { throw std::runtime_error(path + ": " + what); };
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below like any other file that is not a regular file.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) fail(std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(std::string("cannot stat: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) fail("is a directory, not an ELF file");
  if (!S_ISREG(st.st_mode)) fail("is a device, FIFO or socket, not an ELF file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize)
    fail("is " + std::to_string(st.st_size) + " bytes, too large for a firmware image");

  std::vector<std::uint8_t> file;
  file.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(std::string("read error: ") + std::strerror(errno));
    if (n == 0) break;
    file.insert(file.end(), chunk, chunk + n);
    // The size reported may be wrong (a file that grows, or one of /proc).
    if (file.size() > kMaxFileSize) fail("too large for a firmware image");
  }
  return parse(file, path);
}

ElfImage ElfImage::parse(const std::vector<std::uint8_t>& file, const std::string& origin) {
  const Reader r(file, origin);

  // --- ELF header --------------------------------------------------------
  if (file.size() < 4 || std::memcmp(file.data(),
                                     "\x7F"
                                     "ELF",
                                     4) != 0)
    r.fail("not an ELF file");
  if (file.size() < kEhdrSize)
    r.fail("truncated ELF header (" + std::to_string(file.size()) + " bytes of " +
           std::to_string(kEhdrSize) + ")");
  if (r.u8(4) != kClass32) r.fail("not a 32-bit ELF file (class " + std::to_string(r.u8(4)) + ")");
  if (r.u8(5) != kData2Lsb)
    r.fail("not a little-endian ELF file (data encoding " + std::to_string(r.u8(5)) + ")");
  if (r.u8(6) != kVersionCurrent || r.u32(20) != kVersionCurrent) r.fail("unknown ELF version");
  const std::uint16_t type = r.u16(16);
  if (type != kEtExec) r.fail(std::string("not an executable but ") + type_name(type));
  if (r.u16(18) != kEmArm)
    r.fail("not an ARM executable (machine " + std::to_string(r.u16(18)) + ")");
  if (r.u16(40) != kEhdrSize)
    r.fail("ELF header size (e_ehsize) " + std::to_string(r.u16(40)) + ", expected " +
           std::to_string(kEhdrSize));

  ElfImage image;
  image.origin_ = origin;
  image.entry_ = r.u32(24);
  const std::uint32_t phoff = r.u32(28), shoff = r.u32(32);
  const std::uint16_t phentsize = r.u16(42), phnum = r.u16(44);
  const std::uint16_t shentsize = r.u16(46), shnum = r.u16(48), shstrndx = r.u16(50);

  // --- Program headers: the loadable segments ----------------------------
  if (phentsize != kPhdrSize)
    r.fail("program header entry size (e_phentsize) " + std::to_string(phentsize) + ", expected " +
           std::to_string(kPhdrSize));
  if (phnum == 0) r.fail("no program headers");
  if (!r.holds(phoff, std::uint64_t{phnum} * kPhdrSize))
    r.fail("program header table (" + std::to_string(phnum) + " entries at offset " + hex(phoff) +
           ") lies outside the file (" + std::to_string(file.size()) + " bytes)");

  std::vector<std::size_t> order;  // program header number of each segment
  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::uint64_t ph = phoff + std::uint64_t{i} * kPhdrSize;
    if (r.u32(ph) != kPtLoad) continue;
    const std::uint32_t offset = r.u32(ph + 4), vaddr = r.u32(ph + 8), paddr = r.u32(ph + 12);
    const std::uint32_t filesz = r.u32(ph + 16), memsz = r.u32(ph + 20);
    const std::string name = "segment " + std::to_string(i) + " at " + hex(paddr);
    if (!r.holds(offset, filesz))
      r.fail(name + ": file range " + hex(offset) + "+" + hex(filesz) + " lies outside the file (" +
             std::to_string(file.size()) + " bytes)");
    if (filesz > memsz)
      r.fail(name + ": file size " + hex(filesz) + " exceeds memory size " + hex(memsz));
    // Loaded where it runs, the segment is its bytes and then zeros up to
    // its memory size. Loaded elsewhere (initialised data in flash), only
    // its bytes go there: start-up copies them and zeroes the rest at the
    // run address, and a linker places the next section's load address
    // right after the bytes (.bss follows .data at both addresses).
    const std::uint32_t placed = paddr == vaddr ? memsz : filesz;
    if (std::uint64_t{paddr} + placed > kAddressSpace)
      r.fail(name + ": memory size " + hex(placed) + " runs past the end of the address space");
    if (placed == 0) continue;
    image.segments_.push_back(Segment{paddr, placed, r.bytes(offset, filesz)});
    order.push_back(i);
  }
  if (image.segments_.empty()) r.fail("no loadable segment");

  // Two segments loaded over each other leave the result to the order of
  // loading; a linker never writes that.
  std::vector<std::size_t> by_address(image.segments_.size());
  for (std::size_t i = 0; i < by_address.size(); ++i) by_address[i] = i;
  const auto& segs = image.segments_;
  std::sort(by_address.begin(), by_address.end(),
            [&](std::size_t a, std::size_t b) { return segs[a].address < segs[b].address; });
  for (std::size_t k = 1; k < by_address.size(); ++k) {
    const Segment& low = segs[by_address[k - 1]];
    const Segment& high = segs[by_address[k]];
    if (std::uint64_t{low.address} + low.memory_size > high.address)
      r.fail("segments " + std::to_string(order[by_address[k - 1]]) + " (" + hex(low.address) +
             "+" + hex(low.memory_size) + ") and " + std::to_string(order[by_address[k]]) + " (" +
             hex(high.address) + "+" + hex(high.memory_size) + ") overlap");
  }

  // --- Section headers: the symbol table ---------------------------------
  // A file without a section header table (e_shoff and e_shnum zero) may
  // leave e_shentsize zero; with one, every field must describe it.
  if (shnum == 0 && shoff != 0)
    r.fail("extended section numbering (e_shnum 0 with a section header table) is not supported");
  if (shnum == 0 && shentsize == 0) return image;
  if (shentsize != kShdrSize)
    r.fail("section header entry size (e_shentsize) " + std::to_string(shentsize) + ", expected " +
           std::to_string(kShdrSize));
  if (shnum == 0) return image;
  if (!r.holds(shoff, std::uint64_t{shnum} * kShdrSize))
    r.fail("section header table (" + std::to_string(shnum) + " entries at offset " + hex(shoff) +
           ") lies outside the file (" + std::to_string(file.size()) + " bytes)");
  const auto header = [&](std::uint32_t index) {
    return section_header(r, shoff + std::uint64_t{index} * kShdrSize);
  };
  for (std::uint16_t i = 1; i < shnum; ++i) {
    const SectionHeader sh = header(i);
    if (sh.type != kShtNobits && !r.holds(sh.offset, sh.size))
      r.fail("section " + std::to_string(i) + ": file range " + hex(sh.offset) + "+" +
             hex(sh.size) + " lies outside the file (" + std::to_string(file.size()) + " bytes)");
  }
  const auto string_table = [&](std::uint32_t index, const std::string& what) {
    if (index >= shnum)
      r.fail(what + " " + std::to_string(index) + " is out of range (" + std::to_string(shnum) +
             " sections)");
    const SectionHeader sh = header(index);
    if (sh.type != kShtStrtab)
      r.fail(what + " " + std::to_string(index) + " is not a string table");
    return sh;
  };
  if (shstrndx != 0) string_table(shstrndx, "section name string table (e_shstrndx)");

  for (std::uint16_t i = 1; i < shnum; ++i) {
    const SectionHeader symtab = header(i);
    if (symtab.type != kShtSymtab) continue;
    const std::string name = "symbol table (section " + std::to_string(i) + ")";
    if (symtab.entsize != kSymSize)
      r.fail(name + ": entry size " + std::to_string(symtab.entsize) + ", expected " +
             std::to_string(kSymSize));
    if (symtab.size % kSymSize != 0)
      r.fail(name + ": size " + hex(symtab.size) + " is not a whole number of entries");
    const SectionHeader strtab = string_table(symtab.link, name + ": string table (sh_link)");
    // Entry 0 is the reserved null symbol.
    for (std::uint64_t at = kSymSize; at < symtab.size; at += kSymSize) {
      const std::uint64_t e = symtab.offset + at;
      const std::uint32_t name_at = r.u32(e), value = r.u32(e + 4), size = r.u32(e + 8);
      const std::uint8_t sym_type = r.u8(e + 12) & 0xF;
      const std::uint16_t shndx = r.u16(e + 14);
      const std::string symbol = "symbol " + std::to_string(at / kSymSize);
      const std::optional<std::string> text = r.string(strtab.offset, strtab.size, name_at);
      if (!text)
        r.fail(name + ": " + symbol + ": name offset " + hex(name_at) +
               " is not a string of its string table (" + hex(strtab.size) + " bytes)");
      if (shndx != 0 && shndx < kShnLoReserve && shndx >= shnum)
        r.fail(name + ": " + symbol + " '" + *text + "': section index " + std::to_string(shndx) +
               " is out of range (" + std::to_string(shnum) + " sections)");
      if (name_at == 0 || shndx == 0 || text->empty() || (*text)[0] == '$')
        continue;  // unnamed, undefined, or a mapping symbol
      if (sym_type != kSttFunc && sym_type != kSttObject && sym_type != kSttNotype) continue;
      Symbol s;
      s.name = *text;
      s.function = sym_type == kSttFunc;
      s.value = s.function ? value & ~1U : value;
      s.size = size;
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
