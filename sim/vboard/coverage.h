// Firmware coverage from a run on the board: the lines and conditional
// branches of the image's source that ran, as an lcov tracefile (genhtml,
// lcov --add-tracefile). The core records which blocks ran and which way each
// conditional branch went (Core::Executed); the source lines come from the
// image's DWARF line tables, read with elfutils' libdw.
//
// A line counts (1) when an instruction the line table gives it ran, a
// conditional branch records taken and not taken (1 or 0 each; "-" when the
// branch itself never ran). Tracefiles of several runs add up with lcov:
// counts then say in how many runs a line ran. The branches listed are every
// conditional branch (B<c>, CBZ, CBNZ, a branch inside an IT block) found in
// the image's Thumb code, which the mapping symbols ($t, $d) tell apart from
// literal pools.
//
// An image without debug information has no lines to give: the report is
// then one of functions from the symbol table (entered or not, and how many
// of their bytes ran), said so in `note`.
#pragma once

#include <string>

#include "core.h"
#include "elf_image.h"

namespace vboard {

struct CoverageReport {
  bool debug_info = false;
  std::string text;  // the lcov tracefile, or the report by function
  std::string note;  // for the user when there was no debug information
  unsigned lines_found = 0, lines_hit = 0;
  unsigned branches_found = 0, branches_hit = 0;  // directions: two a branch
  unsigned functions_found = 0, functions_hit = 0;
};

// Reads `elf_path` (the file `image` was loaded from) again for its debug
// information. Throws std::runtime_error when the file cannot be read.
// `test_name` goes into the tracefile's TN record (letters, digits, '_').
CoverageReport coverage_report(const std::string& elf_path, const ElfImage& image,
                               const Core::Executed& executed, const std::string& test_name = "");

// The report of what `executed` holds, written to `path`. Returns "" or what
// went wrong; a note (no debug information) goes to `note`.
// `figures`, if given, receives the report's counts.
std::string write_coverage(const std::string& path, const ElfImage& image,
                           const Core::Executed& executed, std::string& note,
                           const std::string& test_name = "", CoverageReport* figures = nullptr);

// The counts in one line: "lines 412 of 530 (77.7 %), branches ..." (by
// function without debug information).
std::string coverage_figure(const CoverageReport& report);

}  // namespace vboard
