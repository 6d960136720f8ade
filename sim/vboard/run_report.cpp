#include "run_report.h"

#include <cstdio>
#include <fstream>

#include "board_wiring.h"
#include "expectations.h"

namespace vboard {
namespace wiring = sim::wiring;
namespace {

constexpr int kSysTick = 15;

// Lanes of levels, top to bottom: chip-select, the routing lines in the
// carrier's order, the keys.
constexpr wiring::Signal kLevelLanes[] = {
    wiring::Signal::ChipSelect, wiring::Signal::VA,    wiring::Signal::Code1, wiring::Signal::Code0,
    wiring::Signal::Ch1_4,      wiring::Signal::Ch5_8, wiring::Signal::Key0,  wiring::Signal::Key1,
};

int lane_of(wiring::Signal signal) {
  for (std::size_t i = 0; i < std::size(kLevelLanes); ++i)
    if (kLevelLanes[i] == signal) return static_cast<int>(i);
  return -1;
}

// A JSON string that is also safe inside a <script> element. The text goes
// through printable() first, as every message of the tool does (bytes that
// are not UTF-8, and control characters other than tab and line end, as
// \xHH); then quotes, backslashes, '<', '>', '&' and what control
// characters remain are escaped.
void json_string(std::string& out, const std::string& raw) {
  out += '"';
  for (const char ch : printable(raw)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
}

const char kPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>vboard run: @TITLE@</title>
<style>
body{font:13px/1.4 system-ui,sans-serif;margin:0;color:#222;background:#fafafa}
header{padding:8px 14px;background:#263238;color:#eceff1}
header h1{font-size:16px;margin:0 0 2px}
#bar{padding:6px 14px;display:flex;gap:8px;align-items:center;border-bottom:1px solid #ddd}
#bar button{font:inherit;padding:2px 10px}
#view{flex:1;text-align:right;font-variant-numeric:tabular-nums;color:#555}
#timeline{display:block;width:100%;background:#fff;cursor:grab;user-select:none}
#timeline text{font:11px system-ui,sans-serif}
.lane-name{fill:#37474f}
.axis{stroke:#ccc}
.line{fill:#1976d2}.frame-read{fill:#2e7d32}.frame-write{fill:#ef6c00}.frame-stalled{fill:#c62828}
.level{fill:none;stroke:#6a1b9a;stroke-width:1.5}.released{stroke:#bbb;stroke-dasharray:3 3}
.exception{stroke:#00838f;stroke-width:2}.world{fill:#c62828}.error{fill:#000}
.selected{stroke:#000;stroke-width:2}
main{display:grid;grid-template-columns:minmax(0,1fr) minmax(0,1fr);gap:10px;padding:10px 14px}
section{background:#fff;border:1px solid #ddd;padding:6px 10px;overflow:auto;max-height:420px}
section h2{font-size:13px;margin:2px 0 6px}
pre{margin:0;font:12px/1.35 ui-monospace,monospace;white-space:pre-wrap}
table{border-collapse:collapse;font:12px ui-monospace,monospace}
td{padding:0 8px 0 0;vertical-align:top}
tr.console-line:hover{background:#e3f2fd;cursor:pointer}
#details{min-height:3em}
</style></head><body>
<header><h1>@TITLE@</h1><div id="status"></div></header>
<div id="bar"><button id="zoom-in">zoom in</button><button id="zoom-out">zoom out</button>
<button id="fit">whole run</button><span>wheel: zoom, drag: pan, click: details</span>
<span id="view"></span></div>
<svg id="timeline" height="10"></svg>
<main>
<section><h2>Selected</h2><pre id="details">Click a frame, a console line or a mark on the timeline.</pre></section>
<section><h2>Summary</h2><pre id="summary"></pre></section>
<section><h2>Console</h2><table id="console"></table></section>
<section><h2>Events</h2><table id="events"></table></section>
</main>
<script type="application/json" id="run-data">@DATA@</script>
<script>
"use strict";
const run = JSON.parse(document.getElementById("run-data").textContent);
const svg = document.getElementById("timeline");
const NS = "http://www.w3.org/2000/svg";
const LEFT = 110, ROW = 22, AXIS = 24;
const rows = ["console", "frames"].concat(run.lanes, ["exceptions", "world and errors"]);
svg.setAttribute("height", AXIS + rows.length * ROW + 6);
let view = [0, Math.max(run.end, 1e-6)];
let selected = null;

const REGS = ["CH1","CH2","CH3","CH4","CH5","CH6","CH7","CH8","CH_EN","MODE","STATUS","RESET","ID"];
const FLAGS = ["SUB_ADDR_ERROR","REGS_ERROR","REGS_FAIL","SPI_ERROR","ADC_READ_ERROR",
               "PARAMETER_ERROR","CH_DATA_UPDATE"];
const hex = (v, n) => "0x" + v.toString(16).toUpperCase().padStart(n, "0");
const le = bytes => bytes.reduce((v, b, i) => v + b * 2 ** (8 * i), 0);
// What each frame's bytes mean, with the channel-mode byte last seen on the
// bus giving volts or milliamperes.
let mode = null;
for (const f of run.frames) {
  const reg = f.address & 0x7f, name = REGS[reg] || "?";
  f.name = name;
  f.value = "";
  if (f.stalled) { f.value = "bus stalled"; continue; }
  if (reg < 8 && f.data.length === 3) {
    const raw = le(f.data), count = raw & 0x800000 ? raw - 0x1000000 : raw;
    const unit = mode === null ? "" : (mode >> (reg >> 1)) & 1 ? " mA" : " V";
    f.value = hex(raw, 6) + " = " + (unit ? (count / 131072).toFixed(6) + unit
                                          : count + " counts (mode not yet seen)");
  } else if (name === "ID" && f.data.length === 4) {
    f.value = "identifier " + hex(le(f.data), 8);
  } else if (name === "STATUS" && f.data.length === 4) {
    const on = FLAGS.filter((_, i) => (f.data[0] >> i) & 1);
    f.value = "status " + hex(f.data[0], 2) + ": " + (on.join(", ") || "none");
  } else if (name === "MODE" && f.data.length === 1) {
    mode = f.data[0];
    f.value = "mode " + hex(mode, 2);
  } else if (name === "CH_EN" && f.data.length === 1) {
    f.value = "enabled " + hex(f.data[0], 2);
  }
}
const seconds = t => t.toFixed(7) + " s";
const frameText = f =>
  (f.read ? "read " : "write ") + f.name + " (" + hex(f.address, 2) + ")\n" +
  "bytes: " + (f.data.map(b => b.toString(16).toUpperCase().padStart(2, "0")).join(" ") || "none") +
  "\n" + (f.value ? f.value + "\n" : "") + "chip-select low " + seconds(f.t0) + " to " +
  seconds(f.t1) + " (" + ((f.t1 - f.t0) * 1e6).toFixed(1) + " us)";

function el(name, attrs, parent, text) {
  const e = document.createElementNS(NS, name);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  parent.appendChild(e);
  return e;
}
function show(text, item) {
  document.getElementById("details").textContent = text;
  selected = item;
  draw();
}
// Items of a sorted list that may show in [a, b]: a binary search to the
// first one ending at or after a.
function visible(list, a, b, end) {
  let lo = 0, hi = list.length;
  while (lo < hi) { const m = (lo + hi) >> 1; if (end(list[m]) < a) lo = m + 1; else hi = m; }
  const out = [];
  for (let i = lo; i < list.length && list[i].t0 <= b; ++i) out.push(list[i]);
  return out;
}

function draw() {
  const width = svg.clientWidth || 1200;
  const span = view[1] - view[0];
  const x = t => LEFT + (t - view[0]) / span * (width - LEFT - 10);
  while (svg.firstChild) svg.removeChild(svg.firstChild);
  rows.forEach((name, i) => {
    const y = AXIS + i * ROW;
    el("line", {x1: 0, x2: width, y1: y + ROW, y2: y + ROW, class: "axis"}, svg);
    el("text", {x: 6, y: y + 15, class: "lane-name"}, svg, name);
  });
  const step = 10 ** Math.floor(Math.log10(span / 6));
  const tick = [1, 2, 5, 10].map(k => k * step).find(s => span / s <= 10);
  for (let t = Math.ceil(view[0] / tick) * tick; t <= view[1]; t += tick) {
    el("line", {x1: x(t), x2: x(t), y1: AXIS - 4, y2: AXIS + rows.length * ROW, class: "axis"}, svg);
    if (x(t) < width - 50) el("text", {x: x(t) + 2, y: 14}, svg, +t.toPrecision(8) + " s");
  }
  const box = (item, row, cls, label, text) => {
    const x0 = x(item.t0), w = Math.max(2, x(item.t1) - x0), y = AXIS + row * ROW + 3;
    const r = el("rect", {x: x0, y: y, width: w, height: ROW - 6,
                          class: cls + (item === selected ? " selected" : "")}, svg);
    r.addEventListener("click", ev => { ev.stopPropagation(); show(text(), item); });
    if (w > 60) el("text", {x: x0 + 3, y: y + 12, fill: "#fff",
                            "clip-path": "inset(0 0 0 0)"}, svg, label.slice(0, Math.floor(w / 6.5)));
  };
  for (const l of visible(run.lines, view[0], view[1], l => l.t1))
    box(l, 0, "line", l.text, () => "console at " + seconds(l.t1) + "\n" + l.text);
  for (const f of visible(run.frames, view[0], view[1], f => f.t1))
    box(f, 1, f.stalled ? "frame-stalled" : f.read ? "frame-read" : "frame-write",
        f.name + (f.value ? " " + f.value : ""), () => frameText(f));
  // Each lane as steps; stretches where the MCU does not drive the line dashed.
  run.lanes.forEach((name, lane) => {
    const y = level => AXIS + (2 + lane) * ROW + (level > 0 ? 5 : ROW - 5);
    const changes = run.levels[lane];
    let level = null, points = [];
    const flush = () => {
      if (points.length > 1)
        el("polyline", {points: points.join(" "), class: "level" + (level < 0 ? " released" : "")}, svg);
      points = [];
    };
    for (const [t, next] of changes) {
      if (t > view[1]) break;
      const X = x(Math.max(t, view[0]));
      if (level !== null && t >= view[0]) points.push(X + "," + y(level));
      if ((level < 0) !== (next < 0)) flush();
      level = next;
      points.push(X + "," + y(level));
    }
    if (level !== null) { points.push(x(view[1]) + "," + y(level)); flush(); }
  });
  const mark = (item, row, cls, text) => {
    const X = x(item.t0), y = AXIS + row * ROW;
    const m = cls === "exception"
      ? el("line", {x1: X, x2: X, y1: y + 4, y2: y + ROW - 4, class: cls}, svg)
      : el("circle", {cx: X, cy: y + ROW / 2, r: 4, class: cls + (item === selected ? " selected" : "")}, svg);
    m.addEventListener("click", ev => { ev.stopPropagation(); show(text, item); });
  };
  const exRow = rows.length - 2;
  for (const e of visible(run.exceptions, view[0], view[1], e => e.t0))
    mark(e, exRow, "exception", e.text + " at " + seconds(e.t0));
  for (const w of visible(run.world, view[0], view[1], w => w.t0))
    mark(w, exRow + 1, "world", "scenario: " + w.text + " at " + seconds(w.t0));
  for (const e of visible(run.errors, view[0], view[1], e => e.t0))
    mark(e, exRow + 1, "error", "board error at " + seconds(e.t0) + ": " + e.text);
  document.getElementById("view").textContent = seconds(view[0]) + " .. " + seconds(view[1]);
}

function zoom(factor, at) {
  const span = (view[1] - view[0]) * factor;
  const c = at === undefined ? (view[0] + view[1]) / 2 : at;
  const f = (c - view[0]) / (view[1] - view[0]);
  let a = c - f * span;
  a = Math.max(0, Math.min(a, Math.max(0, run.end - span)));
  view = [a, a + Math.min(span, Math.max(run.end, 1e-6))];
  if (view[1] - view[0] < 1e-7) view[1] = view[0] + 1e-7;
  draw();
}
const timeAt = clientX => {
  const r = svg.getBoundingClientRect();
  return view[0] + (clientX - r.left - LEFT) / (r.width - LEFT - 10) * (view[1] - view[0]);
};
svg.addEventListener("wheel", ev => { ev.preventDefault(); zoom(ev.deltaY > 0 ? 1.25 : 0.8, timeAt(ev.clientX)); },
                     {passive: false});
let drag = null;
svg.addEventListener("mousedown", ev => { drag = {x: ev.clientX, view: view.slice()}; });
window.addEventListener("mouseup", () => { drag = null; });
window.addEventListener("mousemove", ev => {
  if (!drag) return;
  const r = svg.getBoundingClientRect();
  const dt = (ev.clientX - drag.x) / (r.width - LEFT - 10) * (drag.view[1] - drag.view[0]);
  const span = drag.view[1] - drag.view[0];
  const a = Math.max(0, Math.min(drag.view[0] - dt, Math.max(0, run.end - span)));
  view = [a, a + span];
  draw();
});
document.getElementById("zoom-in").onclick = () => zoom(0.5);
document.getElementById("zoom-out").onclick = () => zoom(2);
document.getElementById("fit").onclick = () => { view = [0, Math.max(run.end, 1e-6)]; draw(); };
window.addEventListener("resize", draw);

document.getElementById("status").textContent =
  run.status + ", " + seconds(run.end) + " simulated" + (run.coverage ? ", coverage " + run.coverage : "");
document.getElementById("summary").textContent = run.summary +
  (run.dropped.length ? "\nleft out of the page: " + run.dropped.join(", ") : "");
const table = document.getElementById("console");
for (const l of run.lines) {
  const tr = table.insertRow();
  tr.className = "console-line";
  tr.insertCell().textContent = seconds(l.t1);
  tr.insertCell().textContent = l.text;
  tr.onclick = () => { const s = Math.min(view[1] - view[0], 0.05);
                       view = [Math.max(0, l.t0 - s / 2), Math.max(0, l.t0 - s / 2) + s];
                       show("console at " + seconds(l.t1) + "\n" + l.text, l); };
}
const events = document.getElementById("events");
const listed = run.world.map(w => [w.t0, "scenario: " + w.text])
  .concat(run.errors.map(e => [e.t0, "board error: " + e.text]))
  .concat(run.exceptions.map(e => [e.t0, e.text]))
  .sort((a, b) => a[0] - b[0]);
for (const [t, text] of listed.slice(0, 2000)) {
  const tr = events.insertRow();
  tr.insertCell().textContent = seconds(t);
  tr.insertCell().textContent = text;
}
if (run.ticks) { const tr = events.insertRow(); tr.insertCell(); tr.insertCell().textContent =
  "SysTick taken " + run.ticks + " times (not drawn)"; }
// A view given in the address (run.html#from=2.76&to=2.78) opens there.
const given = new URLSearchParams(location.hash.slice(1));
if (given.has("from") && given.has("to")) {
  const a = parseFloat(given.get("from")), b = parseFloat(given.get("to"));
  if (a >= 0 && b > a) view = [a, b];
}
draw();
// How long the page took to build and draw, for the record.
document.body.dataset.drawnMs = performance.now().toFixed(0);
</script></body></html>
)PAGE";

}  // namespace

void RunReport::json_time(std::string& out, Cycles when) const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9f", time_.seconds(when));
  out += buf;
}

template <class T>
bool RunReport::keep(std::vector<T>& lane, std::size_t& dropped) const {
  if (lane.size() < kLaneLimit) return true;
  ++dropped;
  return false;
}

void RunReport::console_byte(std::uint8_t byte, Cycles when) {
  if (partial_.empty()) line_start_ = when;
  if (byte == '\n') {
    if (keep(lines_, dropped_lines_)) lines_.push_back({line_start_, when, partial_});
    partial_.clear();
  } else if (byte != '\r') {
    partial_ += static_cast<char>(byte);
  }
}

// The keys as the carrier drives their nets; a key pin the firmware drives
// shows as that pin's change.
void RunReport::net_change(const NetEvent& event) {
  const sim::Net& net = *event.net;
  const std::string_view name = net.name();
  for (const wiring::Signal key : {wiring::Signal::Key0, wiring::Signal::Key1}) {
    if (name != wiring::of(key).name) continue;
    if (net.driven() || !keep(levels_, dropped_levels_)) return;
    levels_.push_back({event.when, lane_of(key), net.level().value_or(true) ? 1 : 0});
  }
}

void RunReport::pin_change(const PinEvent& event) {
  const wiring::Pin* pin = wiring::find(event.port, event.pin);
  if (pin == nullptr) return;
  const int lane = lane_of(pin->signal);
  if (lane < 0 || !keep(levels_, dropped_levels_)) return;
  levels_.push_back({event.when, lane, event.driven ? (*event.driven ? 1 : 0) : -1});
}

void RunReport::frame_end(const BusFrame& frame) {
  if (frame.bytes.empty() || !keep(frames_, dropped_frames_)) return;
  Frame f{frame.select == kNever ? frame.bytes.front().start : frame.select,
          frame.deselect,
          frame.is_read(),
          frame.bytes.back().end == kNever,
          frame.address(),
          {}};
  for (std::size_t i = 1; i < frame.bytes.size(); ++i)
    if (frame.bytes[i].end != kNever)
      f.data.push_back(f.read ? frame.bytes[i].miso : frame.bytes[i].mosi);
  frames_.push_back(std::move(f));
}

void RunReport::exception_entry(const ExceptionEntry& entry) {
  if (entry.exception == kSysTick) {
    ++ticks_;
    return;
  }
  if (keep(exceptions_, dropped_exceptions_))
    exceptions_.push_back({entry.when, exception_name_(entry.exception)});
}

void RunReport::board_error(const BoardError& error) {
  if (keep(errors_, dropped_errors_)) errors_.push_back({error.when, error.text});
}

void RunReport::world_action(const Action& action, Cycles when) {
  if (keep(world_, dropped_world_)) world_.push_back({when, action.text});
}

std::string RunReport::html(const Ending& ending) const {
  std::string data = "{\"title\":";
  json_string(data, ending.title);
  data += ",\"end\":";
  json_time(data, ending.end);
  data += ",\"status\":";
  json_string(data, ending.status);
  data += ",\"summary\":";
  json_string(data, ending.summary);
  data += ",\"coverage\":";
  json_string(data, ending.coverage);
  data += ",\"lanes\":[";
  for (std::size_t i = 0; i < std::size(kLevelLanes); ++i) {
    const wiring::Pin& p = wiring::of(kLevelLanes[i]);
    if (i != 0) data += ',';
    json_string(data, std::string(p.name) + " (P" + p.port + std::to_string(p.pin) + ")");
  }
  // Levels per lane, [[time, level], ...]; the lanes start where the board
  // starts them: chip-select pulled up, the keys released, the routing lines
  // not driven.
  data += "],\"levels\":[";
  for (std::size_t lane = 0; lane < std::size(kLevelLanes); ++lane) {
    if (lane != 0) data += ',';
    const wiring::Signal s = kLevelLanes[lane];
    const bool starts_high =
        s == wiring::Signal::ChipSelect || s == wiring::Signal::Key0 || s == wiring::Signal::Key1;
    data += starts_high ? "[[0,1]" : "[[0,-1]";
    for (const Level& l : levels_) {
      if (l.lane != static_cast<int>(lane)) continue;
      data += ",[";
      json_time(data, l.when);
      data += ',' + std::to_string(l.level) + ']';
    }
    data += ']';
  }
  data += "],\"lines\":[";
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    data += i == 0 ? "{\"t0\":" : ",{\"t0\":";
    json_time(data, lines_[i].start);
    data += ",\"t1\":";
    json_time(data, lines_[i].end);
    data += ",\"text\":";
    json_string(data, lines_[i].text);
    data += '}';
  }
  data += "],\"frames\":[";
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const Frame& f = frames_[i];
    data += i == 0 ? "{\"t0\":" : ",{\"t0\":";
    json_time(data, f.select);
    data += ",\"t1\":";
    json_time(data, f.deselect == kNever ? ending.end : f.deselect);
    data += std::string(",\"read\":") + (f.read ? "true" : "false") +
            ",\"stalled\":" + (f.stalled ? "true" : "false") +
            ",\"address\":" + std::to_string(f.address) + ",\"data\":[";
    for (std::size_t k = 0; k < f.data.size(); ++k)
      data += (k == 0 ? "" : ",") + std::to_string(f.data[k]);
    data += "]}";
  }
  const auto marks = [&](const char* name, const std::vector<Mark>& list) {
    data += std::string("],\"") + name + "\":[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      data += i == 0 ? "{\"t0\":" : ",{\"t0\":";
      json_time(data, list[i].when);
      data += ",\"text\":";
      json_string(data, list[i].text);
      data += '}';
    }
  };
  marks("exceptions", exceptions_);
  marks("world", world_);
  marks("errors", errors_);
  data += "],\"ticks\":" + std::to_string(ticks_) + ",\"dropped\":[";
  bool first = true;
  const auto dropped = [&](std::size_t n, const char* what) {
    if (n == 0) return;
    data += first ? "" : ",";
    first = false;
    json_string(data, std::to_string(n) + " " + what);
  };
  dropped(dropped_lines_, "console lines");
  dropped(dropped_frames_, "frames");
  dropped(dropped_levels_, "level changes");
  dropped(dropped_exceptions_, "exceptions");
  dropped(dropped_world_, "scenario events");
  dropped(dropped_errors_, "board errors");
  data += "]}";

  std::string title;
  json_string(title, ending.title);  // escaped for HTML text too: no '<', '&'
  title = title.substr(1, title.size() - 2);
  std::string page = kPage;
  for (const auto& [key, value] :
       {std::pair<std::string, const std::string*>{"@TITLE@", &title}, {"@DATA@", &data}}) {
    for (std::size_t at = page.find(key); at != std::string::npos;
         at = page.find(key, at + value->size()))
      page.replace(at, key.size(), *value);
  }
  return page;
}

std::string RunReport::write(const std::string& path, const Ending& ending) const {
  std::ofstream out(path, std::ios::binary);
  if (!out) return path + ": cannot write";
  out << html(ending);
  out.close();
  if (!out) return path + ": write error";
  return "";
}

}  // namespace vboard
