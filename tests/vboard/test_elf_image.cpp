// The ELF reader on a small hand-built executable and on copies of it with
// one field broken each: every fault is refused with the file's name and
// what is wrong, and nothing it accepts can overflow the board's memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "elf_image.h"

namespace vboard {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}

// Layout of the fixture, as a linker lays out a firmware image:
//   segment 0: code, 16 bytes at 0x08000000 (flash)
//   segment 1: initialised data, 8 bytes loaded at 0x08000010 and run at
//              0x20000000 with 0x18 bytes of .bss after it
//   segment 2: the stack, 0x100 zeroed bytes at 0x20000100
//   sections: null, .text, .data, .bss, .symtab, .strtab (also the names)
//   symbols: null, main (Thumb function), value (object), $t (mapping)
constexpr std::size_t kPhoff = 52, kPhdr = 32, kText = 0x100, kData = 0x110, kStrtab = 0x120,
                      kSymtab = 0x160, kShoff = 0x1A0, kShdr = 40, kSections = 6, kSym = 16;
constexpr char kStrings[] = "\0main\0$t\0.text\0.data\0.bss\0.symtab\0.strtab\0value";
constexpr std::size_t kStringsSize = sizeof kStrings;  // ends with the NUL of "value"
constexpr std::size_t ph(std::size_t i) {
  return kPhoff + i * kPhdr;
}
constexpr std::size_t sh(std::size_t i) {
  return kShoff + i * kShdr;
}
constexpr std::size_t sym(std::size_t i) {
  return kSymtab + i * kSym;
}
constexpr std::size_t name_of(const char* s) {
  for (std::size_t i = 1; i < kStringsSize; ++i)
    if (kStrings[i - 1] == '\0' && std::string_view(kStrings + i) == s) return i;
  return 0;
}

Bytes fixture() {
  Bytes b(sh(kSections), 0);
  std::memcpy(b.data(),
              "\x7F"
              "ELF\x01\x01\x01",
              7);
  put16(b, 16, 2);   // ET_EXEC
  put16(b, 18, 40);  // EM_ARM
  put32(b, 20, 1);
  put32(b, 24, 0x08000001);
  put32(b, 28, kPhoff);
  put32(b, 32, kShoff);
  put16(b, 40, 52);
  put16(b, 42, kPhdr);
  put16(b, 44, 3);
  put16(b, 46, kShdr);
  put16(b, 48, kSections);
  put16(b, 50, 5);
  const auto segment = [&](std::size_t i, std::uint32_t offset, std::uint32_t vaddr,
                           std::uint32_t paddr, std::uint32_t filesz, std::uint32_t memsz) {
    put32(b, ph(i), 1);  // PT_LOAD
    put32(b, ph(i) + 4, offset);
    put32(b, ph(i) + 8, vaddr);
    put32(b, ph(i) + 12, paddr);
    put32(b, ph(i) + 16, filesz);
    put32(b, ph(i) + 20, memsz);
  };
  segment(0, kText, 0x08000000, 0x08000000, 16, 16);
  segment(1, kData, 0x20000000, 0x08000010, 8, 0x20);
  segment(2, 0, 0x20000100, 0x20000100, 0, 0x100);
  for (std::size_t i = 0; i < 24; ++i) b[kText + i] = static_cast<std::uint8_t>(0xA0 + i);
  std::memcpy(b.data() + kStrtab, kStrings, kStringsSize);
  const auto symbol = [&](std::size_t i, const char* name, std::uint32_t value, std::uint32_t size,
                          std::uint8_t type, std::uint16_t shndx) {
    put32(b, sym(i), static_cast<std::uint32_t>(name_of(name)));
    put32(b, sym(i) + 4, value);
    put32(b, sym(i) + 8, size);
    b[sym(i) + 12] = type;
    put16(b, sym(i) + 14, shndx);
  };
  symbol(1, "main", 0x08000005, 8, 2, 1);
  symbol(2, "value", 0x20000000, 4, 1, 2);
  symbol(3, "$t", 0x08000000, 0, 0, 1);
  const auto section = [&](std::size_t i, const char* name, std::uint32_t type,
                           std::uint32_t offset, std::uint32_t size, std::uint32_t link,
                           std::uint32_t entsize) {
    put32(b, sh(i), static_cast<std::uint32_t>(name_of(name)));
    put32(b, sh(i) + 4, type);
    put32(b, sh(i) + 16, offset);
    put32(b, sh(i) + 20, size);
    put32(b, sh(i) + 24, link);
    put32(b, sh(i) + 36, entsize);
  };
  section(1, ".text", 1, kText, 16, 0, 0);
  section(2, ".data", 1, kData, 8, 0, 0);
  section(3, ".bss", 8, 0x7FFFFFF0, 0x18, 0, 0);  // NOBITS: its offset is no file range
  section(4, ".symtab", 2, kSymtab, 4 * kSym, 5, kSym);
  section(5, ".strtab", 3, kStrtab, kStringsSize, 0, 0);
  return b;
}

std::string parse_error(const Bytes& file) {
  try {
    ElfImage::parse(file, "fixture.elf");
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ElfImage, ReadsSegmentsByLoadAddressAndNamedSymbols) {
  const ElfImage image = ElfImage::parse(fixture(), "fixture.elf");
  EXPECT_EQ(image.entry(), 0x08000001U);
  ASSERT_EQ(image.segments().size(), 3U);
  const Segment& code = image.segments()[0];
  EXPECT_EQ(code.address, 0x08000000U);
  EXPECT_EQ(code.memory_size, 16U);
  ASSERT_EQ(code.bytes.size(), 16U);
  EXPECT_EQ(code.bytes.front(), 0xA0);
  EXPECT_EQ(code.bytes.back(), 0xAF);
  // Initialised data sits in flash after the code: only its bytes are
  // placed there; its .bss belongs to the run address.
  const Segment& data = image.segments()[1];
  EXPECT_EQ(data.address, 0x08000010U);
  EXPECT_EQ(data.memory_size, 8U);
  EXPECT_EQ(data.bytes, (Bytes{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7}));
  const Segment& stack = image.segments()[2];
  EXPECT_EQ(stack.address, 0x20000100U);
  EXPECT_EQ(stack.memory_size, 0x100U);
  EXPECT_TRUE(stack.bytes.empty());

  ASSERT_EQ(image.symbols().size(), 2U);  // the mapping symbol is left out
  EXPECT_EQ(image.address_of("main"), 0x08000004U);
  EXPECT_EQ(image.address_of("value"), 0x20000000U);
  EXPECT_EQ(image.address_of("$t"), std::nullopt);
  EXPECT_EQ(image.describe(0x08000006), "0x08000006 (main+0x2)");
}

TEST(ElfImage, ReadsAnImageWithoutSectionHeaders) {
  Bytes b = fixture();
  put32(b, 32, 0);
  put16(b, 46, 0);
  put16(b, 48, 0);
  put16(b, 50, 0);
  const ElfImage image = ElfImage::parse(b, "fixture.elf");
  EXPECT_EQ(image.segments().size(), 3U);
  EXPECT_TRUE(image.symbols().empty());
}

struct BadCase {
  const char* fault;
  std::function<void(Bytes&)> damage;
  const char* message;  // after "fixture.elf: "
};

// Each row breaks one thing of the fixture.
const BadCase kBadCases[] = {
    // Segments.
    {"file size over memory size", [](Bytes& b) { put32(b, ph(0) + 16, 0x20); },
     "segment 0 at 0x8000000: file size 0x20 exceeds memory size 0x10"},
    {"file size over memory size, loaded elsewhere", [](Bytes& b) { put32(b, ph(1) + 20, 4); },
     "segment 1 at 0x8000010: file size 0x8 exceeds memory size 0x4"},
    {"segment past the end of the file", [](Bytes& b) { put32(b, ph(0) + 4, sh(kSections) - 8); },
     "segment 0 at 0x8000000: file range 0x288+0x10 lies outside the file (656 bytes)"},
    {"segment offset that wraps in 32 bits", [](Bytes& b) { put32(b, ph(0) + 4, 0xFFFFFFF8); },
     "segment 0 at 0x8000000: file range 0xfffffff8+0x10 lies outside the file (656 bytes)"},
    {"segment that wraps the address space",
     [](Bytes& b) {
       put32(b, ph(2) + 8, 0xFFFFFF80);
       put32(b, ph(2) + 12, 0xFFFFFF80);
     },
     "segment 2 at 0xffffff80: memory size 0x100 runs past the end of the address space"},
    {"overlapping segments",
     [](Bytes& b) {
       put32(b, ph(2) + 8, 0x08000008);
       put32(b, ph(2) + 12, 0x08000008);
     },
     "segments 0 (0x8000000+0x10) and 2 (0x8000008+0x100) overlap"},
    {"segment over the flash copy of data", [](Bytes& b) { put32(b, ph(0) + 20, 0x11); },
     "segments 0 (0x8000000+0x11) and 1 (0x8000010+0x8) overlap"},
    {"no loadable segment",
     [](Bytes& b) {
       for (std::size_t i = 0; i < 3; ++i) put32(b, ph(i), 6);  // PT_PHDR
     },
     "no loadable segment"},
    // Program header table.
    {"e_phentsize zero", [](Bytes& b) { put16(b, 42, 0); },
     "program header entry size (e_phentsize) 0, expected 32"},
    {"e_phentsize of ELF64", [](Bytes& b) { put16(b, 42, 56); },
     "program header entry size (e_phentsize) 56, expected 32"},
    {"no program headers", [](Bytes& b) { put16(b, 44, 0); }, "no program headers"},
    {"program header count past the file", [](Bytes& b) { put16(b, 44, 0xFFFF); },
     "program header table (65535 entries at offset 0x34) lies outside the file (656 bytes)"},
    {"program header offset that wraps", [](Bytes& b) { put32(b, 28, 0xFFFFFFF0); },
     "program header table (3 entries at offset 0xfffffff0) lies outside the file (656 bytes)"},
    // Section header table.
    {"e_shentsize zero", [](Bytes& b) { put16(b, 46, 0); },
     "section header entry size (e_shentsize) 0, expected 40"},
    {"e_shentsize of ELF64", [](Bytes& b) { put16(b, 46, 64); },
     "section header entry size (e_shentsize) 64, expected 40"},
    {"section header table past the file", [](Bytes& b) { put16(b, 48, 200); },
     "section header table (200 entries at offset 0x1a0) lies outside the file (656 bytes)"},
    {"extended section numbering", [](Bytes& b) { put16(b, 48, 0); },
     "extended section numbering (e_shnum 0 with a section header table) is not supported"},
    {"section past the end of the file", [](Bytes& b) { put32(b, sh(4) + 20, 0xFFFFFFF0); },
     "section 4: file range 0x160+0xfffffff0 lies outside the file (656 bytes)"},
    // String and symbol table indices.
    {"e_shstrndx out of range", [](Bytes& b) { put16(b, 50, 9); },
     "section name string table (e_shstrndx) 9 is out of range (6 sections)"},
    {"e_shstrndx not a string table", [](Bytes& b) { put16(b, 50, 1); },
     "section name string table (e_shstrndx) 1 is not a string table"},
    {"symbol table's string table out of range", [](Bytes& b) { put32(b, sh(4) + 24, 6); },
     "symbol table (section 4): string table (sh_link) 6 is out of range (6 sections)"},
    {"symbol table's string table not a string table", [](Bytes& b) { put32(b, sh(4) + 24, 4); },
     "symbol table (section 4): string table (sh_link) 4 is not a string table"},
    {"symbol entry size zero", [](Bytes& b) { put32(b, sh(4) + 36, 0); },
     "symbol table (section 4): entry size 0, expected 16"},
    {"symbol table size not whole entries", [](Bytes& b) { put32(b, sh(4) + 20, 4 * kSym - 1); },
     "symbol table (section 4): size 0x3f is not a whole number of entries"},
    {"symbol name past its string table", [](Bytes& b) { put32(b, sym(1), kStringsSize); },
     "symbol table (section 4): symbol 1: name offset 0x30 is not a string of its string table "
     "(0x30 bytes)"},
    {"symbol name without its NUL", [](Bytes& b) { b[kStrtab + kStringsSize - 1] = 'x'; },
     "symbol table (section 4): symbol 2: name offset 0x2a is not a string of its string table "
     "(0x30 bytes)"},
    {"symbol section index out of range", [](Bytes& b) { put16(b, sym(2) + 14, 6); },
     "symbol table (section 4): symbol 2 'value': section index 6 is out of range (6 sections)"},
    // Not an ELF executable for 32-bit little-endian ARM.
    {"not an ELF file",
     [](Bytes& b) {
       b.assign({'#', '!', '/', 'b', 'i', 'n'});
     },
     "not an ELF file"},
    {"empty file", [](Bytes& b) { b.clear(); }, "not an ELF file"},
    {"truncated ELF header", [](Bytes& b) { b.resize(40); },
     "truncated ELF header (40 bytes of 52)"},
    {"64-bit", [](Bytes& b) { b[4] = 2; }, "not a 32-bit ELF file (class 2)"},
    {"big-endian", [](Bytes& b) { b[5] = 2; }, "not a little-endian ELF file (data encoding 2)"},
    {"unknown version", [](Bytes& b) { b[6] = 0; }, "unknown ELF version"},
    {"relocatable object", [](Bytes& b) { put16(b, 16, 1); },
     "not an executable but a relocatable object"},
    {"shared object", [](Bytes& b) { put16(b, 16, 3); }, "not an executable but a shared object"},
    {"core file", [](Bytes& b) { put16(b, 16, 4); }, "not an executable but a core file"},
    {"x86 executable", [](Bytes& b) { put16(b, 18, 3); }, "not an ARM executable (machine 3)"},
    {"ELF header size", [](Bytes& b) { put16(b, 40, 64); },
     "ELF header size (e_ehsize) 64, expected 52"},
};

TEST(ElfImage, RefusesEachBrokenFieldNamingFileAndFault) {
  ASSERT_EQ(parse_error(fixture()), "(accepted)");
  for (const BadCase& c : kBadCases) {
    Bytes b = fixture();
    c.damage(b);
    EXPECT_EQ(parse_error(b), std::string("fixture.elf: ") + c.message) << c.fault;
  }
}

// Every prefix of the fixture is refused cleanly, never read past.
TEST(ElfImage, RefusesEveryTruncation) {
  const Bytes whole = fixture();
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string error = parse_error(part);
    EXPECT_EQ(error.rfind("fixture.elf: ", 0), 0U) << n << " bytes: " << error;
  }
}

class ElfImageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/elf_image_test.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    for (const std::string& f : files_) std::remove(f.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string file(const std::string& name, const Bytes& contents) {
    const std::string path = dir_ + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return path;
    EXPECT_EQ(std::fwrite(contents.data(), 1, contents.size(), f), contents.size());
    std::fclose(f);
    files_.push_back(path);
    return path;
  }
  std::string load_error(const std::string& path) {
    try {
      ElfImage::load(path);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(accepted)";
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(ElfImageFile, LoadsARegularFileAndNamesItInErrors) {
  const std::string good = file("good.elf", fixture());
  EXPECT_EQ(ElfImage::load(good).origin(), good);
  Bytes bad = fixture();
  put32(bad, ph(0) + 16, 0x20);
  EXPECT_EQ(load_error(file("bad.elf", bad)),
            dir_ + "/bad.elf: segment 0 at 0x8000000: file size 0x20 exceeds memory size 0x10");
}

TEST_F(ElfImageFile, RefusesWhatIsNotARegularReadableFile) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  files_.push_back(fifo);
  const struct {
    std::string path, message;
  } cases[] = {
      {dir_, dir_ + ": is a directory, not an ELF file"},
      {"/dev/null", "/dev/null: is a device, FIFO or socket, not an ELF file"},
      {"/dev/zero", "/dev/zero: is a device, FIFO or socket, not an ELF file"},
      {fifo, fifo + ": is a device, FIFO or socket, not an ELF file"},  // without waiting
      {dir_ + "/missing.elf", dir_ + "/missing.elf: cannot open: No such file or directory"},
      // A regular file whose first page cannot be read (address 0 of this
      // process is unmapped): a read error, not the end of the file.
      {"/proc/self/mem", "/proc/self/mem: read error: Input/output error"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.path), c.message);

  if (::geteuid() != 0) {  // root reads any file
    const std::string locked = file("locked.elf", fixture());
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(load_error(locked), locked + ": cannot open: Permission denied");
  }
}

}  // namespace
}  // namespace vboard
