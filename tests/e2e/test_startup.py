"""Start-up: the banner, the seven start-up lines, colours, and a second instance on a busy port."""
import re
import subprocess
import time

import pytest

from conftest import SERVER, port_open
from instance import sanitizer_build, without_descriptors_env

BANNER = (
    "\n"
    "╔══════════════════════════════════════════════════════════════════════════════╗\n"
    "║                                                                              ║\n"
    "║    ██████╗  ██╗   ██╗██╗██╗   ██╗██████╗███╗   ██╗   ██████╗ ██████╗  █████╗ ║\n"
    "║   ██╔═══██╗ ██║   ██║██║██║   ██║██╔═══╝████╗  ██║   ██╔══██╗██╔══██╗██╔═══╝ ║\n"
    "║   ██║   ██║ ██║   ██║██║██║   ██║█████╗ ██╔██╗ ██║   ██████╔╝██████╔╝██║     ║\n"
    "║   ██║   ██║ ██║   ██║██║╚██╗ ██╔╝██╔══╝ ██║╚██╗██║   ██╔══██╗██╔═══╝ ██║     ║\n"
    "║   ╚██████╔█╗╚██████╔╝██║ ╚████╔╝ ██████╗██║ ╚████║   ██║  ██║██║     ╚█████╗ ║\n"
    "║    ╚═════╝╚╝ ╚═════╝ ╚═╝  ╚═══╝  ╚═════╝╚═╝  ╚═══╝   ╚═╝  ╚═╝╚═╝      ╚════╝ ║\n"
    "║                                                                              ║\n"
    "║                    Ultra-Fast Blockchain RPC Server v2.0                     ║\n"
    "║                                                                              ║\n"
    "║   ⚡ 207,000 TPS    💎 Near-Zero Fees    🔒 Ed25519 Security                 ║\n"
    "║                                                                              ║\n"
    "╚══════════════════════════════════════════════════════════════════════════════╝\n"
    "\n"
).encode()

STARTUP_MESSAGES = [
    "Starting Quiven background services...",
    "✅ Block producer ready",
    "✅ Transaction processor ready (16 threads)",
    "✅ Mempool initialized (capacity: 500000)",
    "🚀 Quiven RPC Server starting on 0.0.0.0:8899",
    "📊 Target TPS: 207000 | Base Fee: 4750 lamports",
    "💰 5% cheaper than Solana! (Solana: 5,000 | Quiven: 4,750)",
]

PLAIN_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +INFO (.*)$")
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def split_output(out):
    assert out.startswith(BANNER), out[: len(BANNER) + 200]
    return out[len(BANNER) :].decode("utf-8").splitlines()


def messages(lines, strip_colour=False):
    found = []
    for line in lines:
        if strip_colour:
            line = ANSI.sub("", line)
        m = PLAIN_LINE.match(line)
        assert m, repr(line)
        found.append(m.group(1))
    return found


def test_banner_then_seven_startup_lines(server):
    server.restart()
    out = server.stdout()
    assert b"\x1b" not in out
    lines = split_output(out)
    assert messages(lines) == STARTUP_MESSAGES
    assert server.stderr() == b""


def test_banner_shape():
    rows = BANNER.decode().split("\n")
    assert rows[0] == "" and rows[-1] == "" and rows[-2] == ""
    assert rows[1] == "╔" + "═" * 78 + "╗"
    assert rows[14] == "╚" + "═" * 78 + "╝"
    assert rows[12] == "║   ⚡ 207,000 TPS    💎 Near-Zero Fees    🔒 Ed25519 Security" + " " * 17 + "║"


def run_alone(env, tmp_path):
    """Starts the binary with exactly `env`, waits until it listens, stops it, returns its stdout."""
    out_path = tmp_path / "stdout.txt"
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([str(SERVER)], stdout=out, stderr=subprocess.DEVNULL, env=env)
    try:
        deadline = time.monotonic() + 20
        while not port_open():
            assert proc.poll() is None, "server exited at start"
            assert time.monotonic() < deadline, "server did not start listening"
            time.sleep(0.02)
    finally:
        proc.terminate()
        proc.wait(timeout=10)
    return out_path.read_bytes()


@pytest.mark.parametrize("env", [{}, {"NO_COLOR": ""}], ids=["unset", "empty"])
def test_log_lines_are_coloured_unless_no_color_is_non_empty(server, tmp_path, env):
    server.stop()
    try:
        out = run_alone(env, tmp_path)
    finally:
        server.start()
    lines = split_output(out)
    assert len(lines) == 7
    assert all("\x1b[" in line for line in lines)
    assert messages(lines, strip_colour=True) == STARTUP_MESSAGES


def test_second_instance_reports_the_busy_port(server):
    proc = subprocess.run([str(SERVER)], capture_output=True, timeout=20, env={"NO_COLOR": "1"})
    assert proc.returncode == 1
    assert proc.stderr == b"Error: Address already in use (os error 98)\n"
    assert messages(split_output(proc.stdout)) == STARTUP_MESSAGES


def test_accept_errors_are_logged_and_serving_resumes(server, tmp_path):
    """Out of file handles: one ERROR line per failed accept, a pause, then normal service.

    The cap on connections keeps clear of the limit by itself; here sixteen workers' own
    descriptors (epoll, eventfd, timerfd each) take most of the 64, so accept runs out of
    descriptors before the cap is reached, as it does when something else holds them."""
    import resource
    import socket

    if sanitizer_build():
        # Out of descriptors, the sanitizer runtime cannot open its own files (its
        # suppressions are read only at the first report), and it ends the process.
        pytest.skip("the sanitizer runtime needs descriptors of its own here")

    def low_fd_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    server.stop()
    out_path = tmp_path / "stdout.txt"
    conns = []
    try:
        with open(out_path, "wb") as out:
            proc = subprocess.Popen(
                [str(SERVER), "--threads", "16"],
                stdout=out,
                stderr=subprocess.DEVNULL,
                env={"NO_COLOR": "1", **without_descriptors_env(tmp_path)},
                preexec_fn=low_fd_limit,
            )
        deadline = time.monotonic() + 20
        while not port_open():
            assert proc.poll() is None, "server exited at start"
            assert time.monotonic() < deadline
            time.sleep(0.02)
        for _ in range(80):
            conns.append(socket.create_connection(("127.0.0.1", 8899), timeout=5))
        deadline = time.monotonic() + 10
        while b"accept error" not in out_path.read_bytes():
            assert time.monotonic() < deadline, "no accept error was logged"
            time.sleep(0.05)
        for c in conns:
            c.close()
        conns = []
        # After the pause the loop accepts again. The connections closed above are still
        # queued and are taken first; while they are being dropped they may fill the cap on
        # connections, and a newcomer then is refused at once: it tries again.
        deadline = time.monotonic() + 20
        while True:
            try:
                with socket.create_connection(("127.0.0.1", 8899), timeout=10) as c:
                    c.settimeout(10)
                    c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                    answer = c.recv(100)
            except ConnectionResetError:
                answer = b""
            if answer or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert answer.startswith(b"HTTP/1.1 200")
        assert proc.poll() is None
        error_lines = [l for l in split_output(out_path.read_bytes())[7:] if "accept error" in l]
        assert error_lines
        for line in error_lines:
            assert re.match(r"^\S+Z +ERROR accept error: Too many open files \(os error 24\)$", line), line
    finally:
        for c in conns:
            c.close()
        proc.terminate()
        proc.wait(timeout=10)
        server.start()
