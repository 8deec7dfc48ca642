"""Open connections against a small descriptor limit: idle keep-alive connections make room for
new clients, oldest idle first, then connections that hold their slot without progress; with
neither a newcomer is refused at once.

Each server here runs with 256 descriptors (soft = hard, so raising the soft limit changes
nothing) and two workers, which leaves room for 151 connections."""
import resource
import select
import socket
import subprocess
import time

import h2.config
import h2.connection
import h2.events
import pytest
import websocket

from conftest import SERVER, H2Client
from instance import Instance, sanitizer_build, without_descriptors_env

FILE_LIMIT = 256
CAP = 256 - 64 - 3 * 3 - 32
# Answers are awaited this long. The fault these tests catch is a wait of the whole idle
# timeout (60 s) in the listen queue, or for ever; this only keeps a busy machine from
# failing them.
ANSWER_WAIT = 20

HEALTH = b"GET /health HTTP/1.1\r\nHost: test\r\n\r\n"
HEALTH_ANSWER_END = b"\r\n\r\nok"


def low_file_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (FILE_LIMIT, FILE_LIMIT))


@pytest.fixture
def small_server(tmp_path):
    instance = Instance(
        tmp_path, ["--port", "0", "--bind", "127.0.0.1", "--threads", "2"], preexec_fn=low_file_limit
    ).wait_ready()
    yield instance
    instance.stop()
    instance.assert_clean()


def read_health_answer(sock):
    data = b""
    while not data.endswith(HEALTH_ANSWER_END):
        chunk = sock.recv(4096)
        assert chunk, f"closed before the answer ended: {data!r}"
        data += chunk
    return data


def kept_alive(instance):
    """A connection that has had one answer and now waits, idle, for its next request."""
    sock = socket.create_connection((instance.host, instance.port), timeout=ANSWER_WAIT)
    sock.sendall(HEALTH)
    assert read_health_answer(sock).startswith(b"HTTP/1.1 200 OK\r\n")
    return sock


def closed_by_server(sock):
    """True when the server has ended the connection (end of stream or reset) within the wait."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def test_idle_keep_alive_connections_make_room_oldest_first(small_server):
    idle = [kept_alive(small_server) for _ in range(300)]
    try:
        newcomer = socket.create_connection((small_server.host, small_server.port), timeout=ANSWER_WAIT)
        newcomer.sendall(HEALTH)
        assert read_health_answer(newcomer).startswith(b"HTTP/1.1 200 OK\r\n")
        newcomer.close()

        ws = websocket.create_connection(f"ws://{small_server.host}:{small_server.port}/ws", timeout=ANSWER_WAIT)
        ws.send('{"jsonrpc":"2.0","id":1,"method":"subscribe"}')
        assert ws.recv()
        ws.close()

        # The oldest were closed to make room; the newest are still served on the same socket.
        assert closed_by_server(idle[0])
        assert closed_by_server(idle[299 - CAP])
        idle[-1].sendall(HEALTH)
        assert read_health_answer(idle[-1]).startswith(b"HTTP/1.1 200 OK\r\n")
    finally:
        for sock in idle:
            sock.close()


def wait_until_idle(client):
    """Returns once the server has taken the HTTP/2 connection for idle. The server marks it
    idle after the last answer has left, so the answer alone can reach the client first, and a
    connection opened on another worker just after could count as idle for longer; a PING that
    arrives with no stream open finds it idle, and its acknowledgement comes after that."""
    client.conn.ping(b"idle-now")
    client.sock.sendall(client.conn.data_to_send())
    while not any(isinstance(e, h2.events.PingAckReceived) for e in client._pump()):
        pass


@pytest.mark.concurrency
def test_idle_h2c_connections_get_goaway_and_close_to_make_room(small_server):
    h2_clients = []
    for _ in range(40):
        client = H2Client(small_server.host, small_server.port)
        client.sock.settimeout(ANSWER_WAIT)
        assert client.request("GET", "/health").status == 200
        wait_until_idle(client)
        h2_clients.append(client)
    # Enough HTTP/1.1 newcomers to pass the cap by more than the HTTP/2 connections: those
    # were idle the longest, so they go first.
    h1 = [kept_alive(small_server) for _ in range(CAP)]
    try:
        for client in h2_clients:
            events = []
            while True:
                try:
                    data = client.sock.recv(65536)
                except ConnectionResetError:
                    break
                if not data:
                    break
                events += client.conn.receive_data(data)
            goaways = [e for e in events if isinstance(e, h2.events.ConnectionTerminated)]
            assert len(goaways) == 1 and goaways[0].error_code == 0, events
        assert not closed_by_server_now(h1[-1])
    finally:
        for client in h2_clients:
            client.sock.close()
        for sock in h1:
            sock.close()


def closed_by_server_now(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    finally:
        sock.setblocking(True)


def test_newcomer_is_refused_at_once_when_nothing_is_idle(small_server):
    # Each holds half a request: in flight, not idle, so none of them can be closed for room.
    busy = []
    try:
        for _ in range(CAP):
            sock = socket.create_connection((small_server.host, small_server.port), timeout=ANSWER_WAIT)
            sock.sendall(b"GET /health HTTP/1.1\r\n")
            busy.append(sock)
        refused = socket.create_connection((small_server.host, small_server.port), timeout=ANSWER_WAIT)
        refused.sendall(HEALTH)
        assert closed_by_server(refused)
        refused.close()
        # The busy ones are still served once their requests are whole.
        busy[0].sendall(b"Host: test\r\n\r\n")
        assert read_health_answer(busy[0]).startswith(b"HTTP/1.1 200 OK\r\n")
    finally:
        for sock in busy:
            sock.close()


GENESIS = "qvenx1genesis" + "0" * 32
GET_BALANCE_BODY = (
    b'{"jsonrpc":"2.0","id":1,"method":"getBalance","params":["' + GENESIS.encode() + b'"]}'
)
GET_BALANCE = (
    b"POST / HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\nContent-Length: "
    + str(len(GET_BALANCE_BODY)).encode()
    + b"\r\n\r\n"
    + GET_BALANCE_BODY
)
GET_BALANCE_ANSWER = (
    b"HTTP/1.1 200 OK\r\n"
    b"content-type: application/json\r\n"
    b"access-control-allow-origin: *\r\n"
    b"vary: origin, access-control-request-method, access-control-request-headers\r\n"
    b"vary: accept-encoding\r\n"
    b"Content-Length: 84\r\n"
    b"\r\n"
    b'{"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":1000000000000000000}}'
)
# A stalled connection's slot goes to a newcomer once it made no progress for this long: 3 s
# without a first byte, 5 s without a byte of its request (limits.hpp).
STALLED_AFTER = {"silent": 3, "partial_body": 5, "h2_open_stream": 5}


def attack(kind, instance):
    """One connection that holds its slot without progress, of the given kind."""
    sock = socket.create_connection((instance.host, instance.port), timeout=ANSWER_WAIT)
    if kind == "partial_body":
        sock.sendall(b"POST / HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{")
    elif kind == "h2_open_stream":
        conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        headers = [(":method", "POST"), (":path", "/"), (":scheme", "http"), (":authority", "test")]
        conn.send_headers(1, headers + [("content-type", "application/json")], end_stream=False)
        sock.sendall(conn.data_to_send())
    return sock


@pytest.mark.parametrize("kind", list(STALLED_AFTER))
def test_stalled_connections_make_room_at_the_cap(small_server, kind):
    """With every slot held by connections that make no progress, a newcomer's request is
    answered: a stalled connection is closed for it instead of the newcomer."""
    attackers = [attack(kind, small_server) for _ in range(CAP)]
    try:
        time.sleep(STALLED_AFTER[kind] + 1)
        newcomer = socket.create_connection((small_server.host, small_server.port), timeout=ANSWER_WAIT)
        started = time.monotonic()
        newcomer.sendall(GET_BALANCE)
        answer = b""
        while len(answer) < len(GET_BALANCE_ANSWER):
            try:
                chunk = newcomer.recv(4096)
            except ConnectionResetError:
                chunk = b""
            assert chunk, f"refused, or closed before the answer ended: {answer!r}"
            answer += chunk
        elapsed = time.monotonic() - started
        assert answer == GET_BALANCE_ANSWER
        # Answered at once; the bound only keeps a loaded machine from failing this.
        assert elapsed < 5, elapsed
        newcomer.close()
        # The slot came from one of the stalled connections.
        assert any_closed_by_server(attackers, ANSWER_WAIT)
    finally:
        for sock in attackers:
            sock.close()


def test_requests_still_moving_keep_their_slots_at_the_cap(small_server):
    """Slow clients whose requests keep moving, a byte a second, are not stalled: past the
    stall time a newcomer is still refused, and each slow request is answered in the end."""
    head = GET_BALANCE[: GET_BALANCE.index(b"\r\n\r\n") + 4]
    body = GET_BALANCE_BODY
    slow = []
    try:
        for _ in range(CAP):
            sock = socket.create_connection((small_server.host, small_server.port), timeout=ANSWER_WAIT)
            sock.sendall(head)
            slow.append(sock)
        moving_for = STALLED_AFTER["partial_body"] + 2
        for i in range(moving_for):
            time.sleep(1)
            for sock in slow:
                sock.sendall(body[i : i + 1])
        refused = socket.create_connection((small_server.host, small_server.port), timeout=ANSWER_WAIT)
        refused.sendall(GET_BALANCE)
        assert closed_by_server(refused)
        refused.close()
        for sock in (slow[0], slow[-1]):
            sock.sendall(body[moving_for:])
            answer = b""
            while len(answer) < len(GET_BALANCE_ANSWER):
                chunk = sock.recv(4096)
                assert chunk, f"closed before the answer ended: {answer!r}"
                answer += chunk
            assert answer == GET_BALANCE_ANSWER
    finally:
        for sock in slow:
            sock.close()


def any_closed_by_server(socks, wait):
    """True when the server ends one of `socks` within `wait` seconds; what they receive
    before that (HTTP/2 settings, a GOAWAY) is dropped."""
    deadline = time.monotonic() + wait
    while (left := deadline - time.monotonic()) > 0:
        readable, _, _ = select.select(socks, [], [], left)
        for sock in readable:
            try:
                if not sock.recv(65536):
                    return True
            except ConnectionResetError:
                return True
    return False


def test_workers_without_descriptors_are_refused_at_start(tmp_path):
    """Each io_context opens its descriptors when built: too many workers for the limit stop
    the start with the usual runtime failure instead of ending the process at its first
    connection."""
    if sanitizer_build():
        # The failure is an exception thrown with no descriptor left, where the sanitizer's
        # own type check cannot run (it needs a pipe) and reports every object as broken.
        pytest.skip("the sanitizer runtime needs descriptors of its own here")

    def tiny_file_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    proc = subprocess.run(
        [str(SERVER), "--port", "0", "--threads", "64"],
        capture_output=True,
        timeout=30,
        env={"NO_COLOR": "1", **without_descriptors_env(tmp_path)},
        preexec_fn=tiny_file_limit,
    )
    assert proc.returncode == 101
    assert proc.stdout == b""
    assert proc.stderr == b"Failed building the Runtime: Too many open files (os error 24)\n"
