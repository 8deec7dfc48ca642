"""--log-requests: one JSON line per request served, for every protocol, and none without it."""
import json
import os
import re
import signal
import socket
import time

import pytest
import websocket

from conftest import make_client, rpc_body
from instance import Instance

GENESIS = "qvenx1genesis" + "0" * 32
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
JSON = {"Content-Type": "application/json"}


def parse_lines(text):
    lines = []
    for raw in text.splitlines():
        if raw.startswith("{"):
            lines.append(json.loads(raw, object_pairs_hook=lambda pairs: pairs))
    return lines


def wait_for_lines(read, count, timeout=10):
    """The writer is a thread of its own: lines land shortly after their answers."""
    deadline = time.monotonic() + timeout
    while True:
        lines = parse_lines(read())
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.02)


def check_shape(pairs):
    """Keys in their fixed order, optional ones in their places; returns the line as a dict."""
    keys = [k for k, _ in pairs]
    order = ["time", "peer", "protocol", "http_method", "route", "status", "rpc_method", "rpc_id", "rpc_error",
             "duration_us", "dropped"]
    assert keys == [k for k in order if k in keys], keys
    assert keys[:6] == order[:6] and "duration_us" in keys, keys
    line = dict(pairs)
    assert TIME.match(line["time"]), line
    assert isinstance(line["duration_us"], int) and line["duration_us"] >= 0
    return line


@pytest.fixture
def logged(tmp_path):
    path = tmp_path / "requests.log"
    inst = Instance(tmp_path, ["--port", "0", "--bind", "127.0.0.1", "--log-requests", path]).wait_ready()
    inst.log_path = path
    # The health check that found the server ready is the first line.
    lines = wait_for_lines(lambda: path.read_text(), 1)
    assert [dict(l)["route"] for l in lines] == ["/health"]
    yield inst
    assert inst.stop() is not None


def read_new(inst, before, count):
    lines = wait_for_lines(lambda: inst.log_path.read_text(), before + count)
    return [check_shape(l) for l in lines[before:]]


@pytest.mark.parametrize("proto", ["h1", "h2c"])
def test_a_line_per_request_with_its_outcome(logged, proto):
    client = make_client(proto, logged.host, logged.port)
    long_id = "i" * 5000
    requests = [
        ("POST", "/", rpc_body("getBalance", [GENESIS], id=7), JSON),
        ("POST", "/", rpc_body("getBalance", [], id="x"), JSON),
        ("POST", "/", rpc_body("noSuchMethod", None, id=None), JSON),
        ("POST", "/", rpc_body("getSlot", None, id={"b": 1, "a": [2]}), JSON),
        ("POST", "/", rpc_body("getSlot", None, id=long_id), JSON),
        ("POST", "/", "{", JSON),
        ("POST", "/", rpc_body("getSlot"), {}),
        ("GET", "/", b"", {}),
        ("POST", "/nowhere?secret=1", b"", {}),
        ("GET", "/status", b"", {}),
    ]
    statuses = [client.request(m, p, b, h).status for m, p, b, h in requests]
    client.close()
    assert statuses == [200, 200, 200, 200, 200, 400, 415, 405, 404, 200]

    lines = read_new(logged, 1, len(requests))
    assert len(lines) == len(requests), lines
    protocol = "http/1.1" if proto == "h1" else "h2c"
    peers = {l["peer"] for l in lines}
    assert len(peers) == 1 and re.match(r"^127\.0\.0\.1:\d+$", peers.pop())
    got = [{k: v for k, v in l.items() if k not in ("time", "peer", "duration_us")} for l in lines]
    rpc = {"protocol": protocol, "http_method": "POST", "route": "/", "status": 200}
    assert got == [
        {**rpc, "rpc_method": "getBalance", "rpc_id": 7},
        {**rpc, "rpc_method": "getBalance", "rpc_id": "x", "rpc_error": -32602},
        {**rpc, "rpc_method": "noSuchMethod", "rpc_id": None, "rpc_error": -32601},
        {**rpc, "rpc_method": "getSlot", "rpc_id": [("a", [2]), ("b", 1)]},
        # A long id is cut: the log copies a bounded part of it.
        {**rpc, "rpc_method": "getSlot", "rpc_id": "i" * 64 + "\u2026"},
        {**rpc, "status": 400},
        {**rpc, "status": 415},
        {**rpc, "http_method": "GET", "status": 405},
        {**rpc, "route": "/nowhere", "status": 404},
        {**rpc, "http_method": "GET", "route": "/status"},
    ]


def test_websocket_upgrades(logged):
    ws = websocket.create_connection(f"ws://127.0.0.1:{logged.port}/ws", timeout=10)
    ws.send('{"jsonrpc":"2.0","id":1,"method":"subscribe"}')
    assert json.loads(ws.recv())["result"] == "subscribed"
    # Messages on the open socket are no requests of their own: the upgrade is the one line.
    lines = read_new(logged, 1, 1)
    ws.close()

    # The route refuses a request without a key; the handshake refuses one the route let by
    # (no Host field). The first is an HTTP/1.1 answer, the second the upgrade's own.
    raw = [
        b"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        b"Sec-WebSocket-Version: 13\r\n\r\n",
        b"GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
    ]
    for request in raw:
        with socket.create_connection(("127.0.0.1", logged.port), timeout=10) as s:
            s.sendall(request)
            assert s.recv(65536).startswith(b"HTTP/1.1 400 ")
    # HTTP/2 has no Connection field, so the route refuses /ws on h2c: an h2c line.
    h2 = make_client("h2c", logged.host, logged.port)
    assert h2.request("GET", "/ws", b"", {"upgrade": "websocket", "sec-websocket-version": "13",
                                         "sec-websocket-key": "a"}).status == 400
    h2.close()

    lines += read_new(logged, 2, 3)
    got = [(l["protocol"], l["http_method"], l["route"], l["status"]) for l in lines]
    assert got == [("ws", "GET", "/ws", 101), ("http/1.1", "GET", "/ws", 400), ("ws", "GET", "/ws", 400),
                   ("h2c", "GET", "/ws", 400)]
    assert not any("rpc_method" in l for l in lines)


def test_sighup_reopens_the_file_for_rotation(logged):
    client = make_client("h1", logged.host, logged.port)
    client.request("POST", "/", rpc_body("getSlot", None, id=1), JSON)
    assert len(read_new(logged, 1, 1)) == 1

    rotated = logged.log_path.with_name("requests.log.1")
    os.rename(logged.log_path, rotated)
    # Until the signal the lines follow the renamed file.
    client.request("POST", "/", rpc_body("getSlot", None, id=2), JSON)
    assert len(wait_for_lines(rotated.read_text, 3)) == 3
    logged.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 10
    while not logged.log_path.exists():
        assert time.monotonic() < deadline, "SIGHUP did not reopen the file"
        time.sleep(0.02)
    client.request("POST", "/", rpc_body("getSlot", None, id=3), JSON)
    client.close()

    new_lines = [check_shape(l) for l in wait_for_lines(logged.log_path.read_text, 1)]
    assert [l["rpc_id"] for l in new_lines] == [3]
    assert [dict(l).get("rpc_id") for l in parse_lines(rotated.read_text())] == [None, 1, 2]
    # The server lives on after the signal.
    assert logged.proc.poll() is None


def test_a_stop_signal_writes_every_answered_line_first(tmp_path):
    """The writer gathers lines for a moment before it writes them: a SIGTERM or SIGINT
    right after the last answer must not take those lines down with the process."""
    for sig in (signal.SIGTERM, signal.SIGINT):
        path = tmp_path / f"stop-{sig.name}.log"
        inst = Instance(tmp_path, ["--port", "0", "--bind", "127.0.0.1", "--log-requests", path]).wait_ready()
        count = 500
        with socket.create_connection((inst.host, inst.port), timeout=10) as s:
            body = rpc_body("getSlot", None, id=1).encode()
            one = b"POST / HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
                len(body), body)
            s.sendall(one * count)
            received = b""
            while received.count(b"HTTP/1.1 200 OK") < count:
                chunk = s.recv(65536)
                assert chunk, "connection closed before every answer came"
                received += chunk
        assert inst.stop(sig) == 0
        lines = [check_shape(l) for l in parse_lines(path.read_text())]
        assert [l["route"] for l in lines] == ["/health"] + ["/"] * count


def test_dash_writes_to_standard_output(tmp_path):
    inst = Instance(tmp_path, ["--port", "0", "--bind", "127.0.0.1", "--log-requests", "-"]).wait_ready()
    try:
        client = make_client("h1", inst.host, inst.port)
        client.request("POST", "/", rpc_body("getSlot", None, id=5), JSON)
        client.close()
        lines = [check_shape(l) for l in wait_for_lines(lambda: inst.stdout().decode(), 2)]
        assert [(l["route"], l.get("rpc_id")) for l in lines] == [("/health", None), ("/", 5)]
    finally:
        inst.stop()


def test_no_line_without_the_option(tmp_path):
    inst = Instance(tmp_path, ["--port", "0", "--bind", "127.0.0.1"]).wait_ready()
    try:
        for proto in ("h1", "h2c"):
            client = make_client(proto, inst.host, inst.port)
            client.request("POST", "/", rpc_body("getSlot"), JSON)
            client.request("GET", "/nowhere")
            client.close()
        ws = websocket.create_connection(f"ws://127.0.0.1:{inst.port}/ws", timeout=10)
        ws.close()
        # A SIGHUP still ends a server that has no request log, as it always did.
        inst.proc.send_signal(signal.SIGHUP)
        assert inst.proc.wait(timeout=10) == -signal.SIGHUP
    finally:
        inst.stop()
    assert b'{"time"' not in inst.stdout()
    assert inst.stderr() == b""
    assert list(tmp_path.glob("*.log")) == []


def test_a_file_that_cannot_be_opened_is_refused(tmp_path):
    inst = Instance(tmp_path, ["--port", "0", "--log-requests", tmp_path / "missing" / "requests.log"])
    assert inst.proc.wait(timeout=10) == 2
    assert inst.stderr() == (
        f"quiven-rpc-server: cannot open request log '{tmp_path / 'missing' / 'requests.log'}': "
        "No such file or directory\n"
    ).encode()
    assert inst.stdout() == b""
