"""WebSocket notifications on /ws: what a client receives, what it never receives, the refusals."""
import http.client
import json
import socket
import time

import pytest
import websocket

from conftest import HOST, PORT, fresh_address, make_client, rpc

GENESIS = "qvenx1genesis" + "0" * 32
WS_URL = f"ws://{HOST}:{PORT}/ws"


def notification(signature):
    return (
        '{"jsonrpc":"2.0","method":"transactionNotification","params":{"signature":"%s","slot":0,"status":"Confirmed"}}'
        % signature
    )


def transfer(client, amount=1000, to=None):
    body = json.loads(rpc(client, "sendTransaction", [GENESIS, to or fresh_address("ws"), amount]))
    assert "result" in body, body
    return body["result"]


def connect(**options):
    return websocket.create_connection(WS_URL, timeout=10, **options)


def ack(id_text):
    return '{"id":%s,"jsonrpc":"2.0","result":"subscribed"}' % id_text


def assert_next_text(ws, expected):
    opcode, data = ws.recv_data()
    assert opcode == websocket.ABNF.OPCODE_TEXT
    assert data.decode() == expected


@pytest.fixture
def ws(server):
    conn = connect()
    yield conn
    conn.close()


def assert_silent(ws):
    """Nothing is pending before a marker request's acknowledgement: the server answers in order."""
    ws.send('{"jsonrpc":"2.0","id":"marker","method":"subscribe"}')
    assert_next_text(ws, ack('"marker"'))


@pytest.mark.concurrency
def test_silent_client_gets_every_transfer_in_order(ws, client):
    signatures = [transfer(client, amount) for amount in (1, 2, 3, 1000, 0)]
    for signature in signatures:
        assert_next_text(ws, notification(signature))
    assert_silent(ws)


@pytest.mark.parametrize(
    "request_text, id_text",
    [
        ('{"jsonrpc":"2.0","id":7,"method":"subscribe"}', "7"),
        ('{"jsonrpc":"2.0","id":"sub-1","method":"subscribe","params":["anything"]}', '"sub-1"'),
        ('{"method":"subscribe","id":{"z":[1,{"b":0,"a":1}],"a":null},"jsonrpc":"2.0"}', '{"a":null,"z":[1,{"a":1,"b":0}]}'),
        ('{"jsonrpc":"2.0","id":null,"method":"subscribe"}', "null"),
        ('["2.0",18446744073709551615,"subscribe"]', "18446744073709551615"),
        (
            '["2.0", [{"b":[], "a":{"d":1,"c":[],"d":2}}, [[]], {}], "subscribe"]',
            '[{"a":{"c":[],"d":2},"b":[]},[[]],{}]',
        ),
        # Near the message limit: many tiny arrays and objects, as the id is read straight to text.
        ('{"jsonrpc":"2.0","method":"subscribe","id":[%s]}' % ",".join(['[[],{"b":0,"a":[]}]'] * 3000),
         "[%s]" % ",".join(['[[],{"a":[],"b":0}]'] * 3000)),
    ],
)
def test_subscribe_is_acknowledged_with_the_id(ws, request_text, id_text):
    ws.send(request_text)
    assert_next_text(ws, ack(id_text))


@pytest.mark.parametrize(
    "send",
    [
        pytest.param(lambda ws: ws.send('{"jsonrpc":"2.0","id":1,"method":"Subscribe"}'), id="capital-S"),
        pytest.param(lambda ws: ws.send('{"jsonrpc":"2.0","method":"subscribe"}'), id="no-id"),
        pytest.param(lambda ws: ws.send('{"jsonrpc":"2.0","id":1,"method":"getBalance","params":["x"]}'), id="other-method"),
        pytest.param(lambda ws: ws.send("hello"), id="hello"),
        pytest.param(lambda ws: ws.send('{"jsonrpc":"2.0","id":1,"method":"subscribe"'), id="invalid-json"),
        pytest.param(
            lambda ws: ws.send_binary(b'{"jsonrpc":"2.0","id":1,"method":"subscribe"}'), id="binary-subscribe"
        ),
    ],
)
def test_other_client_messages_get_no_answer(ws, send):
    send(ws)
    assert_silent(ws)


def test_ping_is_answered_with_pong_and_nothing_else(ws):
    ws.ping(b"are you there")
    opcode, frame = ws.recv_data_frame(control_frame=True)
    assert opcode == websocket.ABNF.OPCODE_PONG
    assert frame.data == b"are you there"
    assert_silent(ws)


@pytest.mark.concurrency
def test_two_clients_each_get_their_own_copy(server, client):
    first, second = connect(), connect()
    try:
        signatures = [transfer(client) for _ in range(3)]
        for conn in (first, second):
            for signature in signatures:
                assert_next_text(conn, notification(signature))
    finally:
        first.close()
        second.close()


@pytest.mark.concurrency
def test_transfer_before_connecting_is_never_delivered(server, client):
    transfer(client)
    conn = connect()
    try:
        later = transfer(client)
        assert_next_text(conn, notification(later))
        assert_silent(conn)
    finally:
        conn.close()


def method_result(client, method, params):
    body = json.loads(rpc(client, method, params))
    if body.get("error", {}).get("code") == -32601 or "not built" in json.dumps(body):
        pytest.skip(f"{method} is not served by this build")
    assert "result" in body, body
    return body["result"]


@pytest.mark.parametrize(
    "method, params",
    [
        ("requestAirdrop", [fresh_address("drop"), 5000]),
        ("createToken", [{"name": "Alpha", "symbol": "ALP", "decimals": 6, "supply": 1000000, "authority": GENESIS}]),
        ("swap", ["QUIVEN", "DURAZA", 1000, GENESIS]),
        ("swap", []),
    ],
)
def test_only_transfers_notify(ws, client, method, params):
    method_result(client, method, params)
    # The next message is the transfer's: the method before it published nothing.
    signature = transfer(client)
    assert_next_text(ws, notification(signature))


def raw_get(path, headers, method="GET"):
    conn = http.client.HTTPConnection(HOST, PORT, timeout=10)
    try:
        conn.request(method, path, headers=headers)
        r = conn.getresponse()
        return r.status, r.getheader("content-type"), r.read()
    finally:
        conn.close()


UPGRADE = {"Connection": "Upgrade", "Upgrade": "websocket"}
KEY = {"Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}


@pytest.mark.parametrize(
    "headers, body",
    [
        ({}, "Connection header did not include 'upgrade'"),
        ({"Connection": "keep-alive", "Upgrade": "websocket", "Sec-WebSocket-Version": "13", **KEY},
         "Connection header did not include 'upgrade'"),
        ({"Connection": "Upgrade", "Sec-WebSocket-Version": "13", **KEY}, "`Upgrade` header did not include 'websocket'"),
        ({"Connection": "Upgrade", "Upgrade": "h2c", "Sec-WebSocket-Version": "13", **KEY},
         "`Upgrade` header did not include 'websocket'"),
        ({**UPGRADE, **KEY}, "`Sec-WebSocket-Version` header did not include '13'"),
        ({**UPGRADE, "Sec-WebSocket-Version": "8", **KEY}, "`Sec-WebSocket-Version` header did not include '13'"),
        ({**UPGRADE, "Sec-WebSocket-Version": "13"}, "`Sec-WebSocket-Key` header missing"),
    ],
)
def test_refusals_over_http1(server, headers, body):
    status, content_type, data = raw_get("/ws", headers)
    assert (status, content_type, data) == (400, "text/plain; charset=utf-8", body.encode())


def test_head_with_handshake_headers_is_refused(server):
    status, content_type, data = raw_get("/ws", {**UPGRADE, "Sec-WebSocket-Version": "13", **KEY}, method="HEAD")
    assert (status, content_type, data) == (405, "text/plain; charset=utf-8", b"")


def test_get_without_upgrade_headers_is_refused_on_both_protocols(client):
    r = client.request("GET", "/ws")
    assert r.status == 400
    assert r.header("content-type") == "text/plain; charset=utf-8"
    assert r.body == b"Connection header did not include 'upgrade'"


def test_post_is_refused_by_the_router(client):
    r = client.request("POST", "/ws", "{}", {"Content-Type": "application/json"})
    assert r.status == 405


def test_handshake_negotiates_no_subprotocol_and_no_extension(server):
    conn = connect(
        header=["Sec-WebSocket-Protocol: chat", "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"]
    )
    try:
        assert conn.getstatus() == 101
        headers = {k.lower(): v for k, v in conn.getheaders().items()}
        assert "sec-websocket-protocol" not in headers
        assert "sec-websocket-extensions" not in headers
        assert_silent(conn)
    finally:
        conn.close()


def test_oversized_client_message_closes_with_1009(ws):
    try:
        ws.send("x" * (64 * 1024 + 1))
    except (BrokenPipeError, ConnectionResetError):
        # The server refuses the message on its header and closes without reading the
        # rest, which may reset the connection under a client still sending it; the
        # close frame went out before and can still be read.
        pass
    frame = ws.recv_frame()  # the raw frame: no close reply into a connection that may be gone
    assert frame.opcode == websocket.ABNF.OPCODE_CLOSE
    assert int.from_bytes(frame.data[:2], "big") == 1009


def timed_transfers(conn, count, chunk=3000):
    """The best rate (transfers per second) among chunks of `chunk` transfers over one
    keep-alive connection, and all signatures in order. The best chunk shrugs off the
    moments when other work on the machine takes the processor."""
    best, signatures = 0.0, []
    while len(signatures) < count:
        n = min(chunk, count - len(signatures))
        start = time.perf_counter()
        signatures += [transfer(conn) for _ in range(n)]
        best = max(best, n / (time.perf_counter() - start))
    return best, signatures


@pytest.mark.concurrency
def test_stalled_reader_does_not_slow_transfers_and_resumes_with_the_newest(server):
    server.restart()  # a fresh ledger, so nothing earlier is queued anywhere
    transfers = 15000
    channel_capacity = 10000
    conn = make_client("h1")
    try:
        timed_transfers(conn, 500)  # warm-up
        baseline, _ = timed_transfers(conn, transfers)

        stalled = connect(sockopt=((socket.SOL_SOCKET, socket.SO_RCVBUF, 4096),))
        try:
            with_stalled, signatures = timed_transfers(conn, transfers)
            # A send that waited for this reader would stop the transfers outright; the
            # bound only has to absorb the noise of a shared machine.
            assert with_stalled > baseline / 3, (baseline, with_stalled)

            received = []
            while not received or received[-1] != signatures[-1]:
                data = json.loads(stalled.recv())
                received.append(data["params"]["signature"])
            assert len(received) < transfers, "the reader never fell behind; the test proves nothing"
            # What it still gets is in order, and the newest `channel_capacity` arrive without a gap.
            index = {s: i for i, s in enumerate(signatures)}
            positions = [index[s] for s in received]
            assert positions == sorted(positions)
            assert received[-channel_capacity:] == signatures[-channel_capacity:]

            after = transfer(conn)
            assert_next_text(stalled, notification(after))
        finally:
            stalled.close()
    finally:
        conn.close()
