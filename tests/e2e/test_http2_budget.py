"""What HTTP/2 clients that never finish their requests, or never read their answers, can make
the server hold: bounded per connection and across connections, while others are served."""
import json
import os
import select
import socket
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
import hpack
import pytest

from conftest import HOST, PORT, H1Client, H2Client, call, rpc_body
from instance import MEMORY_BOUNDS_APPLY, ServerUsage

MIB = 1024 * 1024
GENESIS = "qvenx1genesis" + "0" * 32
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_connection(initial_window=None):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    if initial_window is not None:
        conn.local_settings = h2.settings.Settings(
            client=True, initial_values={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: initial_window})
    conn.initiate_connection()
    return conn


def post_headers():
    return [(":method", "POST"), (":path", "/"), (":scheme", "http"), (":authority", f"{HOST}:{PORT}"),
            ("content-type", "application/json")]


def test_unread_answers_stay_within_the_connection_budget(server):
    """A client that opens no window for answers sends 128 getMultipleAccounts of 20,000
    one-letter addresses (80 KB each, an answer of over 1 MB each): the server computes a few
    answers and holds the rest of the requests, and its memory grows by megabytes, not by 128
    answers. Once the client opens its window, every answer comes, byte for byte what a
    client reading at once is given."""
    address = "abcdefghijkmnopqrstuvwxyz"[os.urandom(1)[0] % 25]
    reader = H2Client()
    try:
        call(reader, "requestAirdrop", '["%s",5]' % address)
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "getMultipleAccounts",
                           "params": [[address] * 20000]}, separators=(",", ":")).encode()
        assert len(body) < 90_000
        expected = reader.request("POST", "/", body, {"Content-Type": "application/json"})
        assert expected.status == 200 and len(expected.body) > MIB, expected.body[:200]
    finally:
        reader.close()

    conn = h2_connection(initial_window=0)
    streams = {}
    for _ in range(128):
        stream_id = conn.get_next_available_stream_id()
        conn.send_headers(stream_id, post_headers())
        streams[stream_id] = 0
    answers = {stream_id: b"" for stream_id in streams}
    ended = set()
    status = {}
    # What the client has yet to write. It never blocks on a write: a server over its budget
    # reads no more of a connection until its answers are taken, so a client stuck writing
    # (while it reads nothing) would wait on the server as the server waits on it, which a
    # slow build reaches with less in flight.
    outgoing = bytearray()

    def pump(sock, until, wait):
        """Sends what the windows allow and takes what comes until `until`, or quiet for
        three `wait`s."""
        quiet = 0
        while time.monotonic() < until and quiet < 3 and len(ended) < len(streams):
            progressed = False
            # One request after another, as a client sends them, each within the windows.
            for stream_id, sent in streams.items():
                while sent < len(body) and (room := min(conn.local_flow_control_window(stream_id),
                                                        len(body) - sent, 16384)) > 0:
                    conn.send_data(stream_id, body[sent:sent + room], end_stream=sent + room == len(body))
                    sent += room
                    progressed = True
                streams[stream_id] = sent
                if sent < len(body):
                    break
            outgoing.extend(conn.data_to_send())
            readable, writable, _ = select.select([sock], [sock] if outgoing else [], [], wait)
            if writable:
                written = sock.send(outgoing)
                del outgoing[:written]
                progressed = progressed or written > 0
            if readable:
                data = sock.recv(1 << 20)
                if data == b"":
                    raise ConnectionError("the server closed the connection")
                progressed = True
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.ResponseReceived):
                        status[event.stream_id] = dict(event.headers)[":status"]
                    elif isinstance(event, h2.events.DataReceived):
                        answers[event.stream_id] += event.data
                    elif isinstance(event, h2.events.StreamEnded):
                        ended.add(event.stream_id)
                    elif isinstance(event, h2.events.StreamReset):
                        raise AssertionError(f"stream {event.stream_id} reset: {event.error_code}")
            quiet = 0 if progressed else quiet + 1

    with socket.create_connection((HOST, PORT), timeout=30) as sock:
        with ServerUsage(server.proc.pid) as growth:
            pump(sock, time.monotonic() + 15, 0.5)
            held_growth = growth.peak_mib()
        # Without the budget every request is sent and answered into memory: 168 MB.
        if MEMORY_BOUNDS_APPLY:
            assert held_growth < 48, f"server grew by {held_growth:.0f} MiB holding unread answers"
        assert sum(1 for sent in streams.values() if sent == len(body)) < 128
        assert not ended

        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 16 * MIB})
        conn.increment_flow_control_window(2**31 - 1 - 65535)
        # 128 answers of over 1 MB: minutes for a sanitizer build on a loaded machine.
        pump(sock, time.monotonic() + 600, 10)
    assert len(ended) == 128
    assert set(status.values()) == {"200"}
    for stream_id, answer in answers.items():
        assert answer == expected.body, f"stream {stream_id}: {len(answer)} bytes"


def hoarding_connection(bodies, body_bytes):
    """Opens `bodies` streams and sends each `body_bytes` of a body that never ends, in hand-
    built frames (within the windows the server grants at once)."""
    encoder = hpack.Encoder()
    out = [PREFACE, (0).to_bytes(3, "big") + bytes([0x4, 0]) + (0).to_bytes(4, "big")]
    chunk = b" " * 16384
    for index in range(bodies):
        stream_id = 2 * index + 1
        block = encoder.encode(post_headers())
        out.append(len(block).to_bytes(3, "big") + bytes([0x1, 0x4]) + stream_id.to_bytes(4, "big") + block)
        for offset in range(0, body_bytes, len(chunk)):
            payload = chunk[:min(len(chunk), body_bytes - offset)]
            out.append(len(payload).to_bytes(3, "big") + bytes([0x0, 0]) + stream_id.to_bytes(4, "big") + payload)
    sock = socket.create_connection((HOST, PORT), timeout=10)
    sock.sendall(b"".join(out))
    return sock


def test_unfinished_bodies_across_connections_stay_within_the_process_budget(server):
    """60 connections, each with 128 unfinished bodies of 64 KiB (its whole connection window):
    the server holds about its process budget, not 480 MiB, and a newcomer's requests over
    h2c and HTTP/1.1 are answered meanwhile. Once the hoarders leave, a large body is taken
    again."""
    getbalance = rpc_body("getBalance", [GENESIS])
    json_type = {"Content-Type": "application/json"}
    reference = H1Client()
    expected = reference.request("POST", "/", getbalance, json_type)
    reference.close()
    assert expected.status == 200

    hoarders = []
    try:
        with ServerUsage(server.proc.pid) as growth:
            for _ in range(60):
                hoarders.append(hoarding_connection(128, 64 * 1024))
            # Time for the server to read all that was sent.
            time.sleep(2)
            held_growth = growth.peak_mib()
        # Without the budget: 60 connection windows, 480 MiB.
        if MEMORY_BOUNDS_APPLY:
            assert held_growth < 128, f"server grew by {held_growth:.0f} MiB holding unfinished bodies"

        for client in (H2Client(), H1Client()):
            try:
                answer = client.request("POST", "/", getbalance, json_type)
                assert (answer.status, answer.body) == (200, expected.body), client
            finally:
                client.close()
        # A body past the reserve waits for better times: refused, safe to retry.
        large = H2Client()
        try:
            with pytest.raises(ConnectionError, match="reset: 7"):
                large.request("POST", "/", rpc_body("getBalance", [GENESIS], id="x" * 200_000), json_type)
        finally:
            large.close()
    finally:
        for sock in hoarders:
            sock.close()

    # What the hoarders held goes back with them.
    deadline = time.monotonic() + 10
    while True:
        client = H2Client()
        try:
            answer = client.request("POST", "/", rpc_body("getBalance", [GENESIS], id="x" * 200_000), json_type)
            break
        except ConnectionError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
        finally:
            client.close()
    assert answer.status == 200
    assert json.loads(answer.body)["id"] == "x" * 200_000
