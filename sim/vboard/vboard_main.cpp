// vboard: runs a firmware image for the STM32F429 acquisition board on the
// virtual board, with the kolva module and the carrier board attached.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "board.h"
#include "scenario.h"
#include "vcd_writer.h"

namespace {

constexpr double kDefaultSeconds = 35.0;  // set-up plus two full demo passes
constexpr double kDefaultSlice = 0.05;
constexpr double kMaxSlice = 1.0e6;  // keeps the cycle count far inside 64 bits

volatile std::sig_atomic_t g_interrupted = 0;
void on_signal(int) {
  g_interrupted = 1;
}

void usage(std::FILE* out) {
  std::fprintf(out,
               R"(usage: vboard [options] FIRMWARE.elf

Runs FIRMWARE.elf (an STM32F429 image) on the virtual board: a Cortex-M4 at
16 MHz with the board's peripherals, the kolva module on SPI3 (chip-select
PD13) and the carrier board on PA6/PA7/PA8/PA11/PA12 with keys on PI8/PC13.
The console (USART1) goes to standard output exactly as the board sends it;
the summary, traces and board errors go to standard error.

Run length (simulated time):
  --seconds N        run N simulated seconds (default %.0f: start-up and two
                     full demo passes)
  --forever          run until the firmware stops for good (Error_Handler, a
                     fault or default handler, main returned) or Ctrl-C
  --realtime         pace the run to the wall clock, as the real board runs
  --slice S          run in slices of S simulated seconds (default 0.05)

Observing:
  --trace[=FILE]     bus frames (address, read/write, bytes, chip-select
                     timing) and pin changes with simulated timestamps, to
                     standard error or FILE
  --vcd FILE         waveform of PD13 (CS), PB3 (SCK), PB5 (MOSI), PB4 (MISO)
                     and the five routing lines, for GTKWave
  --quiet            no summary at the end

The world around the board (a scenario):
  --scenario FILE    read settings from FILE: "key = value" lines, '#' comments
  --set KEY=VALUE    one setting; may be repeated, applied after --scenario
  --absent           same as --set fault=absent
  --stall[=S]        the bus stalls from simulated second S (default 0)
  --id X             same as --set id=X
  --status X         same as --set status=X
  Settings:
    chN.voltage=V    channel N (1..8) signal in volts      (default 0)
    chN.current=MA   channel N signal in milliamperes      (default 0)
    chN.count=C      raw 24-bit count, both units
    id=X             module identifier                     (default 0x4B0A0102)
    status=X         status byte raised at power-on, 0..0xFF (bit 7 means
                     nothing to the firmware; the module itself always starts
                     with bit 6, channel data update)
    fault=none|absent|stall
                     absent: no module, MISO stuck high, every byte reads 0xFF
                     stall: the SPI bus never finishes a transfer (BSY stays
                     set, no RXNE), so transfers outlast the driver's waits
    stall_at=S       simulated second at which the bus stalls
    stall_frame=N    the bus stalls at the first byte of frame N (0 = first)
    key0=pressed|released, key1=...   (default released)

Emulation:
  --no-fast-loops    execute busy-wait loops instruction by instruction
                     (the default runs NOP/SUBS/BNE countdowns in closed form:
                     same cycles, same results, much faster)
  -h, --help         this text

Exit status: 0 when the run completed without board errors; 1 when a model
reported an unexpected access, the core locked up or the emulator failed;
2 for bad usage.
)",
               kDefaultSeconds);
}

bool parse_number(const char* s, double& out) {
  char* end = nullptr;
  out = std::strtod(s, &end);
  return *s != '\0' && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = kDefaultSeconds;
  double slice_seconds = kDefaultSlice;
  bool forever = false, realtime = false, quiet = false, fast_loops = true;
  std::string elf, trace_file, vcd_file, scenario_file;
  bool trace = false;
  vboard::Scenario scenario;
  std::vector<std::string> settings;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vboard: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    } else if (arg == "--seconds") {
      if (!parse_number(value("--seconds"), seconds)) {
        std::fprintf(stderr, "vboard: --seconds needs a non-negative number\n");
        return 2;
      }
    } else if (arg == "--slice") {
      if (!parse_number(value("--slice"), slice_seconds) || !(slice_seconds <= kMaxSlice) ||
          vboard::cycles_from_seconds(slice_seconds) == 0) {
        std::fprintf(stderr, "vboard: --slice needs one cycle (62.5 ns) to %g seconds\n",
                     kMaxSlice);
        return 2;
      }
    } else if (arg == "--forever") {
      forever = true;
    } else if (arg == "--realtime") {
      realtime = true;
    } else if (arg == "--trace") {
      trace = true;
    } else if (arg.rfind("--trace=", 0) == 0) {
      trace = true;
      trace_file = arg.substr(8);
    } else if (arg == "--vcd") {
      vcd_file = value("--vcd");
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--scenario") {
      scenario_file = value("--scenario");
    } else if (arg == "--set") {
      settings.emplace_back(value("--set"));
    } else if (arg == "--absent") {
      settings.emplace_back("fault=absent");
    } else if (arg == "--stall") {
      settings.emplace_back("stall_at=0");
    } else if (arg.rfind("--stall=", 0) == 0) {
      settings.emplace_back("stall_at=" + arg.substr(8));
    } else if (arg == "--id") {
      settings.emplace_back(std::string("id=") + value("--id"));
    } else if (arg == "--status") {
      settings.emplace_back(std::string("status=") + value("--status"));
    } else if (arg == "--no-fast-loops") {
      fast_loops = false;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "vboard: unknown option %s (see --help)\n", arg.c_str());
      return 2;
    } else if (elf.empty()) {
      elf = arg;
    } else {
      std::fprintf(stderr, "vboard: one firmware image only (see --help)\n");
      return 2;
    }
  }
  if (elf.empty()) {
    usage(stderr);
    return 2;
  }
  if (!scenario_file.empty()) {
    const std::string error = scenario.load(scenario_file);
    if (!error.empty()) {
      std::fprintf(stderr, "vboard: %s\n", error.c_str());
      return 2;
    }
  }
  for (const std::string& s : settings) {
    const std::string error = scenario.set(s);
    if (!error.empty()) {
      std::fprintf(stderr, "vboard: %s\n", error.c_str());
      return 2;
    }
  }

  std::unique_ptr<vboard::Board> board;
  std::unique_ptr<vboard::VcdWriter> vcd;
  std::FILE* trace_out = nullptr;
  try {
    vboard::BoardOptions options;
    options.fast_loops = fast_loops;
    board = std::make_unique<vboard::Board>(vboard::ElfImage::load(elf), options);
    if (!vcd_file.empty()) {
      vcd = std::make_unique<vboard::VcdWriter>(vcd_file);
      board->set_vcd(vcd.get());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return 2;
  }
  if (trace) {
    trace_out = trace_file.empty() ? stderr : std::fopen(trace_file.c_str(), "w");
    if (trace_out == nullptr) {
      std::fprintf(stderr, "vboard: %s: cannot write\n", trace_file.c_str());
      return 2;
    }
    board->set_trace(trace_out);
  }
  vboard::apply(scenario, *board);
  board->console_sink = [realtime](std::uint8_t byte) {
    std::fputc(byte, stdout);
    if (realtime || byte == '\n') std::fflush(stdout);
  };
  board->error_sink = [](const vboard::BoardError& e) {
    std::fprintf(stderr, "vboard: [%12.7f s] %s\n", vboard::seconds_from_cycles(e.when),
                 e.text.c_str());
  };
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  board->set_realtime(realtime);

  // Run in slices so that Ctrl-C and the end of the firmware are noticed.
  const vboard::Cycles slice = vboard::cycles_from_seconds(slice_seconds);
  const vboard::Cycles end = forever ? vboard::kNever : vboard::cycles_from_seconds(seconds);
  while (!g_interrupted && board->cycles() < end) {
    const vboard::Cycles target = end - board->cycles() < slice ? end : board->cycles() + slice;
    if (board->run_until(target) == vboard::Board::Stop::Ended) break;
    if (forever && board->end_state().terminal()) break;
  }
  std::fflush(stdout);
  if (vcd) vcd->close(vboard::ns_from_cycles(board->cycles()));
  if (trace_out != nullptr && trace_out != stderr) std::fclose(trace_out);
  if (!quiet) {
    std::fprintf(stderr, "\n--- vboard summary%s ---\n%s", g_interrupted ? " (interrupted)" : "",
                 board->summary().c_str());
  }
  const vboard::EndKind kind = board->end_state().kind;
  const bool failed = !board->errors().empty() || kind == vboard::EndKind::Lockup ||
                      kind == vboard::EndKind::EmulatorError;
  return failed ? 1 : 0;
}
