// Runs the firmware's main() on the host: the host platform layer with the
// kolva module and carrier-board models attached, the console on stdout.
// The firmware never ends while the module answers, so after the requested
// number of passes the bench refuses the next bus transfer, as a module
// that stops answering would, and the firmware stops the way it stops on
// the board.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench.h"
#include "main.h"

namespace {

// Transfer starts: set-up 8 (two writes, two reads), a pass 18 (eight reads
// and the mode write).
constexpr unsigned kSetupStarts = 8U;
constexpr unsigned kPassStarts = 18U;

}  // namespace

int main(int argc, char** argv) {
  unsigned passes = 2U;
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::puts("usage: host_demo [PASSES]   run the demo on the host bench for PASSES passes (2)");
    return 0;
  }
  if (argc > 1) {
    passes = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  }
  bench::Bench b;
  for (int ch = 1; ch <= 8; ++ch) {
    b.module.set_voltage(ch, 0.5 * ch - 2.0);
    b.module.set_current(ch, 2.5 * ch);
  }
  host::on_console([](char c) {
    std::putchar(c);
    std::fflush(stdout);
  });
  const unsigned stop_at = kSetupStarts + kPassStarts * passes + 1U;
  host::refuse_spi_start(stop_at, HAL_ERROR);
  const int ret = firmware_main();
  std::fprintf(stderr, "\nhost demo: main returned %d after %u passes (bus transfer #%u refused)\n",
               ret, passes, stop_at);
  return 0;
}
