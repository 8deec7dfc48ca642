"""Shared fixtures: the real server binary on 127.0.0.1:8899 and clients for both protocols."""
import http.client
import json
import os
import pathlib
import socket
import subprocess
import time

import h2.config
import h2.connection
import h2.events
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SERVER = pathlib.Path(os.environ.get("QUIVEN_SERVER", ROOT / "build" / "quiven-rpc-server"))
HOST = "127.0.0.1"
PORT = 8899
PROTOS = ["h1", "h2c"]
# Arguments for the shared server on 8899, split on white space (e.g. "--threads 4", so a
# concurrency run has several workers on a one-processor machine); none by default.
SERVER_ARGS = os.environ.get("QUIVEN_SERVER_ARGS", "").split()
THREAD_SANITIZER_REPORT = "WARNING: ThreadSanitizer"
# The standard error file of every server this session started, shared or not.
SERVER_ERROR_FILES = []


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "concurrency: drives one server from several connections or threads at once; "
        "also run against the ThreadSanitizer build (make test), failing on any race it reports",
    )


def _error_file_sizes():
    sizes = {}
    for path in SERVER_ERROR_FILES:
        try:
            sizes[path] = path.stat().st_size
        except OSError:
            sizes[path] = 0
    return sizes


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    """A concurrency test fails when any server wrote a ThreadSanitizer report while it ran."""
    if item.get_closest_marker("concurrency") is None:
        yield
        return
    before = _error_file_sizes()
    yield
    for path in list(SERVER_ERROR_FILES):
        try:
            with open(path, "rb") as f:
                f.seek(before.get(path, 0))
                written = f.read().decode(errors="replace")
        except OSError:
            continue
        if THREAD_SANITIZER_REPORT in written:
            pytest.fail(f"the server reported a data race ({path}):\n{written}", pytrace=False)


def port_open():
    try:
        with socket.create_connection((HOST, PORT), timeout=0.2):
            return True
    except OSError:
        return False


class ServerProcess:
    """One running server. `restart()` gives a test a freshly started ledger."""

    def __init__(self, tmp_dir):
        self.tmp_dir = pathlib.Path(tmp_dir)
        self.proc = None
        self.runs = 0

    def start(self, env_extra=None):
        assert SERVER.exists(), f"server binary not built: {SERVER}"
        deadline = time.monotonic() + 10
        while port_open():
            assert time.monotonic() < deadline, "port 8899 is held by another process"
            time.sleep(0.05)
        self.runs += 1
        env = dict(os.environ)
        env["NO_COLOR"] = "1"
        env.update(env_extra or {})
        self.stdout_path = self.tmp_dir / f"stdout-{self.runs}.txt"
        self.stderr_path = self.tmp_dir / f"stderr-{self.runs}.txt"
        SERVER_ERROR_FILES.append(self.stderr_path)
        self.proc = subprocess.Popen(
            [str(SERVER), *SERVER_ARGS],
            stdout=open(self.stdout_path, "wb"),
            stderr=open(self.stderr_path, "wb"),
            env=env,
        )
        deadline = time.monotonic() + 20
        while not port_open():
            if self.proc.poll() is not None:
                raise RuntimeError("server exited at start: " + self.stderr_path.read_text(errors="replace"))
            assert time.monotonic() < deadline, "server did not start listening"
            time.sleep(0.02)
        self.started_at = time.monotonic()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None:
            # A sanitizer build reports memory and undefined-behaviour faults on stderr.
            report = self.stderr().decode(errors="replace")
            self.proc = None
            assert "Sanitizer" not in report and "runtime error:" not in report, report
        self.proc = None

    def restart(self, env_extra=None):
        self.stop()
        self.start(env_extra)

    def ensure_running(self):
        if self.proc is None or self.proc.poll() is not None:
            self.start()

    def stdout(self):
        return self.stdout_path.read_bytes()

    def stderr(self):
        return self.stderr_path.read_bytes()


@pytest.fixture(scope="session")
def server_process(tmp_path_factory):
    server = ServerProcess(tmp_path_factory.mktemp("server"))
    server.start()
    yield server
    server.stop()


@pytest.fixture
def server(server_process):
    server_process.ensure_running()
    return server_process


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (lower-case name, value)
        self.body = body

    def header(self, name):
        values = self.header_all(name)
        return values[0] if values else None

    def header_all(self, name):
        return [v for k, v in self.headers if k == name.lower()]

    def json(self):
        return json.loads(self.body)


class H1Client:
    proto = "h1"

    def __init__(self, host=HOST, port=PORT):
        self.conn = http.client.HTTPConnection(host, port, timeout=10)

    def request(self, method, path, body=b"", headers=None):
        headers = dict(headers or {})
        if isinstance(body, str):
            body = body.encode()
        self.conn.request(method, path, body=body if body or method in ("POST", "PUT") else None, headers=headers)
        r = self.conn.getresponse()
        data = r.read()
        return Response(r.status, [(k.lower(), v) for k, v in r.getheaders()], data)

    def close(self):
        self.conn.close()


class H2Client:
    """HTTP/2 with prior knowledge over a plain socket, using the h2 package."""

    proto = "h2c"

    def __init__(self, host=HOST, port=PORT):
        self.authority = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        self.sock = socket.create_connection((host, port), timeout=10)
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())

    def request(self, method, path, body=b"", headers=None):
        if isinstance(body, str):
            body = body.encode()
        stream_id = self.send_request(method, path, body, headers)
        return self.collect([stream_id])[stream_id]

    def send_request(self, method, path, body=b"", headers=None):
        if isinstance(body, str):
            body = body.encode()
        stream_id = self.conn.get_next_available_stream_id()
        hdrs = [(":method", method), (":path", path), (":scheme", "http"), (":authority", self.authority)]
        hdrs += [(k.lower(), v) for k, v in (headers or {}).items()]
        self.conn.send_headers(stream_id, hdrs, end_stream=not body)
        if body:
            self._send_body(stream_id, body)
        self.sock.sendall(self.conn.data_to_send())
        return stream_id

    def _send_body(self, stream_id, body):
        offset = 0
        while offset < len(body):
            window = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)
            if window <= 0:
                self.sock.sendall(self.conn.data_to_send())
                self._pump()
                continue
            chunk = body[offset : offset + window]
            offset += len(chunk)
            self.conn.send_data(stream_id, chunk, end_stream=offset >= len(body))
        self.sock.sendall(self.conn.data_to_send())

    def _pump(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("server closed the HTTP/2 connection")
        events = self.conn.receive_data(data)
        self.sock.sendall(self.conn.data_to_send())
        return events

    def collect(self, stream_ids):
        pending = set(stream_ids)
        statuses, headers, bodies = {}, {}, {s: b"" for s in stream_ids}
        while pending:
            for ev in self._pump():
                if isinstance(ev, h2.events.ResponseReceived):
                    hs = [(k, v) for k, v in ev.headers]
                    statuses[ev.stream_id] = int(dict(hs)[":status"])
                    headers[ev.stream_id] = [(k, v) for k, v in hs if not k.startswith(":")]
                elif isinstance(ev, h2.events.DataReceived):
                    bodies[ev.stream_id] = bodies.get(ev.stream_id, b"") + ev.data
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    pending.discard(ev.stream_id)
                elif isinstance(ev, h2.events.StreamReset):
                    raise ConnectionError(f"stream {ev.stream_id} reset: {ev.error_code}")
            self.sock.sendall(self.conn.data_to_send())
        return {s: Response(statuses[s], headers[s], bodies[s]) for s in stream_ids}

    def close(self):
        try:
            self.conn.close_connection()
            self.sock.sendall(self.conn.data_to_send())
        except OSError:
            pass
        self.sock.close()


def make_client(proto, host=HOST, port=PORT):
    return H1Client(host, port) if proto == "h1" else H2Client(host, port)


@pytest.fixture(params=PROTOS)
def client(request, server):
    c = make_client(request.param)
    yield c
    c.close()


def rpc_body(method, params=None, id=1):
    req = {"jsonrpc": "2.0", "id": id, "method": method}
    if params is not None:
        req["params"] = params
    return json.dumps(req, separators=(",", ":"))


def rpc(client, method, params=None, id=1):
    """Posts one JSON-RPC request and returns the raw response body (bytes); asserts HTTP 200 JSON."""
    r = client.request("POST", "/", rpc_body(method, params, id), {"Content-Type": "application/json"})
    assert r.status == 200, (r.status, r.body)
    assert r.header("content-type") == "application/json"
    return r.body


def rpc_result(client, method, params=None):
    """The parsed "result" of a successful call."""
    body = json.loads(rpc(client, method, params))
    assert "result" in body, body
    return body["result"]


def fresh_address(tag="addr"):
    return f"{tag}-{os.urandom(8).hex()}"


def call(client, method, params_text=None):
    """Posts a request whose params member is the exact JSON text given (left out when None); returns the body."""
    params = "" if params_text is None else ',"params":' + params_text
    body = '{"jsonrpc":"2.0","id":1,"method":"%s"%s}' % (method, params)
    r = client.request("POST", "/", body, {"Content-Type": "application/json"})
    assert r.status == 200, (r.status, r.body)
    assert r.header("content-type") == "application/json"
    return r.body


def result_bytes(text):
    """The success envelope of id 1 around a result written as JSON text."""
    return b'{"id":1,"jsonrpc":"2.0","result":' + text.encode() + b"}"


@pytest.fixture(params=PROTOS)
def fresh_client(request, server):
    """A client of a freshly started server (genesis ledger, uptime near 0)."""
    restarted_at = time.monotonic()
    server.restart()
    c = make_client(request.param)
    c.restarted_at = restarted_at
    yield c
    c.close()
