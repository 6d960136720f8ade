"""The console both ways: an image that echoes what USART1 receives (through
its RXNE interrupt), driven through a pseudo-terminal with pyserial, a TCP
port with a socket, the scenario's `uart` event and the Python module."""
import re
import socket
import subprocess

import pytest

from conftest import ECHO, TOOL

END_OF_TEXT = b"\x04"  # the echo image's main returns 0 on it


def start(*args):
    run = subprocess.Popen([TOOL, "--quiet", "--forever", *args, ECHO], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
    said = run.stderr.readline().decode()
    return run, said


def finish(run):
    try:
        out, err = run.communicate(timeout=30)
    finally:
        run.kill()
    return run.returncode, out, err.decode()


def test_pty_carries_the_console_both_ways():
    serial = pytest.importorskip("serial")
    run, said = start("--serial", "pty")
    path = re.fullmatch(r"vboard: console \(USART1\) on (/dev/pts/\d+)\n", said)
    assert path, said
    with serial.Serial(path.group(1), 115200, timeout=10) as line:
        # Whatever of the banner went out before the port was opened is
        # gone (pyserial flushes at open, as a late terminal misses it).
        line.write(b"typed")
        assert line.read_until(b"typed").endswith(b"typed")
        line.write(b" and more")
        assert line.read(9) == b" and more"
        line.write(END_OF_TEXT)
        status, out, err = finish(run)
    assert status == 0, err
    assert out == b""  # the console went to the pseudo-terminal only


def test_tcp_port_waits_for_its_client_and_carries_the_console_both_ways():
    run, said = start("--serial", "tcp:0")
    port = re.fullmatch(r"vboard: console \(USART1\) on 127\.0\.0\.1:(\d+), "
                        r"waiting for a client\n", said)
    assert port, said
    with socket.create_connection(("127.0.0.1", int(port.group(1))), timeout=10) as client:
        received = b""
        while not received.endswith(b"ready\r\nabc"):
            if received == b"echo ready\r\n":
                client.sendall(b"abc")
            chunk = client.recv(64)
            assert chunk, received
            received += chunk
        assert received == b"echo ready\r\nabc"  # nothing lost before the client came
        client.sendall(END_OF_TEXT)
        status, out, err = finish(run)
    assert status == 0, err


def test_stdio_types_standard_input_into_the_firmware():
    # A pipe, not a terminal: read as it comes, to its end.
    run = subprocess.run([TOOL, "--quiet", "--forever", "--serial", "stdio", ECHO],
                         input=b"piped" + END_OF_TEXT, capture_output=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert run.stdout == b"echo ready\r\npiped"


def test_default_console_reads_nothing_from_standard_input():
    run = subprocess.run([TOOL, "--quiet", "--seconds", "0.5", ECHO],
                         input=b"ignored" + END_OF_TEXT, capture_output=True, timeout=30)
    assert run.returncode == 0 and run.stdout == b"echo ready\r\n"


@pytest.mark.parametrize("spec, says", [
    ("tcp:65536", "a port number"),
    ("tcp:", "a port number"),
    ("udp:4000", "stdout, stdio, pty or tcp:PORT"),
])
def test_bad_serial_spec_is_refused(spec, says):
    run = subprocess.run([TOOL, "--serial", spec, ECHO], capture_output=True, text=True,
                         timeout=30)
    assert run.returncode == 2 and says in run.stderr


def test_tcp_port_in_use_is_refused():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        run = subprocess.run([TOOL, "--serial", f"tcp:{port}", ECHO], capture_output=True,
                             text=True, timeout=30)
    assert run.returncode == 2 and f"port {port} is in use" in run.stderr


def test_scenario_types_into_the_console_at_its_time():
    run = subprocess.run([TOOL, ECHO, "--seconds", "5", "--event", r'at 0.5 s: uart "ping\x04"'],
                         capture_output=True, timeout=30)
    err = run.stderr.decode()
    assert run.returncode == 0, err
    assert run.stdout == b"echo ready\r\nping"
    # main returned once the fifth character was in: 0.5 s and a little.
    seconds = float(err.split("simulated time")[1].split()[0])
    assert 0.5 < seconds < 0.7 and "main returned 0" in err


@pytest.mark.parametrize("line, says", [
    ('uart "x"', "not a power-on setting"),
    ('at 1 s: uart x', "double quotes"),
    ('at 1 s: uart "\\q"', "unknown escape"),
    ('at 1 s: uart "\\x4"', "two hex digits"),
])
def test_bad_uart_event_is_refused(tmp_path, line, says):
    scenario = tmp_path / "typing.scenario"
    scenario.write_text(line + "\n")
    run = subprocess.run([TOOL, "--scenario", str(scenario), ECHO], capture_output=True,
                         text=True, timeout=30)
    assert run.returncode == 2 and says in run.stderr, run.stderr


def test_send_from_python_arrives_at_the_line_rate_in_simulated_time():
    vboard = pytest.importorskip("vboard")
    board = vboard.Board(ECHO)
    board.run_until(console="^echo ready", timeout=1)
    sent_at = board.time
    board.send("hi\n")
    echoed = board.run_until(console="^hi$", timeout=1)
    # The characters come in back to back, 10 bits of 139 clocks each; the
    # '\n' is in at 9.5 bits of the third, and its echo leaves 10 bits after
    # that, behind the firmware's few hundred cycles of work.
    bit = 139 / 16e6
    assert 39.5 * bit < echoed.time - sent_at < 39.5 * bit + 20e-6
    counted = board.symbol("rx_count").value
    assert counted == 3 and board.symbol("rx_overruns").value == 0
    # A sender at 9600 baud: the receiver at 115200 samples inside the long
    # start bit, reads 0x00 and finds no stop bit.
    board.send(b"U", baud=9600)
    board.run(0.01)
    assert board.symbol("rx_count").value == counted + 1
    assert board.symbol("rx_last").value == 0
