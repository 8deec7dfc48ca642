"""Command-line options: --port, --bind, --threads, --help, --version and every refusal."""
import json
import os
import re
import signal
import socket

import pytest

from conftest import PROTOS, rpc
from instance import Instance, run_to_end
from test_startup import STARTUP_MESSAGES, messages, split_output

GENESIS = "qvenx1genesis" + "0" * 32


def startup_messages(address):
    return [m.replace("0.0.0.0:8899", address) for m in STARTUP_MESSAGES]


def test_help_prints_usage_on_stdout_and_exits_0():
    proc = run_to_end(["--help"])
    assert proc.returncode == 0
    assert proc.stderr == b""
    usage = proc.stdout.decode()
    assert usage.startswith("Usage: quiven-rpc-server [OPTIONS]\n")
    for option in ["--port N", "--bind ADDRESS", "--threads N", "--state FILE", "--state-interval SECONDS", "--help", "--version"]:
        assert option in usage, option


def test_version_prints_one_line_and_exits_0():
    proc = run_to_end(["--version"])
    assert proc.returncode == 0
    assert proc.stderr == b""
    assert re.fullmatch(rb"quiven-rpc-server \d+\.\d+\.\d+\n", proc.stdout), proc.stdout


REFUSALS = [
    (["--bogus"], "unknown option '--bogus'"),
    (["--port"], "option '--port' needs a value"),
    (["--port", "65536"], "invalid port '65536' for '--port': expected a number from 0 to 65535"),
    (["--port", "http"], "invalid port 'http' for '--port': expected a number from 0 to 65535"),
    (["--port=-5"], "invalid port '-5' for '--port': expected a number from 0 to 65535"),
    (["--port", "1", "--port", "2"], "option '--port' given more than once"),
    (["--bind", "localhost"], "invalid address 'localhost' for '--bind': expected an IPv4 or IPv6 address"),
    (["--bind", "::1::2"], "invalid address '::1::2' for '--bind': expected an IPv4 or IPv6 address"),
    (["--threads", "0"], "invalid thread count '0' for '--threads': expected a number from 1 to 1024"),
    (["--threads", "many"], "invalid thread count 'many' for '--threads': expected a number from 1 to 1024"),
    (["--state-interval", "5"], "option '--state-interval' needs '--state FILE'"),
    (["--state", "x.qvs", "--state-interval", "0"], "invalid interval '0' for '--state-interval': expected seconds from 1 to 31536000"),
    (["serve"], "unexpected argument 'serve'"),
]


@pytest.mark.parametrize("args,problem", REFUSALS, ids=[" ".join(a) for a, _ in REFUSALS])
def test_bad_argument_is_refused_before_the_banner(args, problem):
    proc = run_to_end(args)
    assert proc.returncode == 2
    assert proc.stdout == b""
    assert proc.stderr == f"quiven-rpc-server: {problem} (see --help)\n".encode()


@pytest.mark.parametrize("proto", PROTOS)
def test_two_instances_on_port_0_run_side_by_side_with_their_own_ledgers(tmp_path, proto):
    first = Instance(tmp_path, ["--port", "0"], name="first")
    second = Instance(tmp_path, ["--port", "0"], name="second")
    try:
        first.wait_ready()
        second.wait_ready()
        assert first.port != second.port
        assert 8899 not in (first.port, second.port)
        for inst in (first, second):
            assert messages(split_output(inst.stdout())) == startup_messages(f"0.0.0.0:{inst.port}")

        address = "side-by-side-" + os.urandom(4).hex()
        a, b = first.client(proto), second.client(proto)
        try:
            rpc(a, "requestAirdrop", [address, 777])
            assert json.loads(rpc(a, "getBalance", [address]))["result"]["value"] == 777
            assert json.loads(rpc(b, "getBalance", [address]))["result"]["value"] == 0
        finally:
            a.close()
            b.close()
    finally:
        first.kill()
        second.kill()
    first.assert_clean()
    second.assert_clean()


@pytest.mark.parametrize(
    "bind,shown,reachable,unreachable",
    [
        ("::1", "[::1]", "::1", "127.0.0.1"),
        ("127.0.0.1", "127.0.0.1", "127.0.0.1", "::1"),
        ("::", "[::]", "::1", None),
    ],
)
def test_bind_listens_on_the_given_address_only(tmp_path, bind, shown, reachable, unreachable):
    inst = Instance(tmp_path, ["--bind", bind, "--port", "0"])
    try:
        inst.wait_ready()
        assert messages(split_output(inst.stdout())) == startup_messages(f"{shown}:{inst.port}")
        c = inst.client("h2c")
        try:
            body = json.loads(rpc(c, "getBalance", [GENESIS]))
            assert body["result"]["value"] == 10**18
        finally:
            c.close()
        with socket.create_connection((reachable, inst.port), timeout=5):
            pass
        if unreachable:
            with pytest.raises(OSError):
                socket.create_connection((unreachable, inst.port), timeout=5).close()
    finally:
        inst.kill()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_explicit_port_is_used_and_a_taken_port_fails_as_without_options(tmp_path):
    port = free_port()
    first = Instance(tmp_path, ["--port", port], name="first")
    try:
        first.wait_ready()
        assert first.port == port
        taken = run_to_end(["--port", port])
        assert taken.returncode == 1
        assert taken.stderr == b"Error: Address already in use (os error 98)\n"
        assert messages(split_output(taken.stdout)) == startup_messages(f"0.0.0.0:{port}")
    finally:
        first.kill()


def worker_threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def test_threads_sets_the_number_of_workers(tmp_path):
    counts = {}
    for n in (1, 3):
        inst = Instance(tmp_path, ["--port", "0", "--threads", n], name=f"threads-{n}")
        try:
            inst.wait_ready()
            counts[n] = worker_threads(inst.proc.pid)
            c = inst.client("h1")
            try:
                assert json.loads(rpc(c, "getBalance", [GENESIS]))["result"]["value"] == 10**18
            finally:
                c.close()
        finally:
            inst.kill()
    assert counts[3] - counts[1] == 2


def test_without_state_a_signal_still_ends_the_process_unhandled(tmp_path):
    inst = Instance(tmp_path, ["--port", "0"])
    inst.wait_ready()
    assert inst.stop(signal.SIGTERM) == -signal.SIGTERM
    assert b"saved" not in inst.stdout()
