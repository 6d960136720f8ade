#!/usr/bin/env python3
"""The run report as a browser shows it: headless Chromium loads the page
from disk, runs its script and dumps the resulting document, which must hold
the run's console lines, one box for each bus frame of the trace, the lanes
of chip-select, the routing lines and the keys, the summary and the
coverage figure. The run's JUnit links the report from every case.

  run_report_check.py VBOARD FIRMWARE.elf DIR [vboard options...]

Chromium is found on PATH (chromium, chromium-browser) or in $CHROMIUM.
"""
import html.parser
import xml.etree.ElementTree as ET
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

LANES = ["CS (PD13)", "V_A (PA6)", "CODE1 (PA7)", "CODE0 (PA8)", "CH1_4 (PA11)",
         "CH5_8 (PA12)", "KEY0 (PI8)", "KEY1 (PC13)"]


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def chromium():
    found = os.environ.get("CHROMIUM") or shutil.which("chromium") or \
        shutil.which("chromium-browser")
    if not found:
        fail("no chromium on PATH and CHROMIUM not set")
    return found


def dump_dom(page, fragment=""):
    with tempfile.TemporaryDirectory() as profile:
        cmd = [chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", f"--user-data-dir={profile}", "--window-size=1400,900"]
        # Chromium's sandbox does not start for root; users run it with.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            cmd.append("--no-sandbox")
        cmd += ["--dump-dom", page.resolve().as_uri() + fragment]
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if done.returncode != 0 or not done.stdout.strip():
        fail(f"chromium: status {done.returncode}\n{done.stderr[-2000:]}")
    return done.stdout


class Elements(html.parser.HTMLParser):
    """Counts of the classes that matter, texts by element id, and every
    text of the SVG's <text> elements."""

    def __init__(self):
        super().__init__()
        self.classes, self.ids, self.svg_texts = {}, {}, []
        self.rows = 0
        self._open = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for c in (attrs.get("class") or "").split():
            self.classes[c] = self.classes.get(c, 0) + 1
        if tag == "tr" and "console-line" in (attrs.get("class") or ""):
            self.rows += 1
        self._open.append((tag, attrs.get("id")))
        for key in ("src", "href"):
            if attrs.get(key):
                fail(f"the page refers to {attrs[key]}: it must stand alone")

    def handle_endtag(self, tag):
        while self._open and self._open.pop()[0] != tag:
            pass

    def handle_data(self, data):
        for tag, ident in reversed(self._open):
            if ident:
                self.ids[ident] = self.ids.get(ident, "") + data
                break
        if self._open and self._open[-1][0] == "text":
            self.svg_texts.append(data)


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    vboard, elf, directory = argv[0], argv[1], Path(argv[2])
    directory.mkdir(parents=True, exist_ok=True)
    page, trace = directory / "run.html", directory / "trace.txt"
    with open(directory / "console.txt", "wb") as console:
        done = subprocess.run([vboard, "--quiet", "--report", str(page), f"--trace={trace}",
                               "--junit", str(directory / "run.xml"), "--expect", "App Start",
                               "--coverage", str(directory / "run.info"),
                               *argv[3:], elf], stdout=console)
    if done.returncode != 0:
        fail(f"vboard: status {done.returncode}")
    size = page.stat().st_size
    cases = ET.parse(directory / "run.xml").getroot().iter("testcase")
    for case in cases:
        linked = [p.get("value") for p in case.iter("property") if p.get("name") == "report"]
        if linked != [str(page)]:
            fail(f"JUnit case {case.get('name')} links {linked}, not {page}")
    lines = (directory / "console.txt").read_text().splitlines()
    frames = [l for l in trace.read_text().splitlines() if " SPI3 frame " in l]
    if not lines or not frames:
        fail("the run printed nothing or framed nothing")

    dom = Elements()
    dom.feed(dump_dom(page))
    boxes = sum(dom.classes.get(c, 0) for c in ("frame-read", "frame-write", "frame-stalled"))
    if boxes != len(frames):
        fail(f"{boxes} frame boxes on the timeline, the trace has {len(frames)} frames")
    if dom.rows != len(lines):
        fail(f"{dom.rows} console rows, the console has {len(lines)} lines")
    if dom.classes.get("line", 0) != len(lines):
        fail(f"{dom.classes.get('line', 0)} console marks on the timeline for {len(lines)} lines")
    for lane in LANES + ["console", "frames", "exceptions"]:
        if lane not in dom.svg_texts:
            fail(f"no lane {lane!r}: {dom.svg_texts[:20]}")
    if dom.classes.get("level", 0) < len(LANES):
        fail(f"{dom.classes.get('level', 0)} level lines for {len(LANES)} lanes")
    if "simulated time" not in dom.ids.get("summary", ""):
        fail("no summary: " + dom.ids.get("summary", "")[:200])
    status = dom.ids.get("status", "")
    if not status.startswith("completed") or not re.search(r"coverage lines \d+ of \d+", status):
        fail("status: " + status)

    # Opened at the first channel read, its box carries the decoded value.
    first = next(l for l in frames if "(CH1)" in l)
    t = float(re.search(r"CS low at ([0-9.]+) s", first)[1])
    zoomed = Elements()
    zoomed.feed(dump_dom(page, f"#from={t - 0.0002:.7f}&to={t + 0.0012:.7f}"))
    labels = [s for s in zoomed.svg_texts if s.startswith("CH1 ")]
    if not labels or not re.match(r"CH1 0x[0-9A-F]{6} = -?[0-9.]+ (V|mA)", labels[0]):
        fail(f"the first CH1 frame, zoomed in, shows {labels or zoomed.svg_texts}")
    print(f"report {size} bytes: {len(lines)} console lines, {len(frames)} frames, "
          f"{len(LANES)} lanes; zoomed on CH1: {labels[0]!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
