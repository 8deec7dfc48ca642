"""The HTTP surface: routing answers, CORS, gzip, and HTTP/1.1 framing, limits and keep-alive."""
import gzip
import json
import socket
import time

import pytest

from conftest import HOST, PORT, PROTOS, make_client, rpc_body

CORS_VARY = "origin, access-control-request-method, access-control-request-headers"
JSON = {"Content-Type": "application/json"}
UNKNOWN_METHOD = rpc_body("getFoo")
UNKNOWN_METHOD_ANSWER = b'{"error":{"code":-32601,"message":"Method not found: getFoo"},"id":1,"jsonrpc":"2.0"}'
TOO_LARGE = b"Failed to buffer the request body: length limit exceeded"
LIMIT = 2 * 1024 * 1024


class RawConnection:
    """HTTP/1.1 over a plain socket, for tests where the exact bytes matter."""

    def __init__(self, timeout=10):
        self.sock = socket.create_connection((HOST, PORT), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.received = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data
        self.received += data

    def _take_until(self, marker):
        while marker not in self.buf:
            self._fill()
        head, _, self.buf = self.buf.partition(marker)
        return head

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_response(self, head_request=False):
        head = self._take_until(b"\r\n\r\n").decode("latin-1")
        status_line, *fields = head.split("\r\n")
        version, status = status_line.split(" ")[:2]
        assert version == "HTTP/1.1", status_line
        headers = [(k.strip().lower(), v.strip()) for k, v in (f.split(":", 1) for f in fields)]
        values = dict(headers)
        body = b""
        if head_request or int(status) in (204, 304) or int(status) < 200:
            pass
        elif values.get("transfer-encoding") == "chunked":
            while True:
                size = int(self._take_until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    self._take_until(b"\r\n")
                    break
                body += self._take(size)
                assert self._take(2) == b"\r\n"
        else:
            body = self._take(int(values["content-length"]))
        return int(status), headers, body

    def is_closed(self, wait=5):
        """True once the server has closed its side (no further bytes arrive)."""
        self.sock.settimeout(wait)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
                self.buf += data
                self.received += data
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def header(headers, name):
    values = [v for k, v in headers if k == name]
    return values[0] if values else None


def header_all(headers, name):
    return [v for k, v in headers if k == name]


@pytest.fixture
def raw(server):
    conn = RawConnection()
    yield conn
    conn.close()


def post(path="/", body=UNKNOWN_METHOD, extra=""):
    body = body if isinstance(body, bytes) else body.encode()
    return (
        f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n{extra}"
        f"Content-Length: {len(body)}\r\n\r\n"
    ).encode() + body


def assert_cors(response):
    assert response.header("access-control-allow-origin") == "*"
    assert CORS_VARY in response.header_all("vary")


# Routing, over both protocols.


@pytest.mark.parametrize(
    "method,path,status,allow",
    [
        ("POST", "/nowhere", 404, None),
        ("GET", "/nowhere", 404, None),
        ("GET", "/health/", 404, None),
        ("POST", "/rpc", 404, None),
        ("GET", "/", 405, "POST"),
        ("PUT", "/", 405, "POST"),
        ("POST", "/health", 405, "GET,HEAD"),
        ("POST", "/status", 405, "GET,HEAD"),
        ("POST", "/metrics", 405, "GET,HEAD"),
        ("POST", "/ws", 405, "GET,HEAD"),
        ("DELETE", "/health", 405, "GET,HEAD"),
    ],
)
def test_unknown_paths_and_wrong_methods(client, method, path, status, allow):
    r = client.request(method, path, b"" if method != "POST" else b"{}", JSON if method == "POST" else None)
    assert r.status == status
    assert r.body == b""
    assert r.header("allow") == allow
    assert_cors(r)


def test_rpc_answer_carries_cors_headers(client):
    r = client.request("POST", "/", UNKNOWN_METHOD, JSON)
    assert r.status == 200
    assert r.body == UNKNOWN_METHOD_ANSWER
    assert r.header("content-type") == "application/json"
    assert_cors(r)
    assert r.header("access-control-allow-methods") is None


def test_query_string_is_not_part_of_the_path(client):
    assert client.request("POST", "/?x=1", UNKNOWN_METHOD, JSON).body == UNKNOWN_METHOD_ANSWER
    assert client.request("GET", "/health?verbose", None).status == 200


@pytest.mark.parametrize("path", ["/", "/health", "/nowhere"])
def test_options_is_a_preflight_on_every_path(client, path):
    r = client.request(
        "OPTIONS",
        path,
        None,
        {"Origin": "https://wallet.example", "Access-Control-Request-Method": "POST",
         "Access-Control-Request-Headers": "content-type"},
    )
    assert r.status == 200
    assert r.body == b""
    assert r.header("access-control-allow-origin") == "*"
    assert r.header("access-control-allow-methods") == "GET,POST,OPTIONS"
    assert r.header("access-control-allow-headers") == "*"
    assert r.header_all("vary") == [CORS_VARY]
    assert r.header("access-control-allow-credentials") is None


def test_head_runs_the_get_route_without_a_body(client):
    get = client.request("GET", "/health")
    head = client.request("HEAD", "/health")
    assert head.status == get.status == 200
    assert head.body == b""
    assert head.header("content-type") == get.header("content-type")
    assert_cors(head)


# Compression, over both protocols.


@pytest.mark.parametrize("accept", ["gzip", "gzip, deflate, br", "br;q=1.0, gzip;q=0.5", "*"])
def test_gzip_for_clients_that_accept_it(client, accept):
    r = client.request("POST", "/", UNKNOWN_METHOD, {**JSON, "Accept-Encoding": accept})
    assert r.status == 200
    assert r.header("content-encoding") == "gzip"
    assert r.header("content-length") is None
    assert gzip.decompress(r.body) == UNKNOWN_METHOD_ANSWER
    assert r.header_all("vary") == [CORS_VARY, "accept-encoding"]
    assert_cors(r)


@pytest.mark.parametrize("accept", [None, "gzip;q=0", "identity", "br", "*;q=0", "gzip;q=0, *"])
def test_plain_body_otherwise(client, accept):
    headers = dict(JSON)
    if accept is not None:
        headers["Accept-Encoding"] = accept
    r = client.request("POST", "/", UNKNOWN_METHOD, headers)
    assert r.status == 200
    assert r.header("content-encoding") is None
    assert r.body == UNKNOWN_METHOD_ANSWER


def test_short_bodies_are_not_compressed(client):
    r = client.request("GET", "/nowhere", None, {"Accept-Encoding": "gzip"})
    assert r.status == 404
    assert r.header("content-encoding") is None
    assert r.body == b""


# Body limit, over both protocols.


def test_body_one_byte_over_the_limit_is_refused(client):
    r = client.request("POST", "/", b" " * (LIMIT + 1), JSON)
    assert r.status == 413
    assert r.body == TOO_LARGE
    assert_cors(r)


def test_body_at_the_limit_is_read(client):
    body = UNKNOWN_METHOD.encode()
    body += b" " * (LIMIT - len(body))
    r = client.request("POST", "/", body, JSON)
    assert r.status == 200
    assert r.body == UNKNOWN_METHOD_ANSWER


# HTTP/1.1 framing and limits, on raw sockets.


def test_gzip_uses_chunked_framing_on_http1(raw):
    raw.send(post(extra="Accept-Encoding: gzip\r\n"))
    status, headers, body = raw.read_response()
    assert status == 200
    assert header(headers, "transfer-encoding") == "chunked"
    assert header(headers, "content-length") is None
    assert gzip.decompress(body) == UNKNOWN_METHOD_ANSWER


def test_plain_answer_has_content_length(raw):
    raw.send(post())
    status, headers, body = raw.read_response()
    assert status == 200
    assert header(headers, "content-length") == str(len(UNKNOWN_METHOD_ANSWER))
    assert header(headers, "transfer-encoding") is None
    assert body == UNKNOWN_METHOD_ANSWER


def test_keep_alive_serves_many_requests_on_one_connection(raw):
    for _ in range(3):
        raw.send(post())
        status, _, body = raw.read_response()
        assert (status, body) == (200, UNKNOWN_METHOD_ANSWER)
    # Pipelined: three requests in one write, three answers in order.
    raw.send(post() + b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n" + post("/nowhere"))
    assert raw.read_response()[2] == UNKNOWN_METHOD_ANSWER
    assert raw.read_response()[0] == 200
    assert raw.read_response()[0] == 404
    assert not raw.is_closed(wait=0.3)


PIPELINE_HEAD = [
    post(),
    post("/nowhere"),
    b"OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n",
    post(extra="Accept-Encoding: gzip\r\n"),
]


def answer_alone(request, closes):
    """The exact bytes the server sends for `request` on a connection of its own."""
    conn = RawConnection()
    try:
        conn.send(request)
        if closes:
            assert conn.is_closed()
        else:
            conn.read_response()
            assert not conn.is_closed(wait=0.3)
        return conn.received
    finally:
        conn.close()


@pytest.mark.parametrize(
    "last, trailing",
    [
        (b"GET /health HTTP/1.1\r\nBad Header\r\n\r\n", post()),
        (
            b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            + f"Content-Length: {LIMIT + 1}\r\n\r\n".encode(),
            post(),
        ),
        (post(extra="Connection: close\r\n"), b""),
    ],
    ids=["malformed", "declared-too-large", "connection-close"],
)
def test_pipelined_requests_in_one_segment_are_answered_in_order_until_one_closes(server, last, trailing):
    expected = b"".join(answer_alone(r, closes=False) for r in PIPELINE_HEAD) + answer_alone(last, closes=True)
    conn = RawConnection()
    try:
        conn.send(b"".join(PIPELINE_HEAD) + last + trailing)
        assert conn.is_closed()
        assert conn.received == expected
    finally:
        conn.close()


def test_head_keeps_the_connection_in_step(raw):
    raw.send(b"HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n")
    status, headers, body = raw.read_response(head_request=True)
    assert status == 200 and body == b""
    length = header(headers, "content-length")
    raw.send(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    status, headers, body = raw.read_response()
    assert status == 200
    # HEAD announced the length the GET body really has, and sent none of it.
    assert length == str(len(body))


def test_head_with_gzip_sends_headers_only(raw):
    raw.send(b"GET /status HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n")
    get_status, get_headers, _ = raw.read_response()
    # Whatever the headers announce, no body bytes may sit between the two answers.
    raw.send(b"HEAD /status HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n" + post())
    status, headers, _ = raw.read_response(head_request=True)
    assert status == get_status
    assert header(headers, "content-encoding") == header(get_headers, "content-encoding")
    assert raw.read_response()[2] == UNKNOWN_METHOD_ANSWER


def test_connection_close_is_honoured(raw):
    raw.send(post(extra="Connection: close\r\n"))
    status, headers, body = raw.read_response()
    assert status == 200 and body == UNKNOWN_METHOD_ANSWER
    assert header(headers, "connection") == "close"
    assert raw.is_closed()


def test_bytes_read_while_sniffing_are_kept(raw):
    # The first bytes arrive alone, and start like the HTTP/2 preface.
    message = post()
    for piece in (message[:1], message[1:3], message[3:]):
        raw.send(piece)
        time.sleep(0.05)
    status, _, body = raw.read_response()
    assert (status, body) == (200, UNKNOWN_METHOD_ANSWER)
    raw.send(b"P")
    time.sleep(0.05)
    raw.send(b"RI / HTTP/1.1\r\nHost: x\r\n\r\n")
    status, headers, _ = raw.read_response()
    assert status == 405 and header(headers, "allow") == "POST"


@pytest.mark.parametrize(
    "request_bytes",
    [
        b"GARBAGE\r\n\r\n",
        b"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n",
        b"GET /health HTTP/9.9\r\n\r\n",
        b"GET /health HTTP/1.1\r\nBad Header\r\n\r\n",
        b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    ],
    ids=["request-line", "extra-token", "version", "header-line", "chunk-size"],
)
def test_malformed_requests_get_400_and_close(raw, request_bytes):
    raw.send(request_bytes)
    status, headers, body = raw.read_response()
    assert status == 400
    assert body == b""
    assert raw.is_closed()


def test_oversized_header_block_gets_431_and_close(raw):
    raw.send(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (20 * 1024) + b"\r\n\r\n")
    status, _, body = raw.read_response()
    assert status == 431
    assert body == b""
    assert raw.is_closed()


def test_header_block_under_the_limit_is_served(raw):
    raw.send(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (12 * 1024) + b"\r\n\r\n")
    assert raw.read_response()[0] == 200


def test_declared_length_over_the_limit_is_refused_before_the_body(raw):
    raw.send(
        b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        + f"Content-Length: {LIMIT + 1}\r\nAccept-Encoding: gzip\r\n\r\n".encode()
    )
    status, headers, body = raw.read_response()
    assert status == 413
    # An ordinary answer of the application: the layers apply to it too.
    assert header(headers, "content-encoding") == "gzip"
    assert gzip.decompress(body) == TOO_LARGE
    assert header(headers, "access-control-allow-origin") == "*"
    assert header(headers, "connection") == "close"
    assert raw.is_closed()


def test_expect_continue_is_answered_before_the_body(raw):
    body = UNKNOWN_METHOD.encode()
    raw.send(
        b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
        + f"Content-Length: {len(body)}\r\n\r\n".encode()
    )
    assert raw._take_until(b"\r\n\r\n") == b"HTTP/1.1 100 Continue"
    raw.send(body)
    assert raw.read_response()[2] == UNKNOWN_METHOD_ANSWER


def chunked(body, piece=65536):
    out = b""
    for i in range(0, len(body), piece):
        part = body[i : i + piece]
        out += f"{len(part):x}\r\n".encode() + part + b"\r\n"
    return out + b"0\r\n\r\n"


CHUNKED_HEAD = (
    b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
)


def test_chunked_body_is_read(raw):
    raw.send(CHUNKED_HEAD + chunked(UNKNOWN_METHOD.encode(), piece=7))
    status, _, body = raw.read_response()
    assert (status, body) == (200, UNKNOWN_METHOD_ANSWER)
    raw.send(post())
    assert raw.read_response()[2] == UNKNOWN_METHOD_ANSWER


def test_chunked_body_over_the_limit_is_refused(raw):
    raw.send(CHUNKED_HEAD + chunked(b" " * (LIMIT + 65536)))
    status, headers, body = raw.read_response()
    assert status == 413
    assert body == TOO_LARGE
    assert header(headers, "connection") == "close"
    assert raw.is_closed()


def test_http10_without_keep_alive_is_closed_after_the_answer(raw):
    raw.send(b"GET /health HTTP/1.0\r\n\r\n")
    head = raw._take_until(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200")
    assert raw.is_closed()
