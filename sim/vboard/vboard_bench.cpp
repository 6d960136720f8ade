// Speed of the virtual board on a healthy run of a firmware image: simulated
// seconds per wall-clock second and emulated instructions per second.
// usage: vboard_bench FIRMWARE.elf [simulated seconds, default 35]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "board.h"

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
      board.frames().size(), vboard::to_string(board.end_state().kind));
  // A pass of the demo is about 15 simulated seconds on this board.
  std::printf("%-22s one 15 s demo pass takes about %.3f s of wall time\n", "", 15.0 * wall / sim);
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
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
