"""What is particular to cleartext HTTP/2: the same answers as HTTP/1.1, multiplexing, framing errors."""
import gzip
import json
import shutil
import socket
import struct
import subprocess
import time

import h2.config
import h2.connection

import pytest

from conftest import HOST, PORT, H1Client, H2Client, rpc_body
from instance import THREAD_SANITIZER

JSON = {"Content-Type": "application/json"}
MAX_BODY = 2 * 1024 * 1024
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# Fields that belong to one HTTP/1.1 hop or to the framing, not to the answer.
FRAMING_FIELDS = {"connection", "keep-alive", "transfer-encoding", "content-length", "date"}

# (name, method, path, body, headers, expected status)
SAME_AS_HTTP1 = [
    ("success", "POST", "/", rpc_body("getSlot", id=5), JSON, 200),
    ("error envelope", "POST", "/", rpc_body("getFoo", id="a"), JSON, 200),
    ("wrong content type", "POST", "/", rpc_body("getSlot"), {"Content-Type": "text/plain"}, 415),
    ("malformed json", "POST", "/", '{"jsonrpc":', JSON, 400),
    ("missing id", "POST", "/", '{"jsonrpc":"2.0","method":"getSlot"}', JSON, 422),
    ("preflight", "OPTIONS", "/", "", {"Origin": "http://a.example", "Access-Control-Request-Method": "POST"}, 200),
    ("unknown path", "POST", "/nowhere", "", {}, 404),
    ("wrong method", "GET", "/", "", {}, 405),
    ("head of a get route", "HEAD", "/health", "", {}, 200),
]


def answer_fields(response):
    return sorted((k, v) for k, v in response.headers if k not in FRAMING_FIELDS)


def both(method, path, body, headers):
    h1, h2 = H1Client(), H2Client()
    try:
        return h1.request(method, path, body, headers), h2.request(method, path, body, headers)
    finally:
        h1.close()
        h2.close()


@pytest.mark.parametrize("name,method,path,body,headers,status", SAME_AS_HTTP1, ids=[c[0] for c in SAME_AS_HTTP1])
def test_answers_like_http1(server, name, method, path, body, headers, status):
    r1, r2 = both(method, path, body, headers)
    assert r1.status == status, r1.body
    assert r2.status == status, r2.body
    assert r2.body == r1.body
    assert answer_fields(r2) == answer_fields(r1)
    if method == "HEAD":
        assert r2.body == b""
        assert r2.header("content-length") == r1.header("content-length")
    else:
        assert r2.header("content-length") == str(len(r2.body))


def test_wrong_method_lists_allowed_methods(server):
    _, r = both("POST", "/health", "", {})
    assert (r.status, r.body, r.header("allow")) == (405, b"", "GET,HEAD")


def test_gzip_answer_decompresses_to_the_http1_body(server):
    headers = dict(JSON, **{"Accept-Encoding": "gzip"})
    r1, r2 = both("POST", "/", rpc_body("getFoo", id=4), headers)
    assert r2.status == 200
    assert r2.header("content-encoding") == "gzip"
    # The body is compressed as a whole; no length is announced for it.
    assert r2.header("content-length") is None
    assert gzip.decompress(r2.body) == gzip.decompress(r1.body)
    assert gzip.decompress(r2.body) == b'{"error":{"code":-32601,"message":"Method not found: getFoo"},"id":4,"jsonrpc":"2.0"}'
    assert answer_fields(r2) == answer_fields(r1)


@pytest.mark.parametrize(
    "size,status",
    [(MAX_BODY, 200), (MAX_BODY + 1, 413)],
    ids=["at the limit", "one byte over"],
)
def test_body_limit_counts_data_across_frames(server, size, status):
    body = rpc_body("getFoo", id=9).encode()
    body += b" " * (size - len(body))
    c = H2Client()
    try:
        r = c.request("POST", "/", body, JSON)
    finally:
        c.close()
    assert r.status == status
    if status == 413:
        assert r.body == b"Failed to buffer the request body: length limit exceeded"
    else:
        assert r.body == b'{"error":{"code":-32601,"message":"Method not found: getFoo"},"id":9,"jsonrpc":"2.0"}'


@pytest.mark.concurrency
def test_hundred_streams_open_before_any_answer_is_read(server):
    c = H2Client()
    try:
        ids = {}
        for i in range(100):
            ids[c.send_request("POST", "/", rpc_body(f"noSuchMethod{i}", id=i), JSON)] = i
        assert len(ids) == 100
        answers = c.collect(list(ids))
    finally:
        c.close()
    for stream_id, i in ids.items():
        r = answers[stream_id]
        assert r.status == 200
        expected = {"error": {"code": -32601, "message": f"Method not found: noSuchMethod{i}"}, "id": i, "jsonrpc": "2.0"}
        assert r.body == json.dumps(expected, separators=(",", ":")).encode()


def read_frames(sock):
    """Every frame the server sends until it closes the connection: (type, flags, stream, payload)."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    frames = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        ftype, flags = data[3], data[4]
        stream = int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
        frames.append((ftype, flags, stream, data[9 : 9 + length]))
        data = data[9 + length :]
    return frames


def test_garbage_after_preface_gets_goaway_then_close(server):
    with socket.create_connection((HOST, PORT), timeout=10) as sock:
        sock.sendall(PREFACE + b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        frames = read_frames(sock)
    goaways = [f for f in frames if f[0] == 0x7]
    assert len(goaways) == 1, frames
    last_stream, error_code = struct.unpack(">II", goaways[0][3][:8])
    assert error_code == 0x1  # PROTOCOL_ERROR
    assert last_stream == 0


@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
def test_curl_prior_knowledge_gets_the_http1_body(server):
    body = rpc_body("getEpochInfo", id=3)
    h1 = H1Client()
    try:
        expected = h1.request("POST", "/", body, JSON).body
    finally:
        h1.close()
    out = subprocess.run(
        ["curl", "-s", "--http2-prior-knowledge", "-H", "Content-Type: application/json", "--data-binary", body,
         "-w", "\n%{http_version}", f"http://{HOST}:{PORT}/"],
        capture_output=True, timeout=20, check=True,
    ).stdout
    answer, version = out.rsplit(b"\n", 1)
    assert version == b"2"
    assert answer == expected


BODY_BUDGET = 8 * 1024 * 1024


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS line")


def test_unfinished_bodies_stop_at_the_connection_budget(server):
    """128 streams that send body bytes as fast as the windows allow and never end: the
    server grants no more window than its per-connection budget, and its memory grows by
    about that much, not by 128 bodies."""
    before = rss_bytes(server.proc.pid)
    sock = socket.create_connection((HOST, PORT), timeout=10)
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    streams = {}
    for _ in range(128):
        stream_id = conn.get_next_available_stream_id()
        conn.send_headers(stream_id, [(":method", "POST"), (":path", "/"), (":scheme", "http"),
                                      (":authority", f"{HOST}:{PORT}"), ("content-type", "application/json")])
        streams[stream_id] = 0
    sock.sendall(conn.data_to_send())
    sock.settimeout(0.3)
    chunk = b" " * 16384
    sent = 0
    give_up = time.monotonic() + 30
    quiet_rounds = 0
    try:
        while time.monotonic() < give_up and quiet_rounds < 5:
            progressed = False
            for stream_id, done in streams.items():
                # Every body stays one byte short of the limit and never ends.
                room = min(conn.local_flow_control_window(stream_id), MAX_BODY - 1 - done, len(chunk))
                if room > 0:
                    conn.send_data(stream_id, chunk[:room])
                    streams[stream_id] += room
                    sent += room
                    progressed = True
            # A ping now and then, as a client keeping its connection alive would.
            conn.ping(b"keepbusy")
            sock.sendall(conn.data_to_send())
            try:
                data = sock.recv(1 << 20)
                if not data:
                    break
                conn.receive_data(data)
                sock.sendall(conn.data_to_send())
            except socket.timeout:
                pass
            quiet_rounds = 0 if progressed else quiet_rounds + 1
        grown = rss_bytes(server.proc.pid) - before
    finally:
        sock.close()
    assert sent <= BODY_BUDGET, f"sent {sent} bytes of unfinished bodies"
    # The budget, plus room for allocator slack and the address sanitizer's bookkeeping
    # (ThreadSanitizer's shadow memory is several times what it shadows).
    if not THREAD_SANITIZER:
        assert grown < 6 * BODY_BUDGET, f"server grew by {grown} bytes"


def raw_frame(ftype, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([ftype, flags]) + stream.to_bytes(4, "big") + payload


def raw_headers(stream, end_stream, encoder, method="POST"):
    block = encoder.encode([(":method", method), (":path", "/"), (":scheme", "http"), (":authority", "x"),
                            ("content-type", "application/json")])
    return raw_frame(0x1, 0x4 | (0x1 if end_stream else 0), stream, block)


def raw_data(stream, payload, end_stream=False):
    return raw_frame(0x0, 0x1 if end_stream else 0, stream, payload)


def raw_rst(stream):
    return raw_frame(0x3, 0, stream, (8).to_bytes(4, "big"))  # CANCEL


def frames_until(sock, wanted, timeout):
    """Frames read until one of type `wanted` arrives, the server closes, or `timeout` passes."""
    data = b""
    frames = []
    sock.settimeout(timeout)
    try:
        while not any(f[0] == wanted for f in frames):
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
            while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], "big"):
                length = int.from_bytes(data[:3], "big")
                frames.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF, data[9:9 + length]))
                data = data[9 + length:]
    except socket.timeout:
        pass
    return frames


def goaway_code(frames):
    goaways = [f for f in frames if f[0] == 0x7]
    return struct.unpack(">II", goaways[0][3][:8])[1] if goaways else None


PROTOCOL_ERROR, STREAM_CLOSED = 0x1, 0x5
BODY = rpc_body("getSlot", id=1).encode()


# (name, first frames, what happens before the second, second frames, expected GOAWAY code or None)
# Each takes HPACK's encoder so that header blocks stay valid across the two writes.
CLOSED_STREAM_CASES = [
    ("headers below the highest", lambda e: raw_headers(5, True, e, "GET"), "nothing",
     lambda e: raw_headers(3, True, e, "GET"), PROTOCOL_ERROR),
    ("headers below the highest after its answer", lambda e: raw_headers(5, False, e) + raw_data(5, BODY, True),
     "answer", lambda e: raw_headers(3, True, e, "GET"), PROTOCOL_ERROR),
    ("second headers before the answer", lambda e: raw_headers(1, False, e) + raw_data(1, BODY, True), "nothing",
     lambda e: raw_headers(1, True, e), STREAM_CLOSED),
    ("second headers after the answer", lambda e: raw_headers(1, False, e) + raw_data(1, BODY, True), "answer",
     lambda e: raw_headers(1, True, e), STREAM_CLOSED),
    ("data after the end before the answer", lambda e: raw_headers(1, False, e) + raw_data(1, BODY, True),
     "nothing", lambda e: raw_data(1, b" "), STREAM_CLOSED),
    ("data after the end after the answer", lambda e: raw_headers(1, False, e) + raw_data(1, BODY, True),
     "answer", lambda e: raw_data(1, b" "), STREAM_CLOSED),
    ("data right after the client's reset", lambda e: raw_headers(1, False, e) + raw_rst(1), "nothing",
     lambda e: raw_data(1, b" "), None),
    ("data past the grace after the client's reset", lambda e: raw_headers(1, False, e) + raw_rst(1), "pause",
     lambda e: raw_data(1, b" "), STREAM_CLOSED),
    ("headers past the grace after the client's reset", lambda e: raw_headers(1, False, e) + raw_rst(1), "pause",
     lambda e: raw_headers(1, True, e), STREAM_CLOSED),
]


@pytest.mark.parametrize("name,first,between,second,code", CLOSED_STREAM_CASES,
                         ids=[c[0] for c in CLOSED_STREAM_CASES])
def test_frames_on_closed_streams_follow_the_stream_states(server, name, first, between, second, code):
    import hpack

    encoder = hpack.Encoder()
    with socket.create_connection((HOST, PORT), timeout=10) as sock:
        opening = PREFACE + raw_frame(0x4, 0, 0) + first(encoder)
        if between == "nothing":
            sock.sendall(opening + second(encoder))
        else:
            sock.sendall(opening)
            if between == "answer":
                assert any(f[0] == 0x1 for f in frames_until(sock, 0x1, 5))
            else:
                time.sleep(1.5)  # past the grace for frames sent after a reset
            sock.sendall(second(encoder))
        frames = frames_until(sock, 0x7, 5 if code is not None else 1)
    assert goaway_code(frames) == code, frames


def test_wrong_preface_remainder_gets_goaway_not_http1(server):
    with socket.create_connection((HOST, PORT), timeout=10) as sock:
        sock.sendall(b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n")
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    assert not data.startswith(b"HTTP/"), data[:80]
    # An empty SETTINGS (the server's preface), then the GOAWAY.
    assert data == raw_frame(0x4, 0, 0) + raw_frame(0x7, 0, 0, struct.pack(">II", 0, PROTOCOL_ERROR))
