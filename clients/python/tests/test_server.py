"""Starting and stopping servers: failures come with the server's own words."""
import socket

import pytest

from conftest import GENESIS
from quiven_testkit import ServerError, find_binary, start_server


def port_accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def test_a_server_that_refuses_its_arguments_reports_status_and_standard_error():
    with pytest.raises(ServerError) as failure:
        start_server(args=["--no-such-option"], dev=False)
    text = str(failure.value)
    assert "exited with status 2" in text
    assert "unknown option '--no-such-option'" in text


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"QUIVEN_SERVER": "/nonexistent/quiven-rpc-server"}, "/nonexistent/quiven-rpc-server does not exist"),
        ({"QUIVEN_SERVER": "", "PATH": "/nonexistent"}, "not on PATH; set QUIVEN_SERVER"),
    ],
)
def test_a_missing_binary_is_named(monkeypatch, env, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ServerError, match=expected):
        find_binary()


def test_servers_side_by_side_have_their_own_port_and_ledger_and_stop_for_good(fresh_address):
    first = start_server(dev=False)
    second = start_server(dev=False)
    try:
        assert first.port != second.port
        recipient = fresh_address()
        with first.client() as a, second.client() as b:
            a.sendTransaction(GENESIS, recipient, 777)
            assert (a.balance(recipient), b.balance(recipient)) == (777, 0)
    finally:
        second.stop()
        first.stop()
    assert not first.running and not port_accepts(first.port)
