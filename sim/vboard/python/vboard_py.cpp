// The virtual board as a Python module: load an image with a scenario,
// change the world while the run goes on, run for a time or until a console
// line or a frame, and look at the console, the frames, the pins and the
// registers. Times are simulated seconds.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "coverage.h"
#include "pattern.h"
#include "session.h"

namespace py = pybind11;

namespace vboard {
namespace {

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

class PyBoard {
 public:
  PyBoard(const std::string& image, const std::optional<std::string>& scenario,
          const std::vector<std::string>& settings, const std::vector<std::string>& events,
          bool fast_loops, const std::string& unmodelled) {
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
      session_.emplace(ElfImage::load(image), s, options);
    } catch (const std::exception& e) {
      throw py::value_error(e.what());
    }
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
    const Session::Stop stop =
        session().run_until(b.timebase().after(b.cycles(), seconds), quiet_until());
    interruptible.check();
    return to_string(stop);
  }

  py::object run_until(const std::optional<std::string>& console,
                       std::optional<std::uint32_t> frame, double timeout) {
    if (!console && !frame) throw py::value_error("run_until needs console= or frame=");
    std::string error;
    if (!parse_seconds(std::to_string(timeout), error)) throw py::value_error(error);
    std::shared_ptr<const Pattern> re;
    if (console) {
      re = Pattern::compile(*console, error);
      if (!re) throw py::value_error("bad pattern /" + *console + "/: " + error);
    }
    Session& s = session();
    const Cycles deadline = s.board().timebase().after(s.board().cycles(), timeout);
    Session::Until until = quiet_until();
    until.each_line = console.has_value();
    until.frame_done = frame;
    const std::size_t from = cursor_;
    InterruptibleRun interruptible(s.board());
    for (;;) {
      if (re) {
        for (; cursor_ < s.lines().size(); ++cursor_) {
          const ConsoleLine& line = s.lines()[cursor_];
          Pattern::Match m;
          if (!re->search(line.text, &m)) continue;
          ConsoleMatch match{line.text, s.board().timebase().seconds(line.when),
                             std::move(m.groups)};
          ++cursor_;
          return py::cast(match);
        }
      }
      if (frame && s.board().frames().size() > *frame &&
          s.board().frames()[*frame].deselect != kNever)
        return py::cast(to_py(s.board().timebase(), s.board().frames()[*frame], *frame));
      const Session::Stop stop = s.run_until(deadline, until);
      interruptible.check();
      if (stop == Session::Stop::Line || stop == Session::Stop::FrameDone) continue;
      std::string what = console ? "a console line matching /" + printable(*console) + "/" : "";
      if (frame) what += (what.empty() ? "" : " or ") + ("frame " + std::to_string(*frame));
      std::string text =
          "waited for " + what + "; at " + std::to_string(s.board().seconds()) + " s simulated ";
      text += stop == Session::Stop::TimeReached
                  ? "the timeout of " + std::to_string(timeout) + " s passed"
                  : std::string("the run ended: ") + to_string(stop) + " (" + s.run_failure() + ")";
      text += "\nconsole since the last match:\n";
      for (std::size_t i = from; i < s.lines().size(); ++i)
        text += "  | " + printable(s.lines()[i].text) + "\n";
      if (stop == Session::Stop::TimeReached) throw TimeoutError(text);
      throw EndedError(text);
    }
  }

  void send(const py::object& text, double baud) {
    if (!(baud >= 50.0 && baud <= 16e6)) throw py::value_error("baud: 50 to 16e6");
    const std::string bytes = py::isinstance<py::bytes>(text)
                                  ? text.cast<std::string>()
                                  : py::str(text).attr("encode")("latin-1").cast<std::string>();
    session().board().send_console(bytes, baud);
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
    const auto& f = session().board().frames();
    for (std::size_t i = 0; i < f.size(); ++i)
      out.push_back(to_py(session().board().timebase(), f[i], i));
    return out;
  }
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

  std::optional<Session> session_;
  std::size_t cursor_ = 0;
};

}  // namespace
}  // namespace vboard

PYBIND11_MODULE(vboard, m) {
  using namespace vboard;
  m.doc() = "The STM32F429 acquisition board, simulated: run a firmware image and test it.";
  py::register_exception<TimeoutError>(m, "Timeout", PyExc_TimeoutError);
  py::register_exception<EndedError>(m, "Ended", PyExc_RuntimeError);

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
      .def_readonly("read", &PyFrame::read)
      .def_readonly("data", &PyFrame::data)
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

  py::class_<PyBoard>(m, "Board")
      .def(py::init<const std::string&, const std::optional<std::string>&,
                    const std::vector<std::string>&, const std::vector<std::string>&, bool,
                    const std::string&>(),
           py::arg("image"), py::arg("scenario") = py::none(),
           py::arg("settings") = std::vector<std::string>{},
           py::arg("events") = std::vector<std::string>{}, py::arg("fast_loops") = true,
           py::arg("unmodelled") = "stop",
           "Loads IMAGE (ELF) on a board at power-on; SCENARIO is a scenario file, SETTINGS "
           "'key=value' (or 'key=value@S') strings, EVENTS lines such as 'at 2 s: key0 = pressed'; "
           "UNMODELLED 'stop' or 'warn', as the tool's --unmodelled.")
      .def("set", &PyBoard::set, py::arg("key"), py::arg("value"), "A setting, applied now.")
      .def("event", &PyBoard::event, py::arg("line"), "An event line of the scenario grammar.")
      .def("run", &PyBoard::run, py::arg("seconds"),
           "Runs SECONDS of simulated time (less if the firmware stops for good); returns why it "
           "stopped.")
      .def("run_until", &PyBoard::run_until, py::arg("console") = py::none(),
           py::arg("frame") = py::none(), py::arg("timeout") = 60.0,
           "Runs until a console line (after the last one matched) matches CONSOLE, returning a "
           "Match, or until frame FRAME has ended, returning it; raises Timeout after TIMEOUT "
           "simulated seconds, Ended if the firmware stops for good first.")
      .def("send", &PyBoard::send, py::arg("text"), py::arg("baud") = Board::kConsoleBaud,
           "Types TEXT (str or bytes) into the console: the bytes go out on USART1's RX line "
           "8N1 at BAUD from now on, in simulated time, after what was sent before.")
      .def_property_readonly("console", &PyBoard::console)
      .def_property_readonly("lines", &PyBoard::lines)
      .def_property_readonly("frames", &PyBoard::frames)
      .def("pin", &PyBoard::pin, py::arg("port"), py::arg("pin"),
           "Level (0/1) on pin P<port><pin> as the outside world sees it.")
      .def("peek", &PyBoard::peek, py::arg("address"),
           "A word of memory or a register, read without side effects (None: nothing there).")
      .def("symbol", &PyBoard::symbol, py::arg("name"))
      .def("set_coverage", &PyBoard::set_coverage, py::arg("on") = true,
           "Counts the code that runs from now on (lines and conditional branches).")
      .def("write_coverage", &PyBoard::write_coverage, py::arg("path"), py::arg("test_name") = "",
           "Writes what was counted as an lcov tracefile (an image without debug information: "
           "a report by function, said in 'note'); returns the figures as a dict.")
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
