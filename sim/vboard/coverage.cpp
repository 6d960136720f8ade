#include "coverage.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cxxabi.h>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "thumb_timing.h"

namespace vboard {
namespace {

// An address range the line table gives one source line.
struct LineRange {
  std::uint32_t start = 0, end = 0;
  std::size_t file = 0;
  int line = 0;
};

// Code that ran, as sorted disjoint [start, end) intervals.
class Ran {
 public:
  explicit Ran(const Core::Executed& executed) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
    blocks.reserve(executed.blocks.size());
    for (const auto& [start, size] : executed.blocks) blocks.emplace_back(start, start + size);
    std::sort(blocks.begin(), blocks.end());
    for (const auto& b : blocks) {
      if (!spans_.empty() && b.first <= spans_.back().second)
        spans_.back().second = std::max(spans_.back().second, b.second);
      else
        spans_.push_back(b);
    }
  }
  // Bytes of [start, end) that ran.
  std::uint32_t bytes(std::uint32_t start, std::uint32_t end) const {
    std::uint32_t n = 0;
    auto it = std::upper_bound(spans_.begin(), spans_.end(), std::make_pair(start, start),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
    for (; it != spans_.end() && it->first < end; ++it)
      n += std::min(end, it->second) - std::max(start, it->first);
    return n;
  }
  bool any(std::uint32_t start, std::uint32_t end) const { return bytes(start, end) != 0; }

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;
};

struct ElfFile {
  int fd = -1;
  Elf* elf = nullptr;
  Dwarf* dwarf = nullptr;
  ~ElfFile() {
    if (dwarf != nullptr) dwarf_end(dwarf);
    if (elf != nullptr) elf_end(elf);
    if (fd >= 0) close(fd);
  }
};

std::string demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && text != nullptr ? std::string(text.get()) : name;
}

// Where each function the debug information describes is declared, by its
// entry address: the line gcov gives a function too.
struct Declared {
  std::string file;
  int line = 0;
};
int add_declared(Dwarf_Die* die, void* arg) {
  auto& found = *static_cast<std::map<std::uint32_t, Declared>*>(arg);
  Dwarf_Addr low = 0;
  int line = 0;
  const char* file = dwarf_decl_file(die);
  if (dwarf_lowpc(die, &low) == 0 && dwarf_decl_line(die, &line) == 0 && file != nullptr)
    found.emplace(static_cast<std::uint32_t>(low), Declared{file, line});
  return DWARF_CB_OK;
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
  return buf;
}

// Every conditional branch in the image's Thumb code: each executable
// section, the stretches its mapping symbols mark as Thumb ($t) and not as
// data ($d), decoded instruction by instruction.
std::vector<std::uint32_t> conditional_branches(Elf* elf) {
  struct Mark {
    std::uint32_t address;
    bool code;
  };
  std::map<std::size_t, std::vector<Mark>> marks;  // by section index
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || sh.sh_entsize == 0) continue;
    for (std::size_t i = 0; i < sh.sh_size / sh.sh_entsize; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
      const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
      if (name == nullptr || name[0] != '$' || (name[2] != '\0' && name[2] != '.')) continue;
      if (name[1] == 't' || name[1] == 'd' || name[1] == 'a')
        marks[sym.st_shndx].push_back({static_cast<std::uint32_t>(sym.st_value), name[1] == 't'});
    }
  }
  std::vector<std::uint32_t> found;
  scn = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_PROGBITS ||
        (sh.sh_flags & (SHF_ALLOC | SHF_EXECINSTR)) != (SHF_ALLOC | SHF_EXECINSTR))
      continue;
    auto& m = marks[elf_ndxscn(scn)];
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (m.empty() || data == nullptr || data->d_size < sh.sh_size) continue;
    std::stable_sort(m.begin(), m.end(),
                     [](const Mark& a, const Mark& b) { return a.address < b.address; });
    const auto* bytes = static_cast<const std::uint8_t*>(data->d_buf);
    const auto base = static_cast<std::uint32_t>(sh.sh_addr);
    const auto end = static_cast<std::uint32_t>(sh.sh_addr + sh.sh_size);
    const auto half = [&](std::uint32_t at) {
      return at + 2 <= end
                 ? static_cast<std::uint16_t>(bytes[at - base] | bytes[at - base + 1] << 8)
                 : std::uint16_t{0};
    };
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (!m[i].code) continue;
      const std::uint32_t stop = i + 1 < m.size() ? m[i + 1].address : end;
      unsigned it_left = 0;
      for (std::uint32_t at = m[i].address; at + 2 <= stop;) {
        const std::uint16_t hw1 = half(at);
        Instruction in = decode(hw1, is_wide(hw1) ? half(at + 2) : 0);
        if (it_left > 0) {
          if (in.branch) in.conditional_branch = true;
          --it_left;
        }
        if (in.it) it_left = 4U - static_cast<unsigned>(__builtin_ctz(hw1 & 0xFU));
        if (in.conditional_branch) found.push_back(at);
        at += in.size;
      }
    }
  }
  return found;
}

std::string no_debug_report(const ElfImage& image, const Ran& ran, CoverageReport& report) {
  std::vector<const Symbol*> functions;
  for (const Symbol& s : image.symbols())
    if (s.function && s.size != 0) functions.push_back(&s);
  std::sort(functions.begin(), functions.end(),
            [](const Symbol* a, const Symbol* b) { return a->value < b->value; });
  std::string out = "# " + image.origin() +
                    ": no debug information, coverage by function from the symbol table\n" +
                    "# function address bytes bytes-run entered\n";
  std::uint64_t bytes = 0, bytes_run = 0;
  for (const Symbol* s : functions) {
    const std::uint32_t run = ran.bytes(s->value, s->value + s->size);
    const bool entered = ran.any(s->value, s->value + 2);
    ++report.functions_found;
    report.functions_hit += entered ? 1U : 0U;
    bytes += s->size;
    bytes_run += run;
    char line[64];
    std::snprintf(line, sizeof line, " %s %" PRIu32 " %" PRIu32 " %s\n", hex(s->value).c_str(),
                  s->size, run, entered ? "yes" : "no");
    out += demangle(s->name) + line;
  }
  char total[128];
  std::snprintf(total, sizeof total,
                "# functions entered %u of %u, code bytes run %" PRIu64 " of %" PRIu64 "\n",
                report.functions_hit, report.functions_found, bytes_run, bytes);
  return out + total;
}

}  // namespace

CoverageReport coverage_report(const std::string& elf_path, const ElfImage& image,
                               const Core::Executed& executed, const std::string& test_name) {
  CoverageReport report;
  const Ran ran(executed);
  elf_version(EV_CURRENT);
  ElfFile file;
  file.fd = open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0)
    throw std::runtime_error(elf_path + ": cannot read for coverage: " + std::strerror(errno));
  file.elf = elf_begin(file.fd, ELF_C_READ_MMAP, nullptr);
  if (file.elf == nullptr)
    throw std::runtime_error(elf_path + ": not an ELF file: " + elf_errmsg(-1));
  file.dwarf = dwarf_begin_elf(file.elf, DWARF_C_READ, nullptr);

  // Source lines by address, from every unit's line table.
  std::vector<std::string> files;
  std::map<std::string, std::size_t> file_index;
  std::vector<LineRange> ranges;
  std::map<std::uint32_t, Declared> declared;
  Dwarf_Off offset = 0, next = 0;
  std::size_t header = 0;
  while (file.dwarf != nullptr &&
         dwarf_nextcu(file.dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die unit;
    Dwarf_Lines* lines = nullptr;
    std::size_t count = 0;
    if (dwarf_offdie(file.dwarf, offset + header, &unit) != nullptr &&
        dwarf_getsrclines(&unit, &lines, &count) == 0) {
      dwarf_getfuncs(&unit, add_declared, &declared, 0);
      // A name relative to the unit's compilation directory is made whole.
      Dwarf_Attribute attribute;
      const char* dir = dwarf_formstring(dwarf_attr(&unit, DW_AT_comp_dir, &attribute));
      const std::filesystem::path comp_dir = dir != nullptr ? dir : "";
      // libdw sorts the rows by address, a sequence's end before a row at
      // the same address: each row's code runs up to the next row.
      for (std::size_t i = 0; i + 1 < count; ++i) {
        Dwarf_Line* row = dwarf_onesrcline(lines, i);
        Dwarf_Line* after = dwarf_onesrcline(lines, i + 1);
        Dwarf_Addr at = 0, to = 0;
        int line = 0;
        bool end_of_sequence = false;
        if (row == nullptr || after == nullptr || dwarf_lineaddr(row, &at) != 0 ||
            dwarf_lineaddr(after, &to) != 0 || dwarf_lineno(row, &line) != 0 ||
            dwarf_lineendsequence(row, &end_of_sequence) != 0 || end_of_sequence || line <= 0 ||
            to <= at)
          continue;
        const char* source = dwarf_linesrc(row, nullptr, nullptr);
        if (source == nullptr) continue;
        const std::string name = (comp_dir / source).lexically_normal().string();
        const auto [it, added] = file_index.emplace(name, files.size());
        if (added) files.push_back(name);
        ranges.push_back(
            {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(to), it->second, line});
      }
    }
    offset = next;
  }
  // Code the linker dropped (unused sections) keeps its rows, at address 0:
  // only rows inside the image's segments are code that can run.
  const auto in_image = [&](std::uint32_t address) {
    for (const Segment& seg : image.segments())
      if (address >= seg.address && address - seg.address < seg.memory_size) return true;
    return false;
  };
  ranges.erase(std::remove_if(ranges.begin(), ranges.end(),
                              [&](const LineRange& r) { return !in_image(r.start); }),
               ranges.end());
  if (ranges.empty()) {
    report.note = image.origin() +
                  " has no debug information (no DWARF line table; build it with -g): "
                  "coverage by function from its symbols instead of an lcov tracefile";
    report.text = no_debug_report(image, ran, report);
    return report;
  }
  report.debug_info = true;
  std::sort(ranges.begin(), ranges.end(),
            [](const LineRange& a, const LineRange& b) { return a.start < b.start; });
  const auto line_at = [&](std::uint32_t address) -> const LineRange* {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), address,
                               [](std::uint32_t a, const LineRange& r) { return a < r.start; });
    if (it == ranges.begin()) return nullptr;
    --it;
    return address < it->end ? &*it : nullptr;
  };

  struct Source {
    std::map<int, unsigned> lines;  // line: 1 ran, 0 not
    // Per line, its branches in address order: taken and not taken, or
    // never reached.
    std::map<int, std::vector<std::pair<std::uint32_t, std::uint8_t>>> branches;
    std::vector<std::pair<int, std::string>> functions;
    std::vector<bool> function_hit;
  };
  std::vector<Source> sources(files.size());
  for (const LineRange& r : ranges) {
    unsigned& hit = sources[r.file].lines[r.line];
    hit = std::max(hit, ran.any(r.start, r.end) ? 1U : 0U);
  }

  std::set<std::uint32_t> branch_addresses;
  for (std::uint32_t a : conditional_branches(file.elf)) branch_addresses.insert(a);
  for (const auto& entry : executed.branches) branch_addresses.insert(entry.first);
  constexpr std::uint8_t kNotRun = 0x80;
  for (std::uint32_t a : branch_addresses) {
    const LineRange* r = line_at(a);
    if (r == nullptr) continue;
    const auto it = executed.branches.find(a);
    const std::uint8_t ways = it != executed.branches.end() ? it->second
                              : ran.any(a, a + 2)           ? std::uint8_t{0}
                                                            : kNotRun;
    sources[r->file].branches[r->line].emplace_back(a, ways);
  }

  std::vector<const Symbol*> functions;
  for (const Symbol& s : image.symbols())
    if (s.function && s.size != 0) functions.push_back(&s);
  std::sort(functions.begin(), functions.end(),
            [](const Symbol* a, const Symbol* b) { return a->value < b->value; });
  for (const Symbol* s : functions) {
    const LineRange* r = line_at(s->value);
    if (r == nullptr) continue;
    // The declaration's line where it is in the same file, else the entry's.
    int line = r->line;
    const auto d = declared.find(s->value);
    if (d != declared.end() &&
        std::filesystem::path(d->second.file).lexically_normal() == files[r->file])
      line = d->second.line;
    sources[r->file].functions.emplace_back(line, s->name);
    sources[r->file].function_hit.push_back(ran.any(s->value, s->value + 2));
  }

  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return files[a] < files[b]; });
  std::string& out = report.text;
  for (std::size_t index : order) {
    const Source& s = sources[index];
    out += "TN:" + test_name + "\nSF:" + files[index] + "\n";
    unsigned fn_hit = 0;
    for (std::size_t i = 0; i < s.functions.size(); ++i)
      out += "FN:" + std::to_string(s.functions[i].first) + "," + s.functions[i].second + "\n";
    for (std::size_t i = 0; i < s.functions.size(); ++i) {
      out +=
          "FNDA:" + std::to_string(s.function_hit[i] ? 1 : 0) + "," + s.functions[i].second + "\n";
      fn_hit += s.function_hit[i] ? 1U : 0U;
    }
    out += "FNF:" + std::to_string(s.functions.size()) + "\nFNH:" + std::to_string(fn_hit) + "\n";
    unsigned br_found = 0, br_hit = 0;
    for (const auto& [line, list] : s.branches) {
      unsigned n = 0;
      for (const auto& [address, ways] : list) {
        for (std::uint8_t way : {Core::kTaken, Core::kNotTaken}) {
          const std::string taken = (ways & kNotRun) != 0 ? "-" : (ways & way) != 0 ? "1" : "0";
          out += "BRDA:" + std::to_string(line) + ",0," + std::to_string(n++) + "," + taken + "\n";
          ++br_found;
          br_hit += taken == "1" ? 1U : 0U;
        }
      }
    }
    out += "BRF:" + std::to_string(br_found) + "\nBRH:" + std::to_string(br_hit) + "\n";
    unsigned lines_hit = 0;
    for (const auto& [line, hit] : s.lines) {
      out += "DA:" + std::to_string(line) + "," + std::to_string(hit) + "\n";
      lines_hit += hit;
    }
    out += "LF:" + std::to_string(s.lines.size()) + "\nLH:" + std::to_string(lines_hit) +
           "\nend_of_record\n";
    report.lines_found += static_cast<unsigned>(s.lines.size());
    report.lines_hit += lines_hit;
    report.branches_found += br_found;
    report.branches_hit += br_hit;
    report.functions_found += static_cast<unsigned>(s.functions.size());
    report.functions_hit += fn_hit;
  }
  return report;
}

std::string write_coverage(const std::string& path, const ElfImage& image,
                           const Core::Executed& executed, std::string& note,
                           const std::string& test_name, CoverageReport* figures) {
  CoverageReport report;
  try {
    report = coverage_report(image.origin(), image, executed, test_name);
  } catch (const std::exception& e) {
    return e.what();
  }
  note = report.note;
  if (figures != nullptr) {
    *figures = report;
    figures->text.clear();
  }
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return path + ": cannot write the coverage: " + std::strerror(errno);
  const bool written =
      std::fwrite(report.text.data(), 1, report.text.size(), f) == report.text.size();
  if (std::fclose(f) != 0 || !written) return path + ": write error";
  return "";
}

std::string coverage_figure(const CoverageReport& r) {
  const auto part = [](const char* what, unsigned hit, unsigned found) {
    char text[96];
    std::snprintf(text, sizeof text, "%s %u of %u (%.1f %%)", what, hit, found,
                  found != 0 ? 100.0 * hit / found : 0.0);
    return std::string(text);
  };
  if (!r.debug_info) return part("functions", r.functions_hit, r.functions_found);
  return part("lines", r.lines_hit, r.lines_found) + ", " +
         part("branches", r.branches_hit, r.branches_found);
}

}  // namespace vboard
