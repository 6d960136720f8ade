// Speed of the virtual board on a healthy run of a firmware image: simulated
// seconds per wall-clock second and emulated instructions per second.
// Then what coverage costs: the same run with and without it, pairs of runs
// one after the other, and the time to write the report.
// usage: vboard_bench FIRMWARE.elf [simulated seconds, default 35]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "board.h"
#include "coverage.h"

namespace {

void measure(const char* elf, double seconds, bool fast_loops) {
  vboard::BoardOptions options;
  options.fast_loops = fast_loops;
  vboard::Board board(vboard::ElfImage::load(elf), options);
  for (int ch = 1; ch <= 8; ++ch) {
    board.module().set_voltage(ch, 0.5 * ch);
    board.module().set_current(ch, -1.25 * ch);
  }
  const auto start = std::chrono::steady_clock::now();
  board.run_for(seconds);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double sim = board.seconds();
  std::printf(
      "%-22s %8.2f s simulated in %7.3f s wall: %8.1f sim s / wall s, %7.1f M instr/s "
      "(%.0f M instructions), %zu console bytes, %zu frames, ended: %s\n",
      fast_loops ? "closed-form loops" : "instruction by instr.", sim, wall, sim / wall,
      static_cast<double>(board.instructions()) / wall / 1e6,
      static_cast<double>(board.instructions()) / 1e6, board.console().size(),
      board.spi3().bus().frames().size(), vboard::to_string(board.end_state().kind));
  // A pass of the demo is about 15 simulated seconds on this board.
  std::printf("%-22s one 15 s demo pass takes about %.3f s of wall time\n", "", 15.0 * wall / sim);
}

double wall_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median of 9 pairs: the run alone, the run counting coverage, and the
// report (libdw reading the line tables, the tracefile built).
void measure_coverage(const char* elf, double seconds) {
  std::vector<double> plain, counted, report;
  unsigned lines = 0, lines_hit = 0, branches = 0, branches_hit = 0;
  for (int i = 0; i < 9; ++i) {
    for (const bool coverage : {false, true}) {
      vboard::Board board(vboard::ElfImage::load(elf));
      board.set_coverage(coverage);
      auto start = std::chrono::steady_clock::now();
      board.run_for(seconds);
      (coverage ? counted : plain).push_back(wall_since(start));
      if (!coverage) continue;
      start = std::chrono::steady_clock::now();
      const vboard::CoverageReport r =
          vboard::coverage_report(board.image().origin(), board.image(), board.executed());
      report.push_back(wall_since(start));
      lines = r.lines_found, lines_hit = r.lines_hit;
      branches = r.branches_found, branches_hit = r.branches_hit;
    }
  }
  std::printf(
      "coverage               run %.1f ms without, %.1f ms counting (%+.0f %%); report "
      "%.1f ms; %u of %u lines, %u of %u branch directions\n",
      1e3 * median(plain), 1e3 * median(counted), 100.0 * (median(counted) / median(plain) - 1.0),
      1e3 * median(report), lines_hit, lines, branches_hit, branches);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vboard_bench FIRMWARE.elf [simulated seconds]\n");
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 35.0;
  try {
    measure(argv[1], seconds, true);
    measure(argv[1], seconds, false);
    measure_coverage(argv[1], seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
