"""Coverage of the firmware from Python and from the command line."""
import subprocess

from conftest import ARM, DEMO, FIRMWARE, ROOT, TOOL


def lcov_lines(path):
    """{source: {line: count}} from an lcov tracefile."""
    out, source = {}, None
    for line in open(path, encoding="utf-8"):
        key, _, value = line.rstrip("\n").partition(":")
        if key == "SF":
            source = out.setdefault(value, {})
        elif key == "DA":
            number, count = value.split(",")[:2]
            source[int(number)] = int(count)
    return out


def line_of(path, text):
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        if text in line:
            return number
    raise AssertionError(f"{text!r} not in {path}")


def test_python_writes_the_lines_that_ran_and_its_figures(tmp_path):
    import vboard

    board = vboard.Board(FIRMWARE, scenario=DEMO)
    board.set_coverage()
    board.run_until(console=r"^id: ", timeout=5)
    figures = board.write_coverage(str(tmp_path / "run.info"), test_name="id_read")
    lines = lcov_lines(tmp_path / "run.info")
    main = str(ROOT / "Core/Src/main.cpp")
    assert lines[main][line_of(main, "ptintf_info(kBanner);")] == 1
    assert figures["debug_info"] and figures["note"] == ""
    assert figures["lines_found"] == sum(len(s) for s in lines.values())
    assert figures["lines_hit"] == sum(1 for s in lines.values() for c in s.values() if c)
    assert "TN:id_read\n" in open(tmp_path / "run.info", encoding="utf-8").read()


def test_cli_says_when_the_image_has_no_debug_information(tmp_path):
    report = tmp_path / "nodebug.txt"
    run = subprocess.run([TOOL, "--quiet", "--seconds", "0.01", "--coverage", str(report),
                          f"{ARM}/branches_nodebug.elf"], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "no debug information" in run.stderr
    assert "\nunused 0x" in report.read_text()


def test_cli_refuses_a_coverage_file_it_cannot_write(tmp_path):
    run = subprocess.run([TOOL, "--quiet", "--seconds", "0.01", "--coverage",
                          str(tmp_path / "missing" / "run.info"), f"{ARM}/branches.elf"],
                         capture_output=True, text=True)
    assert run.returncode == 2
    assert "cannot write the coverage" in run.stderr
