// vboard: runs a firmware image for the STM32F429 acquisition board on the
// virtual board, with the kolva module and the carrier board attached.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "coverage.h"
#include "gdb/board_target.h"
#include "gdb/rsp_server.h"
#include "run_report.h"
#include "scenario.h"
#include "serial_port.h"
#include "session.h"
#include "vcd_writer.h"

namespace {

constexpr double kDefaultSeconds = 35.0;  // set-up plus two full demo passes
constexpr std::size_t kHistory = 1024;    // records kept of a run (Session::history)

// SIGINT and SIGTERM stop the run at the board's next block boundary; a
// second one ends the process as the default action does.
volatile std::sig_atomic_t g_interrupted = 0;
vboard::Board* g_board = nullptr;
vboard::gdb::RspServer* g_server = nullptr;  // with --gdb: woken by a signal
void on_signal(int signal) {
  g_interrupted = signal;
  if (g_board != nullptr) g_board->interrupt();
  if (g_server != nullptr) g_server->shutdown(signal);
  std::signal(signal, SIG_DFL);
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
  --forever          run until the firmware stops for good, every expectation
                     is met (if any are given), or Ctrl-C
  --realtime         pace the run to the wall clock, as the real board runs
  --gdb[=PORT]       a GDB server on 127.0.0.1:PORT (default 3333, 0: any
                     free one, printed); the board halts before its first
                     instruction until a client attaches (see the README)
  The run also ends once the firmware stops for good (Error_Handler, a fault
  or default handler, main returned, asleep with nothing to wake it).

Observing:
  --trace[=FILE]     bus frames (address, read/write, bytes, chip-select
                     timing) and pin changes with simulated timestamps, in
                     time order (a frame's line as chip-select rises), to
                     standard error or FILE
  --vcd FILE         waveform (1 ns timescale) of PD13 (CS), PB3 (SCK),
                     PB5 (MOSI), PB4 (MISO), PA9 (USART1 TX), the keys PI8
                     and PC13 and the five routing lines, for GTKWave, or
                     sigrok-cli/PulseView imported with downsample=50
  --report FILE      the run as one self-contained HTML page: a timeline of
                     console lines, decoded bus frames, chip-select, routing
                     lines and keys, exceptions and scenario events, with the
                     summary; opens from disk in any browser
  --coverage FILE    an lcov tracefile of the image's source lines and
                     conditional branches that ran (from its DWARF line
                     tables; an image without debug information gets a
                     report by function from its symbols instead)
  --quiet            no summary at the end

The console (USART1, both ways):
  --serial stdout    the console on standard output, nothing typed in (the
                     default)
  --serial stdio     standard input typed into the firmware too (a terminal
                     without echo, one character at a time; Ctrl-C stops)
  --serial pty       a pseudo-terminal, its path printed at start, for
                     picocom, minicom or pyserial
  --serial tcp:PORT  a TCP server on 127.0.0.1:PORT (0: any free one,
                     printed); the run waits for the first client
  What is typed reaches USART1 RX (PA10) at 115200 8N1 in simulated time,
  looked at between slices (--slice); with --realtime at the wall's pace.

Console expectations:
  --expect REGEX     the console must print a line matching REGEX (RE2 syntax,
                     see the README: no backreferences or lookaround; each
                     byte one character), searched in each line without its
                     line end as it grows; may be repeated: met in order, the
                     next searched from the end of the previous match on
  --expect-file FILE one pattern a line (blank lines skipped), after the
                     --expect patterns before it
  --within S         after an --expect: the simulated seconds that pattern may
                     take from the previous match (or the start), in place of
                     --expect-timeout
  --expect-timeout S simulated seconds each may take from the previous match
                     (or the start); default: the run's length
  --expect-not REGEX no line may print REGEX, over the whole run (repeatable):
                     the run fails at once, at the line that does
  --expect-stop      the firmware stopping for good (Error_Handler, a fault
                     handler, main returned, asleep for good) is the outcome
                     expected: exit status 0 when every other expectation
                     holds, 4 if the run ends with the firmware still running
  --junit FILE       the expectations (and the run's own failure, if any) as a
                     JUnit XML report
  The run stops at the first expectation not met and says what was expected,
  the console since the last match and the simulated time.

The world around the board (a scenario):
  --scenario FILE    settings and events from FILE (grammar below); may be
                     repeated: files apply in the order given
  --set KEY=VALUE    one setting from power-on; may be repeated, applied after
                     every --scenario, in the order given
  --set KEY=VALUE@S  the same setting as an event at simulated second S
  --event LINE       one event line of the grammar below
  --absent           same as --set fault=absent
  --stall[=S]        the bus stalls from simulated second S (default 0)
  --id X             same as --set id=X
  --status X         same as --set status=X
  Lines of a scenario file ('#' starts a comment, outside a /pattern/):
    KEY = VALUE                       from power-on
    at SECONDS [s]: KEY = VALUE       at that simulated time
    at frame N: KEY = VALUE           as SPI frame N (0 = first) begins: after
                                      chip-select falls, before its first byte
    on console /REGEX/: KEY = VALUE   when a console line first matches REGEX
                                      (RE2, as --expect; write '/' inside it
                                      as '\/')
    at ...: uart "TEXT"               TEXT typed into the console then (at
                                      115200 8N1; escapes \r \n \t \\ \" \xHH)
  Settings:
    chN.voltage=V    channel N (1..8) signal in volts      (default 0)
    chN.current=MA   channel N signal in milliamperes      (default 0)
                     (beyond +-64 the module saturates and flags it)
    chN.count=C      raw 24-bit count, both units: -0x800000..0x7FFFFF or the
                     two's-complement pattern 0x800000..0xFFFFFF
    id=X             module identifier, 0..0xFFFFFFFF      (default 0x4B0A0102)
    status=X         status byte raised at power-on, 0..0xFF (as an event:
                     raised then; bit 7 means nothing to the firmware; the
                     module itself always starts with bit 6, channel data
                     update)
    module=absent|present|reset
                     absent: unplugged, MISO floats high, every byte reads 0xFF;
                     present: plugged back, it powers on; reset: registers back
                     to their reset values, as after a reset command (signals
                     and identifier stay as set)
    bus=stalled|running
                     stalled: the SPI bus never finishes a transfer (BSY stays
                     set, no RXNE), so transfers outlast the driver's waits;
                     running: the held byte finishes 8 bit clocks later
    fault=none|absent|stall
                     none: module present, bus running; absent: module=absent;
                     stall: the bus stalls (from stall_at, default at once)
    stall_at=S       simulated second at which the bus stalls
    stall_frame=N    the bus stalls at the first byte of frame N (0 = first)
    key0=pressed|released, key1=...   (default released)
    hse=MHZ|absent   the HSE on OSC_IN, 1..50 MHz (default 8); absent: none
                     fitted, HSERDY never sets and a PLL on it never locks
    reset=pin        (an event) NRST pulled low: a system reset, SRAM kept,
                     RCC_CSR.PINRSTF set, the firmware starting again
    miso byte N xor MASK
                     byte N (0..255) of a frame reaches the MCU with the bits
                     of MASK (1..0xFF) flipped, once: the frame under way if
                     its byte N has not begun, else the next (as a setting:
                     the first frame)
    miso byte N = V  the same, the byte replaced by V (0..0xFF)
    pXN.voltage=V    the voltage on an ADC input's pin (pa0..pa7, pb0, pb1,
                     pc0..pc5: IN0..IN15), -0.3..4 V (default 0); a pin the
                     MCU drives as an output reads 0 or 3.3 V instead
    pXN.level=high|low
                     pin N (0..15) of port X (a..i) held at the level from
                     outside, as a signal generator would: its input, EXTI
                     and a timer channel capturing it see it (default: the
                     pin's pull), unless the MCU drives the pin itself
    vref=V, vbat=V   VREF+ 1.8..3.6 V, VBAT 1.65..3.6 V (default 3.3 each)
    temperature=C    the die's temperature for the ADC's sensor, -40..125
                     (default 25)
  Numbers: integers decimal or 0x hex; seconds and signals finite numbers
  (decimal, or C hexadecimal floating point);
  seconds 0..1e9. A number out of range, NaN or infinite is refused, never
  clamped or truncated (only the module saturates signals, as it does).

Emulation:
  --slice S          run in slices of S simulated seconds (default 0.05)
  --unmodelled=stop  an access to a unit of the chip that the board has no
                     model for (TIM8, I2C1, ...) ends the run, exit status 1,
                     with the unit and register named (the default)
  --unmodelled=warn  such accesses read as zero, writes are ignored, and the
                     summary counts them per register
  --no-fast-loops    execute busy-wait loops instruction by instruction
                     (the default runs NOP/SUBS/BNE countdowns in closed form:
                     same cycles, same results, much faster)
  -h, --help         this text

Exit status (the first that applies, in this order):
  2  bad usage or bad input (options, image, scenario, patterns), or an output
     that cannot be written (console, trace, VCD, JUnit report)
  1  a board error: an access no model covers, an unmodelled unit, an
     emulator failure
  3  the firmware stopped for good: Error_Handler, a fault or default handler,
     a lockup, asleep with nothing to wake it, or main returned non-zero (main
     returning 0 is a normal end: the run stops there)
  4  an expectation was not met (with --expect-stop: also the firmware not
     stopping)
  0  the run completed and every expectation was met
  So a bus that stalls with an expectation still unmet exits 3, and a board
  error in a run that also missed an expectation exits 1; with --expect-stop
  a firmware that stops exits 0, or 4 if an expectation was not met.
)",
               kDefaultSeconds);
}

int bad_usage(const std::string& text) {
  std::fprintf(stderr, "vboard: %s\n", text.c_str());
  return 2;
}

bool write_file(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && written;
}

// How the run ended, in words, for the report's heading.
std::string report_status(vboard::RunStatus status, vboard::Session::Stop stop,
                          const std::string& failure) {
  std::string text;
  switch (status) {
    case vboard::RunStatus::Completed:
      text = "completed";
      break;
    case vboard::RunStatus::BoardError:
      text = "board error";
      break;
    case vboard::RunStatus::BadInput:
      text = "bad input";
      break;
    case vboard::RunStatus::FirmwareStopped:
      text = "firmware stopped for good";
      break;
    case vboard::RunStatus::ExpectationNotMet:
      text = "expectation not met";
      break;
  }
  text += std::string(" (") + vboard::to_string(stop) + ")";
  if (!failure.empty()) text += ": " + failure;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = kDefaultSeconds, slice_seconds = 0.05;
  bool forever = false, realtime = false, quiet = false, fast_loops = true;
  vboard::Unmodelled unmodelled = vboard::Unmodelled::Stop;
  std::optional<std::uint16_t> gdb_port;
  std::string elf, trace_file, vcd_file, junit_file, report_file, coverage_file,
      serial_spec = "stdout";
  bool trace = false;
  std::optional<double> expect_timeout;
  vboard::Scenario scenario;
  std::vector<std::string> scenario_files, settings, event_lines;
  // Expectations in the order given: a pattern (with its own wait), a file
  // of patterns, a pattern never to be printed.
  struct Expected {
    enum class Kind : std::uint8_t { Pattern, File, Never } kind;
    std::string text;
    std::optional<double> within;
  };
  std::vector<Expected> expectations;
  bool expect_stop = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vboard: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    const auto number = [&](const char* name, double& out) {
      std::string error;
      const auto v = vboard::parse_seconds(value(name), error);
      if (!v) std::exit(bad_usage(std::string(name) + ": " + error));
      out = *v;
    };
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 2;
    } else if (arg == "--seconds") {
      number("--seconds", seconds);
    } else if (arg == "--forever") {
      forever = true;
    } else if (arg == "--realtime") {
      realtime = true;
    } else if (arg == "--gdb" || arg.rfind("--gdb=", 0) == 0) {
      const std::string text = arg.size() > 6 ? arg.substr(6) : "3333";
      char* rest = nullptr;
      const unsigned long port = std::strtoul(text.c_str(), &rest, 10);
      if (text.empty() || *rest != '\0' || port > 65535)
        return bad_usage("--gdb=PORT: a port number, 0 for any free one");
      gdb_port = static_cast<std::uint16_t>(port);
    } else if (arg == "--trace") {
      trace = true;
    } else if (arg.rfind("--trace=", 0) == 0) {
      trace = true;
      trace_file = arg.substr(8);
    } else if (arg == "--vcd") {
      vcd_file = value("--vcd");
    } else if (arg == "--coverage") {
      coverage_file = value("--coverage");
    } else if (arg == "--serial") {
      serial_spec = value("--serial");
    } else if (arg.rfind("--serial=", 0) == 0) {
      serial_spec = arg.substr(9);
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--scenario") {
      scenario_files.push_back(value("--scenario"));
    } else if (arg == "--set") {
      settings.push_back(value("--set"));
    } else if (arg == "--event") {
      event_lines.push_back(value("--event"));
    } else if (arg == "--absent") {
      settings.emplace_back("fault=absent");
    } else if (arg == "--stall") {
      settings.emplace_back("stall_at=0");
    } else if (arg.rfind("--stall=", 0) == 0) {
      settings.emplace_back("stall_at=" + arg.substr(8));
    } else if (arg == "--id") {
      settings.push_back("id=" + value("--id"));
    } else if (arg == "--status") {
      settings.push_back("status=" + value("--status"));
    } else if (arg == "--expect") {
      expectations.push_back({Expected::Kind::Pattern, value("--expect"), std::nullopt});
    } else if (arg == "--expect-file") {
      expectations.push_back({Expected::Kind::File, value("--expect-file"), std::nullopt});
    } else if (arg == "--expect-not") {
      expectations.push_back({Expected::Kind::Never, value("--expect-not"), std::nullopt});
    } else if (arg == "--expect-stop") {
      expect_stop = true;
    } else if (arg == "--within") {
      double t = 0;
      number("--within", t);
      if (expectations.empty() || expectations.back().kind != Expected::Kind::Pattern ||
          expectations.back().within)
        return bad_usage("--within S follows the --expect it gives a wait to");
      expectations.back().within = t;
    } else if (arg == "--expect-timeout") {
      double t = 0;
      number("--expect-timeout", t);
      expect_timeout = t;
    } else if (arg == "--junit") {
      junit_file = value("--junit");
    } else if (arg == "--report") {
      report_file = value("--report");
    } else if (arg == "--slice") {
      number("--slice", slice_seconds);
      if (!(slice_seconds > 0 && slice_seconds < 1e6) ||
          vboard::cycles_from_seconds(slice_seconds) == 0) {
        std::fprintf(stderr, "vboard: --slice needs one cycle (62.5 ns) to 1e6 seconds\n");
        return 2;
      }
    } else if (arg == "--unmodelled=stop") {
      unmodelled = vboard::Unmodelled::Stop;
    } else if (arg == "--unmodelled=warn") {
      unmodelled = vboard::Unmodelled::Warn;
    } else if (arg.rfind("--unmodelled", 0) == 0) {
      return bad_usage("--unmodelled=stop or --unmodelled=warn");
    } else if (arg == "--no-fast-loops") {
      fast_loops = false;
    } else if (!arg.empty() && arg[0] == '-') {
      return bad_usage("unknown option " + arg + " (see --help)");
    } else if (elf.empty()) {
      elf = arg;
    } else {
      return bad_usage("one firmware image only (see --help)");
    }
  }
  if (elf.empty()) {
    usage(stderr);
    return 2;
  }
  for (const std::string& file : scenario_files) {
    const std::string error = scenario.load(file);
    if (!error.empty()) return bad_usage(error);
  }
  for (const std::string& s : settings) {
    const std::string error = scenario.set(s);
    if (!error.empty()) return bad_usage("--set " + s + ": " + error);
  }
  for (const std::string& line : event_lines) {
    std::string error;
    auto e = vboard::parse_event(line, error);
    if (!e) return bad_usage("--event " + line + ": " + error);
    e->origin = "--event " + line;
    scenario.events.push_back(*e);
  }

  // The outputs outlive the session, whose board writes into them to its
  // last moment: declared first, destroyed last.
  std::unique_ptr<vboard::RunReport> report;
  std::string serial_error;
  const std::unique_ptr<vboard::SerialPort> serial =
      vboard::SerialPort::open(serial_spec, serial_error);
  if (!serial) return bad_usage(serial_error);
  std::unique_ptr<vboard::VcdWriter> vcd;
  std::FILE* trace_out = nullptr;
  std::unique_ptr<vboard::Session> session;
  try {
    vboard::BoardOptions options;
    options.fast_loops = fast_loops;
    options.unmodelled = unmodelled;
    session = std::make_unique<vboard::Session>(vboard::ElfImage::load(elf), scenario, options);
    if (!vcd_file.empty()) {
      vcd = std::make_unique<vboard::VcdWriter>(vcd_file);
      session->board().set_vcd(vcd.get());
    }
  } catch (const std::exception& e) {
    return bad_usage(e.what());
  }
  vboard::Board& board = session->board();
  if (!report_file.empty()) {
    report = std::make_unique<vboard::RunReport>(
        board.timebase(), [&board](int exception) { return board.exception_name(exception); });
    board.add_observer(*report);
  }
  if (!coverage_file.empty()) board.set_coverage(true);
  vboard::Expectations& expect = session->expectations();
  for (const Expected& e : expectations) {
    std::string error;
    switch (e.kind) {
      case Expected::Kind::Pattern:
        error = expect.add(e.text);
        if (error.empty() && e.within)
          expect.set_last_within(vboard::cycles_from_seconds(*e.within));
        if (!error.empty()) error = "--expect: " + error;
        break;
      case Expected::Kind::File:
        error = expect.load(e.text);
        break;
      case Expected::Kind::Never:
        error = expect.add_forbidden(e.text);
        if (!error.empty()) error = "--expect-not: " + error;
        break;
    }
    if (!error.empty()) return bad_usage(error);
  }
  session->set_stop_expected(expect_stop);
  const vboard::Cycles end = forever ? vboard::kNever : vboard::cycles_from_seconds(seconds);
  if (expect_timeout) expect.set_timeout(vboard::cycles_from_seconds(*expect_timeout));
  if (trace) {
    trace_out = trace_file.empty() ? stderr : std::fopen(trace_file.c_str(), "w");
    if (trace_out == nullptr) return bad_usage(trace_file + ": cannot write");
    board.set_trace(trace_out);
  }
  const bool typed = serial->kind() != vboard::SerialPort::Kind::Stdout;
  session->console_out = [realtime, typed, &serial](std::uint8_t byte) {
    return serial->write(byte, realtime || typed || byte == '\n');
  };
  board.error_sink = [&board](const vboard::BoardError& e) {
    std::fprintf(stderr, "vboard: [%12.7f s] %s\n", board.timebase().seconds(e.when),
                 e.text.c_str());
  };
  // Between slices: what was typed goes onto USART1's RX line now, as an
  // input of the world (so that the debugger's re-execution applies it again
  // at the same point).
  session->interrupted = [&serial, &session] {
    const std::string input = serial->poll_input();
    if (!input.empty()) {
      vboard::Action keyed;
      keyed.kind = vboard::Action::Kind::Uart;
      keyed.bytes = input;
      keyed.text = "uart (typed, " + std::to_string(input.size()) + " bytes)";
      session->world().apply(keyed);
    }
    return g_interrupted != 0;
  };
  session->slice = vboard::cycles_from_seconds(slice_seconds);
  // Nothing reads the records after the run but the summary's counters: a
  // run of days keeps its memory flat. Under GDB the window reaches back to
  // the oldest snapshot kept, within the snapshots' own budget.
  session->history = kHistory;
  board.set_realtime(realtime);

  vboard::Session::Stop stop = vboard::Session::Stop::TimeReached;
  // Under GDB a TCP console takes its client whenever it comes: the board
  // waits for the debugger instead.
  if (!serial->describe().empty()) {
    std::fprintf(stderr, "vboard: %s%s\n", serial->describe().c_str(),
                 serial->kind() == vboard::SerialPort::Kind::Tcp && !gdb_port
                     ? ", waiting for a client"
                     : "");
    std::fflush(stderr);
  }
  if (gdb_port) {
    // Halted before the first instruction until a client attaches; see
    // gdb/rsp_server.h for sessions, detach and kill.
    vboard::gdb::BoardTarget target(board, session->world(), end,
                                    trace_out != nullptr ? trace_out : stderr, realtime);
    vboard::Session::Until until;
    until.expectations_met = forever;
    target.set_session(session.get(), until);
    target.signal_number = [] { return static_cast<int>(g_interrupted); };
    vboard::gdb::RspServer server(target, &std::cerr);
    std::string error;
    if (!server.listen(*gdb_port, error)) {
      std::fprintf(stderr, "vboard: --gdb: %s\n", error.c_str());
      return 2;
    }
    std::fprintf(stderr,
                 "vboard: GDB server on 127.0.0.1:%u, the board halted before its first "
                 "instruction: target extended-remote :%u\n",
                 server.port(), server.port());
    // Signals end the run as they end one without GDB.
    g_server = &server;
    g_board = &board;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    server.serve();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    g_server = nullptr;
    g_board = nullptr;
    if (const auto& why = target.finished())
      stop = *why;
    else if (board.cycles() < end || g_interrupted != 0)
      stop = vboard::Session::Stop::Interrupted;
  } else {
    g_board = &board;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    const bool attached = serial->wait_for_client([] { return g_interrupted != 0; });
    vboard::Session::Until until;
    until.expectations_met = forever;
    stop = attached ? session->run_until(end, until) : vboard::Session::Stop::Interrupted;
    g_board = nullptr;
  }
  const bool console_ok =
      std::fflush(stdout) == 0 && !std::ferror(stdout) && !session->output_failed();
  bool outputs_ok = console_ok;
  // The run is over: the outputs come off the board before they close.
  board.set_trace(nullptr);
  board.set_vcd(nullptr);
  if (vcd) {
    vcd->close(board.timebase().ns(board.cycles()));
    if (vcd->failed()) {
      std::fprintf(stderr, "vboard: %s: write error\n", vcd_file.c_str());
      outputs_ok = false;
    }
  }
  // A trace write that failed during the run is sticky on the stream.
  bool trace_failed = trace_out != nullptr && std::ferror(trace_out) != 0;
  if (trace_out != nullptr && trace_out != stderr && std::fclose(trace_out) != 0)
    trace_failed = true;
  if (trace_failed) {
    std::fprintf(stderr, "vboard: %s: write error\n",
                 trace_file.empty() ? "trace on standard error" : trace_file.c_str());
    outputs_ok = false;
  }
  std::string coverage_figure;
  if (!coverage_file.empty()) {
    std::string note;
    vboard::CoverageReport figures;
    const std::string error =
        vboard::write_coverage(coverage_file, board.image(), board.executed(), note, "", &figures);
    if (error.empty()) coverage_figure = vboard::coverage_figure(figures);
    if (!note.empty()) std::fprintf(stderr, "vboard: --coverage: %s\n", note.c_str());
    if (!error.empty()) {
      std::fprintf(stderr, "vboard: --coverage: %s\n", error.c_str());
      outputs_ok = false;
    }
  }
  if (!console_ok)
    std::fprintf(stderr, "vboard: cannot write the console to standard output: %s\n",
                 std::strerror(errno != 0 ? errno : EIO));

  // With --expect-stop the firmware's end is the outcome waited for, not a
  // failure; a run that ends without it fails instead.
  const std::string firmware_end = expect_stop ? session->firmware_end() : std::string();
  std::string run_failure = session->run_failure();
  if (expect_stop && !firmware_end.empty()) run_failure.clear();
  if (expect_stop && firmware_end.empty() && run_failure.empty() &&
      stop != vboard::Session::Stop::ExpectationFailed)
    run_failure = "the firmware was expected to stop for good; at " +
                  std::to_string(board.seconds()) + " s simulated it was still running";
  if (expect_stop && !firmware_end.empty())
    std::fprintf(stderr, "vboard: the firmware stopped for good, as expected: %s\n",
                 firmware_end.c_str());
  if (stop == vboard::Session::Stop::TimeReached && !expect.all_met())
    session->close_expectations("not met by the end of the run");
  else if (!expect.all_met())
    session->close_expectations(run_failure.empty() ? std::string("not met: the run ended (") +
                                                          vboard::to_string(stop) + ")"
                                                    : "not met: " + run_failure);
  if (expect.failed()) std::fprintf(stderr, "vboard: %s", expect.failure_report().c_str());
  if (report) expect.link_report(report_file);
  if (!junit_file.empty() &&
      !write_file(junit_file, expect.junit("vboard", board.seconds(), run_failure, firmware_end))) {
    std::fprintf(stderr, "vboard: %s: cannot write the JUnit report: %s\n", junit_file.c_str(),
                 std::strerror(errno));
    outputs_ok = false;
  }
  if (report) {
    board.remove_observer(*report);
    vboard::RunReport::Ending ending;
    ending.end = board.cycles();
    ending.title = elf.substr(elf.find_last_of('/') + 1);
    ending.summary = board.summary();
    ending.status = report_status(session->status(), stop, run_failure);
    ending.coverage = coverage_figure;
    const std::string error = report->write(report_file, ending);
    if (!error.empty()) {
      std::fprintf(stderr, "vboard: %s\n", error.c_str());
      outputs_ok = false;
    }
  }
  if (!quiet) {
    std::fprintf(stderr, "\n--- vboard summary%s ---\n%s",
                 stop == vboard::Session::Stop::Interrupted ? " (interrupted)" : "",
                 board.summary().c_str());
  }
  if (!outputs_ok) return 2;
  const vboard::RunStatus status = session->status();
  if (status != vboard::RunStatus::Completed && !run_failure.empty() && quiet)
    std::fprintf(stderr, "vboard: %s\n", run_failure.c_str());
  return static_cast<int>(status);
}
