"""The command-line tool: exit status of real runs, bad input, expectations
and their JUnit report."""
import subprocess
import xml.etree.ElementTree as ET

import pytest

from conftest import ARM, DEMO, FIRMWARE, TOOL


def vboard(*args, stdout=subprocess.PIPE):
    return subprocess.run([TOOL, "--quiet", *args], stdout=stdout, stderr=subprocess.PIPE,
                          text=True, timeout=120)


@pytest.mark.parametrize("args, status, says", [
    ([FIRMWARE, "--seconds", "3"], 0, ""),
    ([f"{ARM}/returns.elf"], 0, ""),                              # main returned 0
    ([f"{ARM}/bus.elf"], 1, "no model covers"),                    # unexpected access
    ([FIRMWARE, "--frobnicate"], 2, "unknown option"),
    ([FIRMWARE, "--unmodelled=maybe"], 2, "--unmodelled=stop or --unmodelled=warn"),
    ([f"{ARM}/ends.elf"], 3, "Error_Handler"),
    ([FIRMWARE, "--stall"], 3, "main returned -1"),
    ([FIRMWARE, "--expect", "no such line", "--expect-timeout", "3"], 4, "not met"),
], ids=["completed", "main-returned-0", "board-error", "bad-usage", "bad-unmodelled",
        "error-handler",
        "main-returned-1", "expectation"])
def test_exit_status_of_real_runs(args, status, says):
    run = vboard(*args)
    assert run.returncode == status, run.stderr
    assert says in run.stderr


def test_main_returning_zero_ends_the_run_there():
    run = subprocess.run([TOOL, f"{ARM}/returns.elf", "--seconds", "30"], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0
    seconds = float(run.stderr.split("simulated time")[1].split()[0])
    assert seconds < 0.5 and "main returned 0" in run.stderr


def test_expectations_in_order_then_failure_report():
    run = vboard(FIRMWARE, "--expect", "^id: 0x4b0a0102$", "--expect", "channel 2 voltage",
                 "--expect", "^id: ", "--expect-timeout", "4")
    assert run.returncode == 4
    err = run.stderr
    assert "expectation 3 of 3 not met at" in err and "/^id: /" in err
    assert "console since the last match" in err and "| channel 3 voltage: 0.000000 V" in err
    # It stopped at the deadline, 4 s after the second match, not at the end.
    stopped = float(err.split("not met at ")[1].split()[0])
    assert 7.0 < stopped < 12.0


def test_junit_report_reads_as_junit(tmp_path):
    report = tmp_path / "run.xml"
    patterns = tmp_path / "expect.txt"
    patterns.write_text("App Start\n\n^channel 1 voltage: -3.25\nno such line\nnever reached\n")
    run = vboard(FIRMWARE, "--scenario", DEMO, "--expect-file", str(patterns),
                 "--expect-timeout", "5", "--junit", str(report))
    assert run.returncode == 4
    suite = ET.parse(report).getroot().find("testsuite")
    assert (suite.get("tests"), suite.get("failures"), suite.get("skipped")) == ("4", "1", "1")
    cases = suite.findall("testcase")
    assert [c.get("name") for c in cases] == ["1: /App Start/", "2: /^channel 1 voltage: -3.25/",
                                              "3: /no such line/", "4: /never reached/"]
    assert cases[0].find("failure") is None and cases[1].find("failure") is None
    assert "not met within the timeout" in cases[2].find("failure").get("message")
    assert cases[3].find("skipped") is not None
    # A run that meets everything reports no failure.
    run = vboard(FIRMWARE, "--seconds", "4", "--expect", "App Start", "--junit", str(report))
    assert run.returncode == 0
    assert ET.parse(report).getroot().find("testsuite").get("failures") == "0"


def test_second_scenario_applies_after_the_first(tmp_path):
    first, second = tmp_path / "a.scenario", tmp_path / "b.scenario"
    first.write_text("ch1.voltage = 1.0\nid = 0x1234\n")
    second.write_text("ch1.voltage = 2.0\non console /^id: /: ch2.voltage = 3\n")
    run = vboard(FIRMWARE, "--scenario", str(first), "--scenario", str(second),
                 "--set", "ch1.voltage=2.5", "--seconds", "5")
    assert run.returncode == 0, run.stderr
    assert "id: 0x1234\n" in run.stdout
    assert "channel 1 voltage: 2.500000 V" in run.stdout  # --set after every file
    assert "channel 2 voltage: 3.000000 V" in run.stdout


@pytest.mark.parametrize("args, says", [
    (["--scenario", "/"], "is a directory"),
    (["--scenario", "/dev/null"], "is a device"),
    (["--scenario", "/proc/self/mem"], "read error"),
    (["--expect-file", "/"], "is a directory"),
    (["--seconds", "nan"], "not a finite number"),
    (["--seconds", "inf"], "not a finite number"),
    (["--expect-timeout", "-1"], "out of range"),
    (["--stall=inf"], "not a finite number"),
    (["--set", "stall_at=nan"], "not a finite number"),
    (["--set", "ch1.voltage=nan"], "not a finite number"),
    (["--set", "ch2.current=-inf"], "not a finite number"),
    (["--set", "ch1.count=0x1000000"], "out of range"),
    (["--id", "0x100000000"], "out of range"),
    (["--set", "stall_frame=4294967296"], "out of range"),
    (["--event", "at frame 4294967296: key0 = pressed"], "out of range"),
    (["--set", "key0=pressed@nan"], "not a finite number"),
    (["--event", "on console /(/: key0 = pressed"], "bad pattern"),
    (["--expect", "("], "bad pattern"),
])
def test_bad_input_is_refused_with_the_reason(args, says):
    run = vboard(FIRMWARE, *args)
    assert run.returncode == 2, run.stderr
    assert says in run.stderr
    assert run.stdout == ""  # nothing ran


def test_scenario_error_names_file_and_line(tmp_path):
    bad = tmp_path / "bad.scenario"
    bad.write_text("ch1.voltage = 1\n# fine\nat 2 s: ch1.count = 0x1000000\n")
    run = vboard(FIRMWARE, "--scenario", str(bad))
    assert run.returncode == 2
    assert f"{bad}:3: " in run.stderr and "out of range" in run.stderr


def test_console_that_cannot_be_written_is_reported():
    with open("/dev/full", "w") as full:
        run = vboard(FIRMWARE, "--seconds", "3", stdout=full)
    assert run.returncode == 2
    assert "cannot write the console" in run.stderr


@pytest.mark.parametrize("option", [["--trace=/dev/full"], ["--vcd", "/dev/full"]])
def test_trace_or_waveform_that_cannot_be_written_is_reported(option):
    run = vboard(FIRMWARE, "--seconds", "3", "--quiet", *option)
    assert run.returncode == 2
    assert "/dev/full: write" in run.stderr


@pytest.mark.parametrize("args, status, says", [
    # The firmware stopping wins over an expectation still unmet ...
    ([FIRMWARE, "--stall", "--expect", "never printed"], 3, "main returned -1"),
    # ... and a board error over both.
    ([f"{ARM}/bus.elf", "--expect", "never printed"], 1, "no model covers"),
    # Expected, the stop is the outcome: 0, or 4 when something else is unmet.
    ([FIRMWARE, "--stall", "--expect-stop"], 0, "stopped for good, as expected: main returned -1"),
    ([FIRMWARE, "--stall", "--expect-stop", "--expect", "never printed"], 4, "not met"),
    ([f"{ARM}/ends.elf", "--expect-stop"], 0, "as expected: stopped in Error_Handler"),
    ([FIRMWARE, "--seconds", "3", "--expect-stop"], 4, "expected to stop for good"),
    # A pattern that must not print fails the run at the line that prints it.
    ([FIRMWARE, "--scenario", DEMO, "--expect-not", "^sub addr"], 4,
     "printed /^sub addr/, which it must not, at 2.76"),
    ([FIRMWARE, "--expect-not", "^sub addr", "--seconds", "5"], 0, ""),
    # --within is the wait of the --expect before it; the others keep theirs.
    ([FIRMWARE, "--expect", "^id:", "--within", "2"], 4, "not met within the timeout"),
    ([FIRMWARE, "--expect", "^id:", "--within", "3", "--expect", "^channel 1",
      "--expect-timeout", "1"], 0, ""),
    ([FIRMWARE, "--expect", "^id:", "--expect", "^channel 1", "--within", "1",
      "--expect-timeout", "2"], 4, "/^id:/"),
    ([FIRMWARE, "--within", "3", "--expect", "^id:"], 2, "follows the --expect"),
    ([FIRMWARE, "--expect-not", "("], 2, "bad pattern"),
], ids=["stop-over-unmet", "board-error-over-unmet", "expected-stop", "expected-stop-unmet",
        "expected-error-handler", "expected-stop-missing", "expect-not-printed",
        "expect-not-quiet", "within-short", "within-own-wait", "timeout-for-others",
        "within-misplaced", "expect-not-bad"])
def test_exit_status_precedence_and_expectation_kinds(args, status, says):
    run = vboard(*args)
    assert run.returncode == status, run.stderr
    assert says in run.stderr


def test_forbidden_line_stops_the_run_where_it_prints(tmp_path):
    report = tmp_path / "run.xml"
    run = vboard(FIRMWARE, "--scenario", DEMO, "--expect", "^id: ", "--expect-not", "^sub addr",
                 "--expect-not", "^never", "--junit", str(report))
    assert run.returncode == 4
    suite = ET.parse(report).getroot().find("testsuite")
    assert float(suite.get("time")) < 2.8  # not the run's 35 s
    cases = {c.get("name"): c for c in suite.findall("testcase")}
    assert cases["never: /^sub addr/"].find("failure").text == "sub addr error"
    assert cases["never: /^never/"].find("failure") is None
    assert cases["1: /^id: /"].find("failure") is None


def test_expected_stop_is_a_passed_case_in_junit(tmp_path):
    report = tmp_path / "run.xml"
    run = vboard(FIRMWARE, "--stall", "--expect-stop", "--expect", "App Start", "--junit",
                 str(report))
    assert run.returncode == 0, run.stderr
    suite = ET.parse(report).getroot().find("testsuite")
    assert (suite.get("tests"), suite.get("failures")) == ("2", "0")
    stop = [c for c in suite.findall("testcase") if c.get("name") == "run stops for good"]
    assert stop and stop[0].find("system-out").text == "main returned -1"
