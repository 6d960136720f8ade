// The virtual board as a Python module: load an image with a scenario,
// change the world while the run goes on, run for a time or until a console
// line or a frame, and look at the console, the frames, the pins and the
// registers. Times are simulated seconds.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board_wiring.h"
#include "coverage.h"
#include "pattern.h"
#include "session.h"

namespace py = pybind11;

namespace vboard {
namespace {

// Records a board keeps by default (Board(history=...)): the last console
// lines, console bytes, frames and pin changes, so that a soak test of hours
// keeps its memory flat while a test of minutes sees all of them.
constexpr std::size_t kDefaultHistory = 100000;

struct TimeoutError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct EndedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ConsoleMatch {
  std::string line;
  double time = 0.0;
  std::vector<std::string> groups;  // [0] the whole match
};

struct PyFrame {
  std::size_t index = 0;
  int address = -1;  // first byte on MOSI, -1 for a frame without bytes
  int reg = -1;      // the module's register: the address without its read bit
  std::string register_name;
  bool read = false;
  py::bytes data;  // after the address: MISO for a read, MOSI for a write
  py::bytes mosi, miso;
  std::optional<double> select, deselect;  // chip-select edges
  bool complete = true;                    // every byte finished
};

// Console text as Python text: UTF-8, and any byte that is not as a lone
// surrogate (surrogateescape), so that nothing is lost and
// text.encode(errors="surrogateescape") gives the bytes back.
py::str text_of(const std::string& bytes) {
  PyObject* s =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

std::optional<double> seconds_or_none(const Timebase& time, Cycles c) {
  if (c == kNever) return std::nullopt;
  return time.seconds(c);
}

PyFrame to_py(const Timebase& time, const BusFrame& f, std::size_t index) {
  PyFrame p;
  p.index = index;
  std::string mosi, miso;
  for (const Spi::Byte& b : f.bytes) {
    mosi += static_cast<char>(b.mosi);
    miso += static_cast<char>(b.miso);
    if (b.end == kNever) p.complete = false;
  }
  if (!f.bytes.empty()) {
    p.address = f.bytes[0].mosi;
    p.reg = f.bytes[0].mosi & 0x7F;
    p.register_name = kolva_register_name(f.address());
    p.read = (f.bytes[0].mosi & 0x80U) != 0;
    p.data = py::bytes((p.read ? miso : mosi).substr(1));
  }
  p.mosi = py::bytes(mosi);
  p.miso = py::bytes(miso);
  p.select = seconds_or_none(time, f.select);
  p.deselect = seconds_or_none(time, f.deselect);
  return p;
}

// While the board runs, Ctrl-C stops it at the next block boundary (the
// interpreter's own handler would only be looked at once the run returns):
// the run's SIGINT handler interrupts the board, and the interrupt is then
// handed to the interpreter, which raises KeyboardInterrupt (or calls the
// handler the program set). Only on the main thread, where Python takes
// its signals; elsewhere the run goes on as it would.
Board* g_running = nullptr;

void on_sigint(int) {
  if (g_running != nullptr) g_running->interrupt();
}

class InterruptibleRun {
 public:
  explicit InterruptibleRun(Board& board) : board_(board) {
    const py::object threading = py::module_::import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, nullptr, &saved_) != 0 || saved_.sa_handler == SIG_IGN) return;
    g_running = &board;
    installed_ = sigaction(SIGINT, &action, nullptr) == 0;
    if (!installed_) g_running = nullptr;
  }
  ~InterruptibleRun() { restore(); }
  InterruptibleRun(const InterruptibleRun&) = delete;
  InterruptibleRun& operator=(const InterruptibleRun&) = delete;

  // After each stretch of the run: raises what an interrupt became.
  void check() {
    if (!board_.interrupted()) return;
    board_.clear_interrupt();
    restore();
    PyErr_SetInterrupt();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }

 private:
  void restore() {
    if (!installed_) return;
    sigaction(SIGINT, &saved_, nullptr);
    g_running = nullptr;
    installed_ = false;
  }
  Board& board_;
  struct sigaction saved_ {};
  bool installed_ = false;
};

std::string as_value(const py::handle& value) {
  if (py::isinstance<py::bool_>(value))
    throw py::value_error("give a key 'pressed' or 'released', not a bool");
  if (py::isinstance<py::float_>(value)) return py::repr(value).cast<std::string>();
  return py::str(value).cast<std::string>();
}

// A pin by its port and number ("PD13", "D13") or its wire's name ("CS",
// "PD13_CS"), as the waveform names them.
std::pair<char, int> pin_by_name(const std::string& raw) {
  std::string name;
  for (const char c : raw) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const sim::wiring::Pin& p : sim::wiring::kPins) {
    const std::string port_pin = std::string("P") + p.port + std::to_string(p.pin);
    if (name == p.name || name == port_pin + "_" + p.name) return {p.port, p.pin};
  }
  std::string rest = name;
  if (rest.size() >= 2 && rest[0] == 'P' && rest[1] >= 'A' && rest[1] <= 'I') rest.erase(0, 1);
  if (rest.size() >= 2 && rest.size() <= 3 && rest[0] >= 'A' && rest[0] <= 'I' &&
      std::isdigit(static_cast<unsigned char>(rest[1])) &&
      (rest.size() == 2 || std::isdigit(static_cast<unsigned char>(rest[2])))) {
    const int number = std::stoi(rest.substr(1));
    if (number <= 15) return {rest[0], number};
  }
  throw py::value_error("no pin '" + raw + "': give PD13, D13 or a wire's name such as CS");
}

// The core's registers by name, as GDB calls them.
struct CoreRegister {
  const char* name;
  int id;
};
constexpr CoreRegister kCoreRegisters[] = {
    {"r0", UC_ARM_REG_R0},           {"r1", UC_ARM_REG_R1},
    {"r2", UC_ARM_REG_R2},           {"r3", UC_ARM_REG_R3},
    {"r4", UC_ARM_REG_R4},           {"r5", UC_ARM_REG_R5},
    {"r6", UC_ARM_REG_R6},           {"r7", UC_ARM_REG_R7},
    {"r8", UC_ARM_REG_R8},           {"r9", UC_ARM_REG_R9},
    {"r10", UC_ARM_REG_R10},         {"r11", UC_ARM_REG_R11},
    {"r12", UC_ARM_REG_R12},         {"sp", UC_ARM_REG_SP},
    {"lr", UC_ARM_REG_LR},           {"pc", UC_ARM_REG_PC},
    {"xpsr", UC_ARM_REG_XPSR},       {"msp", UC_ARM_REG_MSP},
    {"psp", UC_ARM_REG_PSP},         {"primask", UC_ARM_REG_PRIMASK},
    {"basepri", UC_ARM_REG_BASEPRI}, {"faultmask", UC_ARM_REG_FAULTMASK},
    {"control", UC_ARM_REG_CONTROL},
};
int core_register(const std::string& name) {
  for (const CoreRegister& r : kCoreRegisters)
    if (name == r.name) return r.id;
  throw py::key_error("no core register '" + name +
                      "' (r0..r12, sp, lr, pc, xpsr, msp, psp, "
                      "primask, basepri, faultmask, control)");
}

class PyBoard;

// Boards of one image file (as it is on disk now) and options.
struct ImageKey {
  std::string path;
  std::int64_t size = 0, modified_ns = 0;
  bool fast_loops = true;
  Unmodelled unmodelled = Unmodelled::Stop;
  bool operator==(const ImageKey& o) const {
    return path == o.path && size == o.size && modified_ns == o.modified_ns &&
           fast_loops == o.fast_loops && unmodelled == o.unmodelled;
  }
  // Nothing (no reuse) for a file that cannot be looked at.
  static std::optional<ImageKey> of(const std::string& path, const BoardOptions& options) {
    struct stat st {};
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    ImageKey key;
    key.path = real;
    std::free(real);
    if (stat(key.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    key.size = st.st_size;
    key.modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    key.fast_loops = options.fast_loops;
    key.unmodelled = options.unmodelled;
    return key;
  }
};

// Boards whose tests are done, at rest until the next Board() of their image
// and options: put back to their power-on snapshot, they run the same as a
// new board (a test compares both) without translating the image's code
// again. A few are kept; the oldest give way.
struct Pooled {
  ImageKey key;
  std::unique_ptr<Board> board;
  std::shared_ptr<const Board::Saved> fresh;  // the board as it was made
};
constexpr std::size_t kPoolSize = 4;
std::vector<Pooled>& pool() {
  static auto* boards = new std::vector<Pooled>();  // left to the exit: no order of teardown
  return *boards;
}
bool g_reuse_boards = true;

std::unique_ptr<Board> take_pooled(const std::optional<ImageKey>& key,
                                   std::shared_ptr<const Board::Saved>& fresh) {
  if (!key || !g_reuse_boards) return nullptr;
  std::vector<Pooled>& p = pool();
  for (auto it = p.end(); it != p.begin();) {
    --it;
    if (!(it->key == *key)) continue;
    std::unique_ptr<Board> board = std::move(it->board);
    fresh = std::move(it->fresh);
    p.erase(it);
    board->restore(*fresh);
    board->set_realtime(false);
    board->clear_interrupt();
    return board;
  }
  return nullptr;
}

void give_back(const ImageKey& key, std::unique_ptr<Board> board,
               std::shared_ptr<const Board::Saved> fresh) {
  if (!g_reuse_boards) return;
  std::vector<Pooled>& p = pool();
  if (p.size() >= kPoolSize) p.erase(p.begin());
  p.push_back({key, std::move(board), std::move(fresh)});
}

// A firmware variable or function by its ELF symbol: where it is, how large,
// and its value read now (little-endian, unsigned for 1, 2, 4 or 8 bytes).
struct PySymbol {
  std::string name;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  bool function = false;
  py::bytes bytes;
  py::object value;
};

// A snapshot of one board's session, with the module's cursors.
struct PySnapshot {
  std::shared_ptr<const Session::Saved> saved;
  std::uint64_t board = 0;  // the board it was taken on
  double time = 0.0;
  std::uint64_t cursor = 0, stream = 0, frame_cursor = 0;  // counted from the start of the run
};

class PyBoard {
 public:
  PyBoard(const std::string& image, const std::optional<std::string>& scenario,
          const std::vector<std::string>& settings, const std::vector<std::string>& events,
          bool fast_loops, const std::string& unmodelled, std::size_t history) {
    Scenario s;
    if (scenario) check(s.load(*scenario));
    for (const std::string& setting : settings) check(s.set(setting));
    for (const std::string& line : events) {
      std::string error;
      auto e = parse_event(line, error);
      if (!e) throw py::value_error(line + ": " + error);
      e->origin = line;
      s.events.push_back(*e);
    }
    BoardOptions options;
    options.fast_loops = fast_loops;
    if (unmodelled != "stop" && unmodelled != "warn")
      throw py::value_error("unmodelled: 'stop' or 'warn'");
    options.unmodelled = unmodelled == "warn" ? Unmodelled::Warn : Unmodelled::Stop;
    try {
      reuse_ = ImageKey::of(image, options);
      std::unique_ptr<Board> board = take_pooled(*reuse_, fresh_);
      if (!board) {
        board = std::make_unique<Board>(ElfImage::load(image), options);
        fresh_ = std::make_shared<const Board::Saved>(board->save());
      }
      session_ = std::make_unique<Session>(std::move(board), s, options);
    } catch (const std::exception& e) {
      throw py::value_error(e.what());
    }
    session_->history = history;
  }
  PyBoard(PyBoard&&) = default;
  PyBoard& operator=(PyBoard&&) = default;
  // A board that counted nothing extra goes back to the pool, for the next
  // Board() of the same image to run on with its translations.
  ~PyBoard() {
    if (!session_ || !reuse_ || !fresh_ || session_->board().coverage_on()) return;
    give_back(*reuse_, session_->release_board(), fresh_);
  }

  void set(const std::string& key, const py::handle& value) {
    check(session().set(key, as_value(value)));
  }
  void event(const std::string& line) { check(session().add_event(line)); }

  std::string run(double seconds) {
    std::string error;
    if (!parse_seconds(std::to_string(seconds), error)) throw py::value_error(error);
    Board& b = session().board();
    InterruptibleRun interruptible(b);
    const Cycles wanted = b.timebase().after(b.cycles(), seconds);
    const Session::Stop stop = session().run_until(std::min(wanted, limit_cycles()), quiet_until());
    interruptible.check();
    if (stop == Session::Stop::TimeReached && wanted > limit_cycles())
      throw TimeoutError("the run of " + std::to_string(seconds) + " s went past " + limit_text() +
                         "; at " + std::to_string(b.seconds()) + " s simulated");
    return to_string(stop);
  }

  py::object run_until(const std::optional<std::string>& console, const py::object& frame_arg,
                       const py::object& pin_arg, double timeout) {
    std::optional<std::uint32_t> frame;
    py::object predicate;
    if (!frame_arg.is_none()) {
      if (PyCallable_Check(frame_arg.ptr()) != 0)
        predicate = frame_arg;
      else
        frame = frame_arg.cast<std::uint32_t>();
    }
    if (!pin_arg.is_none()) {
      if (console || !frame_arg.is_none()) throw py::value_error("run_until waits for a pin alone");
      const auto wanted = pin_arg.cast<std::pair<std::string, int>>();
      return py::cast(wait_for_pin(wanted.first, wanted.second, timeout));
    }
    if (predicate) {
      if (console) throw py::value_error("run_until waits for a frame predicate alone");
      return wait_for_frame(predicate, timeout);
    }
    if (!console && !frame) throw py::value_error("run_until needs console=, frame= or pin=");
    std::string error;
    if (!parse_seconds(std::to_string(timeout), error)) throw py::value_error(error);
    std::shared_ptr<const Pattern> re;
    if (console) {
      re = Pattern::compile(*console, error);
      if (!re) throw py::value_error("bad pattern /" + *console + "/: " + error);
    }
    Session& s = session();
    const Cycles deadline = deadline_after(timeout);
    Session::Until until = quiet_until();
    until.each_line = console.has_value();
    until.frame_done = frame;
    // Lines and frames by their number in the run: lines that left the
    // window before they were searched are gone.
    cursor_ = std::max(cursor_, s.lines_dropped());
    const std::uint64_t from = cursor_;
    InterruptibleRun interruptible(s.board());
    for (;;) {
      if (re) {
        for (; cursor_ < s.line_count(); ++cursor_) {
          const ConsoleLine& line =
              s.lines()[static_cast<std::size_t>(cursor_ - s.lines_dropped())];
          Pattern::Match m;
          if (!re->search(line.text, &m)) continue;
          ConsoleMatch match{line.text, s.board().timebase().seconds(line.when),
                             std::move(m.groups)};
          ++cursor_;
          return py::cast(match);
        }
      }
      if (frame && *frame < s.board().spi3().bus().frames_dropped())
        throw dropped_error("frame", *frame);
      if (const BusFrame* f = frame ? s.board().spi3().bus().frame(*frame) : nullptr;
          f != nullptr && f->deselect != kNever)
        return py::cast(to_py(s.board().timebase(), *f, *frame));
      const Session::Stop stop = s.run_until(deadline, until);
      interruptible.check();
      if (stop == Session::Stop::Line || stop == Session::Stop::FrameDone) continue;
      std::string what = console ? "a console line matching /" + printable(*console) + "/" : "";
      if (frame) what += (what.empty() ? "" : " or ") + ("frame " + std::to_string(*frame));
      std::string since;
      for (std::uint64_t i = std::max(from, s.lines_dropped()); i < s.line_count(); ++i)
        since += "  | " +
                 printable(s.lines()[static_cast<std::size_t>(i - s.lines_dropped())].text) + "\n";
      fail_wait(what, stop, timeout, since);
    }
  }

  void send(const py::object& text, double baud) {
    if (!(baud >= 50.0 && baud <= 16e6)) throw py::value_error("baud: 50 to 16e6");
    const std::string bytes = py::isinstance<py::bytes>(text)
                                  ? text.cast<std::string>()
                                  : py::str(text).attr("encode")("latin-1").cast<std::string>();
    session().board().send_console(bytes, baud);
  }

  // Runs until the level of a pin (as the outside world sees it) is LEVEL;
  // returns the simulated time it got there.
  double wait_for_pin(const std::string& name, int level, double timeout) {
    if (level != 0 && level != 1) throw py::value_error("a pin's level is 0 or 1");
    const auto [port, number] = pin_by_name(name);
    Session& s = session();
    Session::Until until = quiet_until();
    until.pin = Session::PinWait{port, number, level == 1};
    const Cycles deadline = deadline_after(timeout);
    InterruptibleRun interruptible(s.board());
    while (s.pin_level(port, number) != (level == 1)) {
      const Session::Stop stop = s.run_until(deadline, until);
      interruptible.check();
      if (stop == Session::Stop::PinLevel) break;
      if (stop == Session::Stop::Line || stop == Session::Stop::ConsoleByte) continue;
      fail_wait("pin " + name + " at " + std::to_string(level), stop, timeout, {});
    }
    return s.board().seconds();
  }

  // Runs until a frame that ends from now on (one not looked at by an
  // earlier wait) makes PREDICATE true; returns it.
  py::object wait_for_frame(const py::object& predicate, double timeout) {
    Session& s = session();
    const Cycles deadline = deadline_after(timeout);
    InterruptibleRun interruptible(s.board());
    for (;;) {
      // Frames that left the window unseen are passed over.
      frame_cursor_ = std::max(frame_cursor_, s.board().spi3().bus().frames_dropped());
      for (const BusFrame* frame = nullptr;
           (frame = s.board().spi3().bus().frame(frame_cursor_)) != nullptr &&
           frame->deselect != kNever;
           ++frame_cursor_) {
        py::object f = py::cast(to_py(s.board().timebase(), *frame, frame_cursor_));
        if (predicate(f).cast<bool>()) {
          ++frame_cursor_;
          return f;
        }
      }
      Session::Until until = quiet_until();
      until.frame_done = static_cast<std::uint32_t>(frame_cursor_);
      const Session::Stop stop = s.run_until(deadline, until);
      interruptible.check();
      if (stop == Session::Stop::FrameDone) continue;
      fail_wait("a frame the predicate accepts", stop, timeout, {});
    }
  }

  // pytest-embedded's expect: the console as a stream (across line ends),
  // from where the last expect matched on; PATTERN a Python regular
  // expression (str or compiled). Returns the re.Match.
  py::object expect(const py::object& pattern, double timeout) {
    const py::object re = py::module_::import("re");
    const py::object compiled =
        py::isinstance<py::str>(pattern) ? re.attr("compile")(pattern) : pattern;
    return expect_with(
        [&](const py::str& text) -> py::object {
          py::object m = compiled.attr("search")(text);
          if (m.is_none()) return m;
          stream_ = stream_start() + m.attr("end")().cast<std::uint64_t>();
          return m;
        },
        "/" + py::str(compiled.attr("pattern")).cast<std::string>() + "/", timeout);
  }
  // The same for a literal text; returns it.
  py::object expect_exact(const std::string& text, double timeout) {
    return expect_with(
        [&](const py::str& console) -> py::object {
          const auto at = console.attr("find")(text).cast<long>();
          if (at < 0) return py::none();
          stream_ = stream_start() + static_cast<std::uint64_t>(at) + py::len(py::str(text));
          return py::str(text);
        },
        "'" + text + "'", timeout);
  }
  // Runs TIMEOUT seconds (or until the firmware stops for good) and fails
  // with AssertionError as soon as the console prints PATTERN from here on.
  // The stream cursor stays: a later expect still sees what was printed.
  void expect_not(const py::object& pattern, double timeout) {
    const py::object re = py::module_::import("re");
    const py::object compiled =
        py::isinstance<py::str>(pattern) ? re.attr("compile")(pattern) : pattern;
    Session& s = session();
    const std::uint64_t from = stream_;
    const Cycles deadline = deadline_after(timeout);
    Session::Until until = quiet_until();
    until.each_byte = true;
    InterruptibleRun interruptible(s.board());
    for (;;) {
      const py::object m = compiled.attr("search")(stream_text(from));
      if (!m.is_none()) {
        const std::string text = "the console printed /" +
                                 py::str(compiled.attr("pattern")).cast<std::string>() + "/ (" +
                                 py::repr(m.attr("group")(0)).cast<std::string>() + ") by " +
                                 std::to_string(s.board().seconds()) + " s simulated";
        PyErr_SetString(PyExc_AssertionError, text.c_str());
        throw py::error_already_set();
      }
      const Session::Stop stop = s.run_until(deadline, until);
      interruptible.check();
      if (stop == Session::Stop::ConsoleByte || stop == Session::Stop::Line) continue;
      return;  // the time passed, or the firmware stopped: nothing forbidden printed
    }
  }

  std::string expect_stop(double timeout) {
    Session& s = session();
    const Cycles deadline = deadline_after(timeout);
    InterruptibleRun interruptible(s.board());
    for (;;) {
      if (!s.firmware_end().empty()) return s.firmware_end();
      const Session::Stop stop = s.run_until(deadline, quiet_until());
      interruptible.check();
      if (stop == Session::Stop::FirmwareStopped && !s.firmware_end().empty())
        return s.firmware_end();
      if (stop == Session::Stop::Line || stop == Session::Stop::ConsoleByte) continue;
      fail_wait("the firmware to stop for good", stop, timeout, {});
    }
  }

  void poke(std::uint32_t address, const py::object& value, unsigned size) {
    std::string bytes;
    if (py::isinstance<py::bytes>(value)) {
      bytes = value.cast<std::string>();
    } else {
      if (size != 1 && size != 2 && size != 4) throw py::value_error("size: 1, 2 or 4 bytes");
      const auto v = value.cast<std::uint64_t>();
      if (size < 4 && v >> (8 * size) != 0) throw py::value_error("the value does not fit");
      for (unsigned i = 0; i < size; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFFU);
    }
    const std::size_t done = session().board().debug_write(address, bytes.data(), bytes.size());
    if (done != bytes.size())
      throw py::value_error("nothing to write at " + std::to_string(address + done));
  }
  py::bytes read_memory(std::uint32_t address, std::size_t size) const {
    std::string out(size, '\0');
    const std::size_t done = session().board().debug_read(address, out.data(), size);
    if (done != size) throw py::value_error("nothing to read at " + std::to_string(address + done));
    return py::bytes(out);
  }

  std::uint32_t get_register(const std::string& name) const {
    return session().board().reg(core_register(name));
  }
  void set_register(const std::string& name, std::uint32_t value) {
    session().board().set_reg(core_register(name), value);
  }
  py::dict registers() const {
    py::dict d;
    for (const CoreRegister& r : kCoreRegisters) d[r.name] = session().board().reg(r.id);
    return d;
  }

  py::object symbol_of(const std::string& name) const {
    const Symbol* sym = session().board().image().find(name);
    if (sym == nullptr) return py::none();
    PySymbol out;
    out.name = sym->name;
    out.address = sym->value;
    out.size = sym->size;
    out.function = sym->function;
    out.value = py::none();
    if (!sym->function && sym->size > 0 && sym->size <= 4096) {
      std::string bytes(sym->size, '\0');
      if (session().board().debug_read(sym->value, bytes.data(), bytes.size()) == bytes.size()) {
        out.bytes = py::bytes(bytes);
        if (sym->size == 1 || sym->size == 2 || sym->size == 4 || sym->size == 8) {
          std::uint64_t v = 0;
          for (std::size_t i = sym->size; i-- > 0;)
            v = v << 8 | static_cast<std::uint8_t>(bytes[i]);
          out.value = py::int_(v);
        }
      }
    }
    return py::cast(out);
  }

  PySnapshot snapshot() const {
    return {std::make_shared<const Session::Saved>(session().save()),
            serial_,
            session().board().seconds(),
            cursor_,
            stream_,
            frame_cursor_};
  }
  void restore(const PySnapshot& snap) {
    if (snap.board != serial_)
      throw py::value_error(
          "a snapshot restores onto the board it was taken on (fork() for "
          "another)");
    try {
      session().restore(*snap.saved);
    } catch (const std::logic_error&) {
      throw py::value_error("this snapshot lies after the point the board went back to");
    }
    // Taken before the first record the window keeps: the board is back
    // exactly, its records from there on only (none yet).
    cursor_ = snap.cursor;
    stream_ = snap.stream;
    frame_cursor_ = snap.frame_cursor;
  }
  PyBoard fork(const std::optional<PySnapshot>& from) const {
    const PySnapshot snap = from ? *from : snapshot();
    if (snap.board != serial_) throw py::value_error("fork() takes a snapshot of this board");
    // Not pooled: its power-on snapshot would be of another engine.
    PyBoard other(session().fork(*snap.saved));
    other.cursor_ = snap.cursor;
    other.stream_ = snap.stream;
    other.frame_cursor_ = snap.frame_cursor;
    return other;
  }

  int pin_level_by_name(const std::string& name) const {
    const auto [port, number] = pin_by_name(name);
    return session().pin_level(port, number) ? 1 : 0;
  }
  py::list pin_history(const std::string& name) const {
    const auto [port, number] = pin_by_name(name);
    py::list out;
    for (const PinEvent& e : session().board().pin_events()) {  // those in the window
      if (e.port != port || e.pin != number) continue;
      out.append(py::make_tuple(session().board().timebase().seconds(e.when),
                                e.driven ? py::object(py::int_(*e.driven ? 1 : 0)) : py::none()));
    }
    return out;
  }

  py::str console() const { return text_of(session().board().console()); }
  std::vector<std::pair<double, py::str>> lines() const {
    std::vector<std::pair<double, py::str>> out;
    for (const ConsoleLine& l : session().lines())
      out.emplace_back(session().board().timebase().seconds(l.when), text_of(l.text));
    return out;
  }
  std::vector<PyFrame> frames() const {
    std::vector<PyFrame> out;
    const auto& f = session().board().spi3().bus().frames();
    const std::uint64_t first = session().board().spi3().bus().frames_dropped();
    for (std::size_t i = 0; i < f.size(); ++i)
      out.push_back(to_py(session().board().timebase(), f[i], first + i));
    return out;
  }
  // Everything recorded since the start of the run, kept or not.
  py::dict record_counts() const {
    const Session& s = session();
    py::dict d;
    d["console_bytes"] = s.board().console_count();
    d["lines"] = s.line_count();
    d["frames"] = s.board().spi3().bus().frame_count();
    d["pin_changes"] = s.board().pin_event_count();
    return d;
  }
  std::size_t history() const { return session().history; }
  int pin(const std::string& port, int pin_number) const {
    if (port.size() != 1 || port[0] < 'A' || port[0] > 'I' || pin_number < 0 || pin_number > 15)
      throw py::value_error("a pin is port 'A'..'I' and number 0..15");
    return session().pin_level(port[0], pin_number) ? 1 : 0;
  }
  std::optional<std::uint32_t> peek(std::uint32_t address) const {
    return session().board().read_word(address);
  }
  std::string summary() const { return session().board().summary(); }
  double time() const { return session().board().seconds(); }
  std::uint64_t cycles() const { return session().board().cycles(); }
  std::string end() const { return to_string(session().board().end_kind()); }
  std::string end_where() const { return session().board().end_state().where; }
  std::optional<std::int32_t> main_result() const {
    if (!session().board().main_has_returned()) return std::nullopt;
    return session().board().main_result();
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const BoardError& e : session().board().errors()) out.push_back(e.text);
    return out;
  }
  int status() const { return static_cast<int>(session().status()); }
  std::optional<std::uint32_t> symbol(const std::string& name) const {
    return session().board().image().address_of(name);
  }
  void set_coverage(bool on) { session().board().set_coverage(on); }
  py::dict write_coverage(const std::string& path, const std::string& test_name) const {
    const Board& b = session().board();
    CoverageReport r;
    try {
      r = coverage_report(b.image().origin(), b.image(), b.executed(), test_name);
    } catch (const std::exception& e) {
      throw py::value_error(e.what());
    }
    std::FILE* f = std::fopen(path.c_str(), "w");
    const bool written =
        f != nullptr && std::fwrite(r.text.data(), 1, r.text.size(), f) == r.text.size();
    if (f == nullptr || std::fclose(f) != 0 || !written)
      throw std::runtime_error(path + ": cannot write the coverage");
    py::dict d;
    d["debug_info"] = r.debug_info;
    d["note"] = r.note;
    d["lines_found"] = r.lines_found, d["lines_hit"] = r.lines_hit;
    d["branches_found"] = r.branches_found, d["branches_hit"] = r.branches_hit;
    d["functions_found"] = r.functions_found, d["functions_hit"] = r.functions_hit;
    return d;
  }

 private:
  static void check(const std::string& error) {
    if (!error.empty()) throw py::value_error(error);
  }
  // Runs and waits end early once the firmware has stopped for good; the
  // board stays as it stopped, for the test to look at.
  static Session::Until quiet_until() {
    Session::Until u;
    u.firmware_end = true;
    return u;
  }
  Session& session() { return *session_; }
  const Session& session() const { return *session_; }

  explicit PyBoard(std::unique_ptr<Session> session) : session_(std::move(session)) {}
  std::optional<ImageKey> reuse_;
  std::shared_ptr<const Board::Saved> fresh_;

  Cycles deadline_after(double timeout) const {
    std::string error;
    if (!parse_seconds(std::to_string(timeout), error)) throw py::value_error(error);
    const Board& b = session().board();
    return std::min(b.timebase().after(b.cycles(), timeout), limit_cycles());
  }
  Cycles limit_cycles() const {
    return limit_ ? session().board().timebase().cycles_at(*limit_) : kNever;
  }
  bool at_limit() const { return limit_ && session().board().cycles() >= limit_cycles(); }
  std::string limit_text() const {
    return "the board's limit of " + std::to_string(limit_.value_or(0.0)) + " s simulated";
  }

 public:
  // The most simulated time the board may reach (the fixture's
  // --board-seconds); a wait or run that would go past it raises Timeout.
  std::optional<double> limit() const { return limit_; }
  void set_limit(const std::optional<double>& seconds) {
    std::string error;
    if (seconds && !parse_seconds(std::to_string(*seconds), error)) throw py::value_error(error);
    limit_ = seconds;
  }

 private:
  std::optional<double> limit_;
  // Where the stream's search starts, by the console byte's number in the
  // run: the window's first byte if it went past that.
  std::uint64_t stream_start() const {
    return std::max(stream_,
                    session().board().console_count() - session().board().console().size());
  }
  // The console from byte `from` of the run on (or from the window's first),
  // as Python text.
  std::string console_from(std::uint64_t from) const {
    const std::string& kept = session().board().console();
    const std::uint64_t first = session().board().console_count() - kept.size();
    return from <= first ? kept : kept.substr(static_cast<std::size_t>(from - first));
  }
  py::str stream_text(std::uint64_t from) const { return text_of(console_from(from)); }
  // Frame or line N left the window.
  py::value_error dropped_error(const char* what, std::uint64_t n) const {
    return py::value_error(std::string(what) + " " + std::to_string(n) +
                           " is no longer kept: the board keeps the last " +
                           std::to_string(session().history) +
                           " records (Board(history=N), 0 for all)");
  }
  // Raises Timeout or Ended for a wait for WHAT that stopped with STOP.
  [[noreturn]] void fail_wait(const std::string& what, Session::Stop stop, double timeout,
                              const std::string& since) const {
    const Session& s = session();
    std::string text =
        "waited for " + what + "; at " + std::to_string(s.board().seconds()) + " s simulated ";
    text += stop != Session::Stop::TimeReached
                ? std::string("the run ended: ") + to_string(stop) + " (" + s.run_failure() + ")"
            : at_limit() ? limit_text() + " was reached"
                         : "the timeout of " + std::to_string(timeout) + " s passed";
    if (!since.empty()) text += "\nconsole since the last match:\n" + since;
    if (stop == Session::Stop::TimeReached) throw TimeoutError(text);
    throw EndedError(text);
  }
  template <class Search>
  py::object expect_with(Search search, const std::string& what, double timeout) {
    Session& s = session();
    const Cycles deadline = deadline_after(timeout);
    Session::Until until = quiet_until();
    until.each_byte = true;
    InterruptibleRun interruptible(s.board());
    for (;;) {
      py::object m = search(stream_text(stream_));
      if (!m.is_none()) return m;
      const Session::Stop stop = s.run_until(deadline, until);
      interruptible.check();
      if (stop == Session::Stop::ConsoleByte || stop == Session::Stop::Line) continue;
      fail_wait(what, stop, timeout, printable(console_from(stream_)));
    }
  }

  static std::uint64_t next_serial() {
    static std::uint64_t serial = 0;
    return ++serial;
  }

  std::unique_ptr<Session> session_;
  std::uint64_t serial_ = next_serial();  // which board a snapshot belongs to
  // Counted from the start of the run:
  std::uint64_t cursor_ = 0;        // run_until(console=): the next line to search
  std::uint64_t stream_ = 0;        // expect(): the console byte the search starts at
  std::uint64_t frame_cursor_ = 0;  // run_until(frame=predicate): the next frame
};

}  // namespace
}  // namespace vboard

PYBIND11_MODULE(vboard, m) {
  using namespace vboard;
  m.doc() = "The STM32F429 acquisition board, simulated: run a firmware image and test it.";
  py::register_exception<TimeoutError>(m, "Timeout", PyExc_TimeoutError);
  py::register_exception<EndedError>(m, "Ended", PyExc_RuntimeError);
  m.def(
      "reuse_boards",
      [](bool on) {
        g_reuse_boards = on;
        if (!on) pool().clear();
      },
      py::arg("on"),
      "Whether a new Board() may run on a board of the same image whose test is done (put "
      "back to power-on, with the code's translations kept); on by default.");
  // board.pins: the pins by name, with their history.
  py::exec(R"(
class Pins:
    """board.pins.history(name): the levels the MCU drove on a pin, as
    (simulated seconds, 0, 1 or None for let go) pairs; board.pins[name]:
    the level now, as the outside world sees it."""
    def __init__(self, board):
        self._board = board
    def history(self, name):
        return self._board.pin_history(name)
    def __getitem__(self, name):
        return self._board.pin_level(name)
)",
           m.attr("__dict__"));

  py::class_<ConsoleMatch>(m, "Match")
      .def_property_readonly("line", [](const ConsoleMatch& c) { return text_of(c.line); })
      .def_readonly("time", &ConsoleMatch::time)
      .def(
          "group", [](const ConsoleMatch& c, std::size_t n) { return text_of(c.groups.at(n)); },
          py::arg("n") = 0)
      .def_property_readonly("groups",
                             [](const ConsoleMatch& c) {
                               std::vector<py::str> out;
                               for (std::size_t i = 1; i < c.groups.size(); ++i)
                                 out.push_back(text_of(c.groups[i]));
                               return out;
                             })
      .def("__repr__", [](const ConsoleMatch& c) {
        return py::str("<vboard.Match {} s: {!r}>").format(c.time, text_of(c.line));
      });

  py::class_<PyFrame>(m, "Frame")
      .def_readonly("index", &PyFrame::index)
      .def_readonly("address", &PyFrame::address)
      .def_readonly("register", &PyFrame::reg, "The module's register (address & 0x7F).")
      .def_readonly("register_name", &PyFrame::register_name)
      .def_readonly("read", &PyFrame::read)
      .def_property_readonly("write", [](const PyFrame& f) { return f.address >= 0 && !f.read; })
      .def_readonly("data", &PyFrame::data)
      .def_readonly("bytes", &PyFrame::data, "The bytes after the address, as data.")
      .def_readonly("mosi", &PyFrame::mosi)
      .def_readonly("miso", &PyFrame::miso)
      .def_readonly("select", &PyFrame::select)
      .def_readonly("deselect", &PyFrame::deselect)
      .def_readonly("complete", &PyFrame::complete)
      .def("__repr__", [](const PyFrame& f) {
        char text[64];
        std::snprintf(text, sizeof text, "<vboard.Frame %zu %s 0x%02X>", f.index,
                      f.read ? "read" : "write", static_cast<unsigned>(f.address & 0xFF));
        return std::string(text);
      });

  py::class_<PySymbol>(m, "Symbol")
      .def_readonly("name", &PySymbol::name)
      .def_readonly("address", &PySymbol::address)
      .def_readonly("size", &PySymbol::size)
      .def_readonly("function", &PySymbol::function)
      .def_readonly("bytes", &PySymbol::bytes)
      .def_readonly("value", &PySymbol::value)
      .def(
          "unpack",
          [](const PySymbol& s, const std::string& format) {
            return py::module_::import("struct").attr("unpack")(format, s.bytes);
          },
          py::arg("format"), "struct.unpack(FORMAT, bytes): the value as another type.")
      .def("__int__", [](const PySymbol& s) { return s.address; })
      .def("__index__", [](const PySymbol& s) { return s.address; })
      .def("__repr__", [](const PySymbol& s) {
        return py::str("<vboard.Symbol {} at 0x{:08x}, {} bytes>")
            .format(s.name, s.address, s.size);
      });
  py::class_<PySnapshot>(m, "Snapshot")
      .def_readonly("time", &PySnapshot::time)
      .def("__repr__",
           [](const PySnapshot& s) { return py::str("<vboard.Snapshot at {} s>").format(s.time); });

  py::class_<PyBoard>(m, "Board")
      .def(py::init<const std::string&, const std::optional<std::string>&,
                    const std::vector<std::string>&, const std::vector<std::string>&, bool,
                    const std::string&, std::size_t>(),
           py::arg("image"), py::arg("scenario") = py::none(),
           py::arg("settings") = std::vector<std::string>{},
           py::arg("events") = std::vector<std::string>{}, py::arg("fast_loops") = true,
           py::arg("unmodelled") = "stop", py::arg("history") = kDefaultHistory,
           "Loads IMAGE (ELF) on a board at power-on; SCENARIO is a scenario file, SETTINGS "
           "'key=value' (or 'key=value@S') strings, EVENTS lines such as 'at 2 s: key0 = pressed'; "
           "UNMODELLED 'stop' or 'warn', as the tool's --unmodelled. HISTORY: the board keeps "
           "at least the last HISTORY console lines, console bytes, frames and pin changes "
           "(0: all of them), still numbered from the start of the run.")
      .def("set", &PyBoard::set, py::arg("key"), py::arg("value"), "A setting, applied now.")
      .def("event", &PyBoard::event, py::arg("line"), "An event line of the scenario grammar.")
      .def("run", &PyBoard::run, py::arg("seconds"),
           "Runs SECONDS of simulated time (less if the firmware stops for good); returns why it "
           "stopped.")
      .def("run_until", &PyBoard::run_until, py::arg("console") = py::none(),
           py::arg("frame") = py::none(), py::arg("pin") = py::none(), py::arg("timeout") = 60.0,
           "Runs until a console line (after the last one matched) matches CONSOLE, returning a "
           "Match; until frame FRAME (a number) has ended, or until a frame that ends from now "
           "on makes FRAME (a function of a Frame) true, returning the Frame; or until PIN, a "
           "(name, level) pair such as ('CS', 0), is at that level, returning the time. Raises "
           "Timeout after TIMEOUT simulated seconds, Ended if the firmware stops for good first.")
      .def("expect", &PyBoard::expect, py::arg("pattern"), py::arg("timeout") = 30.0,
           "Runs until the console, as a stream from the end of the last expect on, matches "
           "PATTERN (a Python regular expression, str or compiled); returns the re.Match. "
           "Raises Timeout or Ended as run_until does.")
      .def("expect_exact", &PyBoard::expect_exact, py::arg("text"), py::arg("timeout") = 30.0,
           "As expect, for a literal TEXT; returns it.")
      .def("expect_not", &PyBoard::expect_not, py::arg("pattern"), py::arg("timeout"),
           "Runs TIMEOUT simulated seconds (less if the firmware stops for good) and raises "
           "AssertionError as soon as the console prints PATTERN from here on.")
      .def("expect_stop", &PyBoard::expect_stop, py::arg("timeout") = 60.0,
           "Runs until the firmware stops for good, the outcome expected; returns how it "
           "stopped ('main returned -1', ...). Raises Timeout if it is still running then.")
      .def("poke", &PyBoard::poke, py::arg("address"), py::arg("value"), py::arg("size") = 4,
           "Writes VALUE (an integer of SIZE bytes, or bytes) at ADDRESS as a debugger does: "
           "memory directly, a peripheral register through its model.")
      .def("read", &PyBoard::read_memory, py::arg("address"), py::arg("size"),
           "SIZE bytes from ADDRESS, read without side effects.")
      .def_property_readonly("registers", &PyBoard::registers,
                             "The core's registers now, by name (r0..r12, sp, lr, pc, xpsr, "
                             "msp, psp, primask, basepri, faultmask, control).")
      .def("register", &PyBoard::get_register, py::arg("name"), "One core register's value.")
      .def("set_register", &PyBoard::set_register, py::arg("name"), py::arg("value"),
           "Writes a core register (between runs).")
      .def("snapshot", &PyBoard::snapshot,
           "The whole board now: restore() puts this board back there, fork() starts a second "
           "board there.")
      .def("restore", &PyBoard::restore, py::arg("snapshot"),
           "Puts the board back where SNAPSHOT (of this board) was taken; the console, frames "
           "and pin history are cut back to it. A snapshot from before the window's first "
           "records restores the board and the counts exactly, its records empty from there.")
      .def("fork", &PyBoard::fork, py::arg("snapshot") = py::none(),
           "A second board standing where SNAPSHOT (default: now) was taken, for what-if "
           "tests; the two run on apart.")
      .def_property_readonly(
          "pins", [](py::object self) { return py::module_::import("vboard").attr("Pins")(self); },
          "pins.history(name): the pin's driven levels as (time, level) pairs.")
      .def("pin_history", &PyBoard::pin_history, py::arg("name"))
      .def("send", &PyBoard::send, py::arg("text"), py::arg("baud") = Board::kConsoleBaud,
           "Types TEXT (str or bytes) into the console: the bytes go out on USART1's RX line "
           "8N1 at BAUD from now on, in simulated time, after what was sent before.")
      .def_property_readonly("console", &PyBoard::console, "The console bytes in the window.")
      .def_property_readonly("lines", &PyBoard::lines,
                             "The console lines in the window, as (time, text) pairs.")
      .def_property_readonly("frames", &PyBoard::frames,
                             "The frames in the window; Frame.index is the number in the run.")
      .def("pin_level", &PyBoard::pin_level_by_name, py::arg("name"))
      .def("pin", &PyBoard::pin, py::arg("port"), py::arg("pin"),
           "Level (0/1) on pin P<port><pin> as the outside world sees it.")
      .def("peek", &PyBoard::peek, py::arg("address"),
           "A word of memory or a register, read without side effects (None: nothing there).")
      .def("symbol", &PyBoard::symbol_of, py::arg("name"),
           "The ELF symbol NAME: address, size, bytes and value read now (None: no such "
           "symbol); int(symbol) is its address.")
      .def("set_coverage", &PyBoard::set_coverage, py::arg("on") = true,
           "Counts the code that runs from now on (lines and conditional branches).")
      .def("write_coverage", &PyBoard::write_coverage, py::arg("path"), py::arg("test_name") = "",
           "Writes what was counted as an lcov tracefile (an image without debug information: "
           "a report by function, said in 'note'); returns the figures as a dict.")
      .def_property("limit", &PyBoard::limit, &PyBoard::set_limit,
                    "The most simulated seconds the board may reach (None: no limit); a run or "
                    "wait that would go past it raises Timeout.")
      .def_property_readonly("record_counts", &PyBoard::record_counts,
                             "What was recorded since the start of the run, kept or not: a "
                             "dict of console_bytes, lines, frames and pin_changes.")
      .def_property_readonly("history", &PyBoard::history,
                             "How many of each record the board keeps at least (0: all).")
      .def_property_readonly("summary", &PyBoard::summary)
      .def_property_readonly("time", &PyBoard::time)
      .def_property_readonly("cycles", &PyBoard::cycles)
      .def_property_readonly("end", &PyBoard::end)
      .def_property_readonly("end_where", &PyBoard::end_where)
      .def_property_readonly("main_result", &PyBoard::main_result)
      .def_property_readonly("errors", &PyBoard::errors)
      .def_property_readonly("status", &PyBoard::status,
                             "The exit status the command-line tool would give now.");
}
