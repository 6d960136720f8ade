"""Small images of the chip's units on the board: the clock tree (a switch
to the PLL), as a firmware that grows them would use them."""
import json
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import ROOT, TOOL

IMAGES = pathlib.Path(os.environ.get("VBOARD_UNIT_IMAGES", str(ROOT / "build/tests/compute")))


def image(name):
    path = IMAGES / f"{name}.elf"
    if not path.exists():
        pytest.skip(f"{path} is not built")
    return str(path)


# USART1's character time: 10 bits of BRR clocks of PCLK2.
CHAR_16MHZ = 10 * 139 / 16e6               # BRR 139 at PCLK2 = HCLK = 16 MHz
CHAR_168MHZ = 10 * 729 / 84e6              # BRR 729 at PCLK2 = 84 MHz (APB2 /2)


def loop_times(board):
    """Simulated seconds of the busy loop before and after the switch: the
    time between the lines around it less the closing line's characters."""
    lines = {}
    for name in ("hsi start", "hsi end", "pll start", "pll end"):
        lines[name] = board.run_until(console=f"^{name}$", timeout=5).time
    hsi = lines["hsi end"] - lines["hsi start"] - len("hsi end\n") * CHAR_16MHZ
    pll = lines["pll end"] - lines["pll start"] - len("pll end\n") * CHAR_168MHZ
    return hsi, pll


@pytest.mark.parametrize("fast_loops", [True, False])
def test_pll_at_168_mhz_runs_the_same_loop_10_5_times_faster(fast_loops):
    import vboard

    board = vboard.Board(image("pll_switch"), fast_loops=fast_loops)
    hsi, pll = loop_times(board)
    assert hsi == pytest.approx(4 * 2_000_000 / 16e6, rel=1e-4)
    assert hsi / pll == pytest.approx(10.5, rel=1e-4)
    board.run(0.01)
    assert board.main_result == 0 and board.errors == []
    assert board.peek(0x40023808) & 0xF == 0xA  # SW and SWS: the PLL
    assert "HCLK 168 MHz since" in board.summary


def test_running_faster_than_the_flash_wait_states_allow_is_a_board_error():
    import vboard

    board = vboard.Board(image("pll_switch_no_wait_states"))
    board.run_until(console="^pll end$", timeout=5)
    assert len(board.errors) == 1
    assert ("HCLK at 168 MHz needs 5 flash wait states at 2.7-3.6 V; FLASH_ACR.LATENCY is 0"
            in board.errors[0])


@pytest.mark.skipif(shutil.which("sigrok-cli") is None, reason="sigrok-cli not installed")
def test_the_console_keeps_115200_baud_across_the_switch(tmp_path):
    vcd = tmp_path / "run.vcd"
    run = subprocess.run([TOOL, "--quiet", "--vcd", str(vcd), image("pll_switch")],
                         capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr
    decode = subprocess.run(
        ["sigrok-cli", "-I", "vcd:downsample=50:compress=20000", "-i", str(vcd),
         "-P", "uart:tx=PA9_TX:baudrate=115200:data_bits=8:parity=none:stop_bits=1.0:"
         "format=hex", "-A", "uart=tx-data:tx-warnings", "--protocol-decoder-jsontrace"],
        capture_output=True, text=True, timeout=60)
    assert decode.returncode == 0, decode.stderr
    events = [e for e in json.loads(decode.stdout)["traceEvents"] if e["ph"] == "B"]
    assert all(e["tid"] == "TX" for e in events), events  # no framing warnings
    assert bytes(int(e["name"], 16) for e in events) == run.stdout
    assert run.stdout == b"hsi start\nhsi end\npll start\npll end\n"


def vcd_changes(path, signal):
    """(ns, level) of each change of SIGNAL in a VCD file."""
    ident, now, out = None, 0, []
    for line in pathlib.Path(path).read_text().splitlines():
        fields = line.split()
        if fields[:1] == ["$var"] and fields[4] == signal:
            ident = fields[3]
        elif line.startswith("#"):
            now = int(line[1:])
        elif ident is not None and line[1:] == ident and line[0] in "01":
            out.append((now, int(line[0])))
    return out


# TIM3_CH1 on PA6 (the carrier's V_A), 1 ms periods from the counter's
# start: edge-aligned, high 250 us, then 750 us from the update after
# CCR1's preload was written (at the tenth update); center-aligned, each
# pulse centred on the counter's trough, the first half of one as the
# counter starts at 0. Each edge at its compare's simulated time.
@pytest.mark.parametrize("name, widths, centred", [
    ("tim_pwm", [250_000] * 11 + [750_000] * 9, False),
    ("tim_pwm_center", [125_000] + [250_000] * 10 + [750_000] * 9, True),
])
def test_pwm_on_a_pin_shows_its_duty_in_the_waveform(tmp_path, name, widths, centred):
    import vboard

    vcd = tmp_path / "pwm.vcd"
    run = subprocess.run([TOOL, "--quiet", "--vcd", str(vcd), image(name)],
                         capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == b"20 periods\n"
    changes = vcd_changes(vcd, "PA6_V_A")[1:]  # after the line's initial low
    rises = [t for t, level in changes if level == 1]
    falls = [t for t, level in changes if level == 0]
    # The twentieth period's pulse begins; the stop leaves it high.
    assert len(rises) == 21 and len(falls) == 20
    assert [fall - rise for rise, fall in zip(rises, falls)] == widths
    marks = [(rise + fall) // 2 for rise, fall in zip(rises, falls)][1:] if centred else rises
    assert all(b - a == 1_000_000 for a, b in zip(marks, marks[1:]))
    board = vboard.Board(image(name))
    board.run_until(console="^20 periods$", timeout=5)
    history = [(t * 1e9, level) for t, level in board.pin_history("PA6") if level is not None]
    assert [level for _, level in history] == [level for _, level in changes]
    assert all(abs(t - ns) < 1 for (t, _), (ns, _) in zip(history, changes))  # the VCD's whole ns
    assert board.errors == []


def test_a_pwm_run_restored_in_a_pulse_drives_the_pin_as_the_straight_run():
    """TIM3_CH1 on PA6: a snapshot between two pulses, restored in the
    last pulse (the stop leaves it high), puts the low level back on the
    pin at once and the same edges after it."""
    import vboard

    board = vboard.Board(image("tim_pwm"))
    board.run_until(pin=("PA6", 1), timeout=5)
    board.run_until(pin=("PA6", 0), timeout=5)
    snap = board.snapshot()
    board.run_until(console="^20 periods$", timeout=5)
    assert board.pin("A", 6) == 1
    straight = board.pin_history("PA6")
    board.restore(snap)
    assert board.pin("A", 6) == 0
    board.run_until(console="^20 periods$", timeout=5)
    assert board.pin_history("PA6") == straight and board.errors == []


def test_a_capture_run_restored_in_a_pulse_runs_on_as_the_straight_run():
    """A snapshot while PA0 is held high from outside and TIM2 has taken
    the rising edge: restored, and forked, the board captures the falling
    edge and the rest of the scenario as the straight run did."""
    import vboard

    board = vboard.Board(image("tim_capture"),
                         scenario=str(ROOT / "tests/compute/tim_capture.scenario"))
    board.run(0.011)
    assert board.pin("A", 0) == 1
    snap = board.snapshot()
    board.run_until(console="^flags", timeout=5)
    straight = board.console
    assert "pulses 2: 2500 us and 750 us wide, 10000 us apart\n" in straight
    board.restore(snap)
    board.run_until(console="^flags", timeout=5)
    assert board.console == straight
    fork = board.fork(snap)
    fork.run_until(console="^flags", timeout=5)
    assert fork.console == straight and fork.errors == []


def test_an_expired_watchdog_restarts_the_firmware():
    import vboard

    board = vboard.Board(image("iwdg_reset"))
    started = board.run_until(console="^watchdog started$", timeout=1).time
    second = board.run_until(console=r"^iwdg image: boot, RCC_CSR (0x\w+)$", timeout=1)
    assert second.group(1) == "0x24000000"  # IWDGRSTF, and PINRSTF: the reset pulses NRST
    board.run(0.01)
    assert board.console == ("iwdg image: boot, RCC_CSR 0x0e000000\n"
                             "watchdog started\n"
                             "iwdg image: boot, RCC_CSR 0x24000000\n"
                             "the watchdog reset the chip\n")
    assert board.main_result == 0 and board.errors == []
    assert "\nresets           IWDG 1\n" in board.summary
    # KR = 0xCCCC went out just before the 17 characters of "watchdog
    # started"; the second banner's 38 characters follow the reset, its
    # start-up and the formatting (under 0.2 ms).
    reset = (second.time - 38 * CHAR_16MHZ) - (started - 17 * CHAR_16MHZ)
    assert 100 * 4 / 32e3 < reset < 100 * 4 / 32e3 + 0.2e-3


def test_timer_updates_keep_their_period_across_a_clock_switch():
    import vboard

    board = vboard.Board(image("tim2_update"))
    times = {name: board.run_until(console=f"^{name}$", timeout=1).time
             for name in ("hsi start", "hsi 100", "pll start", "pll 100")}
    # 100 updates of 1 ms after the start line; each span ends with its
    # closing line's characters (at 115108 and 115226 baud).
    hsi = times["hsi 100"] - times["hsi start"] - len("hsi 100\n") * CHAR_16MHZ
    pll = times["pll 100"] - times["pll start"] - len("pll 100\n") * CHAR_168MHZ
    assert hsi == pytest.approx(0.1, abs=1e-3)  # the first update a period after the start
    assert pll == pytest.approx(0.1, abs=1e-3)
    assert board.errors == []


def test_a_window_watchdog_left_to_run_out_restarts_the_firmware():
    import vboard

    board = vboard.Board(image("wwdg_reset"))
    started = board.run_until(console="^window watchdog started$", timeout=1).time
    second = board.run_until(console=r"^wwdg image: boot, RCC_CSR (0x\w+)$", timeout=2)
    assert second.group(1) == "0x44000000"  # WWDGRSTF and PINRSTF
    board.run(0.01)
    assert board.console.splitlines()[2:6] == [f"early wakeup {n}" for n in range(1, 5)]
    assert board.console.endswith("the window watchdog reset the chip\n")
    assert "\nresets           WWDG 1\n" in board.summary and board.errors == []
    # T from 0x7F to 0x40 four times (three refreshes in the early wakeup),
    # then to 0x3F: 4 x 63 + 1 counts of 4096 x 8 PCLK1 cycles at 16 MHz.
    count = 4096 * 8 / 16e6
    reset = (second.time - 38 * CHAR_16MHZ) - (started - 24 * CHAR_16MHZ)
    assert 253 * count < reset < 253 * count + 0.5e-3
