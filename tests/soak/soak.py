#!/usr/bin/python3
"""A long mixed load against one server, ending with a conservation check.

Starts the given binary on a free port of 127.0.0.1 and, for --seconds, runs at once:

* ledger workers, each owning a few sender accounts funded by airdrops: transfers to any
  address the soak made, more airdrops, createToken, mintTokens, transferToken and swap
  calls, half of them over HTTP/1.1 keep-alive and half over h2c (httpx, prior knowledge);
* readers: getBalance, getMultipleAccounts, getSignatureStatuses, /status, /metrics over
  HTTP/1.1 and many streams at once on one h2c connection;
* WebSocket subscribers that read every notification;
* hostile clients: slow headers, stalled HTTP/1.1 and WebSocket readers, request bodies
  cut by a reset, oversized WebSocket, HTTP/2 and HTTP/1.1 messages, HTTP/2 rapid resets.

Hostile clients never send a complete request that changes the ledger, so every lamport
is accounted for by the workers' own tallies. At the end:

    genesis + airdrops == sum of all balances + fees + token-creation charges + swap debits

over every address the soak made (read back with getMultipleAccounts); the transaction
counter (getNetworkStats) equals the transfers stored plus the airdrops; every signature a
transfer returned is found by getSignatureStatuses; /status counts exactly the accounts
that exist; each mint's supply is its initial supply plus what was minted; every
WebSocket notification names a transfer the soak made.

The number of stored transfer records itself is not reported by any method: it is checked
through the signatures instead (each one is found, and the counter leaves no room for more).

Prints peak RSS and CPU seconds of the server; exits non-zero on a crash, a sanitizer
report in the server's output, a lost lamport, an unexpected answer or a failed check.
"""
import argparse
import base64
import http.client
import json
import os
import pathlib
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import httpx
import websocket

GENESIS = "qvenx1genesis00000000000000000000000000000000"
GENESIS_LAMPORTS = 10**18
FEE = 4750
TOKEN_CREATION_FEE = 1940000
STARTING_ON = re.compile(rb"Quiven RPC Server starting on ([0-9.]+):(\d+)\r?\n")
SANITIZER_MARKS = ("Sanitizer", "runtime error:", "WARNING: ThreadSanitizer")
CLIENT_TIMEOUT = 60


class Failure(Exception):
    pass


class Tally:
    """Everything the workers did to the ledger, added up under one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.addresses = set()
        self.address_list = []  # the same, in order, for random picks
        self.airdropped = 0
        self.airdrops = 0
        self.transfers = 0
        self.refused_transfers = 0
        self.token_creations = 0
        self.swap_debits = 0
        self.swaps = 0
        self.signatures = []
        self.mints = {}  # mint address -> expected supply
        self.requests = 0
        self.errors = []  # unexpected answers: each one fails the run
        self.hostile = {}  # what the hostile clients saw, by kind

    def add_address(self, address):
        with self.lock:
            self._add(address)

    def _add(self, address):
        # Callers hold the lock.
        if address not in self.addresses:
            self.addresses.add(address)
            self.address_list.append(address)

    def error(self, text):
        with self.lock:
            if len(self.errors) < 50:
                self.errors.append(text)
            else:
                self.errors[-1] = f"... and more; last: {text}"

    def count(self, kind, outcome):
        with self.lock:
            key = f"{kind}: {outcome}"
            self.hostile[key] = self.hostile.get(key, 0) + 1


def rpc_body(method, params, rid=1):
    return json.dumps({"jsonrpc": "2.0", "id": rid, "method": method, "params": params}, separators=(",", ":"))


class H1:
    def __init__(self, port):
        self.port = port
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=CLIENT_TIMEOUT)

    def post(self, body):
        self.conn.request("POST", "/", body=body, headers={"Content-Type": "application/json"})
        r = self.conn.getresponse()
        return r.status, r.read()

    def get(self, path):
        self.conn.request("GET", path)
        r = self.conn.getresponse()
        return r.status, r.read()

    def close(self):
        self.conn.close()


class H2:
    """h2c with prior knowledge through httpx, the way an application would call it."""

    def __init__(self, port):
        self.url = f"http://127.0.0.1:{port}"
        self.client = httpx.Client(http1=False, http2=True, timeout=CLIENT_TIMEOUT)

    def post(self, body):
        r = self.client.post(self.url + "/", content=body, headers={"Content-Type": "application/json"})
        if r.http_version != "HTTP/2":
            raise Failure(f"expected HTTP/2, got {r.http_version}")
        return r.status_code, r.content

    def get(self, path):
        r = self.client.get(self.url + path)
        return r.status_code, r.content

    def close(self):
        self.client.close()


def call(client, method, params):
    """One call; returns ("result", value) or ("error", error object). Raises on transport or HTTP trouble."""
    status, body = client.post(rpc_body(method, params))
    if status != 200:
        raise Failure(f"{method}: HTTP {status} {body[:200]!r}")
    answer = json.loads(body)
    if "result" in answer:
        return "result", answer["result"]
    return "error", answer["error"]


def new_address(tag):
    return f"soak{tag}{os.urandom(10).hex()}"


class Worker(threading.Thread):
    """Owns its senders: only this thread takes lamports from them, so `floor` (airdrops and
    transfers received excluded) is a lower bound of each balance and a debit that fits under
    it is exact."""

    SENDERS = 6

    def __init__(self, index, port, proto, tally, stop):
        super().__init__(name=f"worker-{index}", daemon=True)
        self.index, self.port, self.proto, self.tally, self.stop = index, port, proto, tally, stop
        self.rng = random.Random(index)
        self.senders = [new_address(f"w{index}s{i}") for i in range(self.SENDERS)]
        self.floor = {a: 0 for a in self.senders}
        self.own_mints = []

    def client(self):
        return H1(self.port) if self.proto == "h1" else H2(self.port)

    def mutate(self, client, method, params):
        """A call that may change the ledger: a lost answer leaves its effect unknown, which fails the run."""
        try:
            return call(client, method, params)
        except Exception as e:  # noqa: BLE001 - any failure here makes the books unverifiable
            raise Failure(f"{self.name} {method} lost its answer: {e!r}") from e

    def airdrop(self, client, address, lamports):
        kind, value = self.mutate(client, "requestAirdrop", [address, lamports])
        if kind != "result":
            raise Failure(f"requestAirdrop refused: {value}")
        with self.tally.lock:
            self.tally.airdropped += lamports
            self.tally.airdrops += 1
            self.tally._add(address)
        if address in self.floor:
            self.floor[address] += lamports

    def run(self):
        client = self.client()
        try:
            for a in self.senders:
                self.airdrop(client, a, 10**12)
            while not self.stop.is_set():
                self.step(client)
                with self.tally.lock:
                    self.tally.requests += 1
        except Failure as e:
            self.tally.error(str(e))
        except Exception as e:  # noqa: BLE001
            self.tally.error(f"{self.name}: {e!r}")
        finally:
            client.close()

    def pick_recipient(self):
        roll = self.rng.random()
        if roll < 0.5:
            return self.rng.choice(self.senders + [GENESIS])
        with self.tally.lock:
            if roll < 0.6:
                fresh = new_address(f"w{self.index}r")
                self.tally._add(fresh)
                return fresh
            return self.rng.choice(self.tally.address_list)

    def step(self, client):
        roll = self.rng.random()
        sender = self.rng.choice(self.senders)
        if roll < 0.55:
            recipient = self.pick_recipient()
            # Sometimes more than the sender can have: the refusal must change nothing.
            amount = self.rng.choice([1, 1000, 123456, 10**7, 10**13])
            kind, value = self.mutate(client, "sendTransaction", [sender, recipient, amount])
            if kind == "result":
                self.floor[sender] = max(0, self.floor[sender] - amount - FEE)
                if recipient in self.floor:
                    self.floor[recipient] += amount
                with self.tally.lock:
                    self.tally.transfers += 1
                    self.tally.signatures.append(value)
            elif value.get("code") == -32000 and str(value.get("message", "")).startswith("Insufficient balance"):
                with self.tally.lock:
                    self.tally.refused_transfers += 1
            else:
                raise Failure(f"sendTransaction: {value}")
        elif roll < 0.62:
            self.airdrop(client, sender, self.rng.choice([10**6, 10**9, 10**12]))
        elif roll < 0.65:
            if self.floor[sender] < TOKEN_CREATION_FEE:
                return
            supply = self.rng.randrange(0, 10**9)
            description = {"name": f"Soak {self.index}", "symbol": "SOAK", "decimals": 6, "supply": supply,
                           "authority": sender}
            kind, value = self.mutate(client, "createToken", [description])
            if kind != "result":
                raise Failure(f"createToken: {value}")
            self.floor[sender] -= TOKEN_CREATION_FEE
            with self.tally.lock:
                self.tally.token_creations += 1
                self.tally.mints[value["mint_address"]] = supply
            self.own_mints.append(value["mint_address"])
        elif roll < 0.72 and self.own_mints:
            mint = self.rng.choice(self.own_mints)
            amount = self.rng.randrange(1, 10**6)
            kind, value = self.mutate(client, "mintTokens", [mint, amount])
            with self.tally.lock:
                expected = self.tally.mints[mint] + amount
                self.tally.mints[mint] = expected
            if kind != "result" or value.get("new_supply") != expected:
                raise Failure(f"mintTokens {mint}: {value}, expected supply {expected}")
        elif roll < 0.76:
            # No token account exists for the soak's owners, so the transfer is refused.
            mint = self.rng.choice(self.own_mints) if self.own_mints else "nomint"
            kind, value = self.mutate(client, "transferToken", [sender, self.rng.choice(self.senders), mint, 5])
            if kind != "error" or value.get("message") != "Token account not found":
                raise Failure(f"transferToken: {kind} {value}")
        elif roll < 0.83:
            amount = self.rng.randrange(1, 10**6)
            if self.floor[sender] < amount:
                return
            kind, value = self.mutate(client, "swap", ["QUIVEN", "DURAZA", amount, sender])
            if kind != "result" or value.get("amountIn") != amount:
                raise Failure(f"swap: {value}")
            self.floor[sender] -= amount
            with self.tally.lock:
                self.tally.swap_debits += amount
                self.tally.swaps += 1
        elif roll < 0.90:
            kind, value = call(client, "getBalance", [sender])
            if kind != "result" or value["value"] < self.floor[sender]:
                raise Failure(f"getBalance {sender}: {value} below the floor {self.floor[sender]}")
        else:
            method, params = self.rng.choice(
                [("getSwapQuote", ["QUIVEN", "RIDUZ", 1000]), ("getPoolInfo", ["QUIVEN-DURAZA"]),
                 ("addLiquidity", ["QUIVEN-DURAZA", 10, 20]), ("getWalletTokens", [sender]),
                 ("getNetworkStats", []), ("getSlot", []), ("getLatestBlockhash", [])])
            kind, value = call(client, method, params)
            if kind != "result":
                raise Failure(f"{method}: {value}")


class Reader(threading.Thread):
    """Reads over HTTP/1.1, or with many streams at once on one raw h2c connection."""

    def __init__(self, index, port, proto, tally, stop):
        super().__init__(name=f"reader-{index}", daemon=True)
        self.port, self.proto, self.tally, self.stop = port, proto, tally, stop
        self.rng = random.Random(1000 + index)

    def bodies(self):
        with self.tally.lock:
            addresses = self.rng.sample(self.tally.address_list, min(50, len(self.tally.address_list)))
            signatures = self.tally.signatures[-20:]
        return [
            ("POST", "/", rpc_body("getMultipleAccounts", [addresses])),
            ("POST", "/", rpc_body("getSignatureStatuses", [signatures])),
            ("POST", "/", rpc_body("getBalance", [GENESIS])),
            ("GET", "/status", ""),
            ("GET", "/metrics", ""),
        ]

    def run(self):
        try:
            if self.proto == "h1":
                client = H1(self.port)
                while not self.stop.is_set():
                    for method, path, body in self.bodies():
                        status, data = client.post(body) if method == "POST" else client.get(path)
                        if status != 200 or b'"error"' in data:
                            raise Failure(f"read {path} {body[:60]}: {status} {data[:200]!r}")
                client.close()
            else:
                self.run_h2()
        except Exception as e:  # noqa: BLE001
            self.tally.error(f"{self.name}: {e!r}")

    def run_h2(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=CLIENT_TIMEOUT)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        conn.initiate_connection()
        sock.sendall(conn.data_to_send())
        while not self.stop.is_set():
            streams = {}
            for _ in range(6):
                for method, path, body in self.bodies():
                    sid = conn.get_next_available_stream_id()
                    headers = [(":method", method), (":path", path), (":scheme", "http"),
                               (":authority", "soak")]
                    if body:
                        headers.append(("content-type", "application/json"))
                    conn.send_headers(sid, headers, end_stream=not body)
                    if body:
                        conn.send_data(sid, body.encode(), end_stream=True)
                    streams[sid] = [None, b""]
            sock.sendall(conn.data_to_send())
            open_streams = set(streams)
            while open_streams:
                data = sock.recv(65536)
                if not data:
                    raise Failure("h2 reader: connection closed")
                for ev in conn.receive_data(data):
                    if isinstance(ev, h2.events.ResponseReceived):
                        streams[ev.stream_id][0] = dict(ev.headers)[":status"]
                    elif isinstance(ev, h2.events.DataReceived):
                        streams[ev.stream_id][1] += ev.data
                        conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    elif isinstance(ev, h2.events.StreamEnded):
                        open_streams.discard(ev.stream_id)
                    elif isinstance(ev, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                        raise Failure(f"h2 reader: {ev}")
                sock.sendall(conn.data_to_send())
            for sid, (status, body) in streams.items():
                if status != "200" or b'"error"' in body:
                    raise Failure(f"h2 read stream {sid}: {status} {body[:200]!r}")
        sock.close()


class Subscriber(threading.Thread):
    """Reads every notification; each one must name a transfer the soak made."""

    def __init__(self, index, port, tally, stop):
        super().__init__(name=f"subscriber-{index}", daemon=True)
        self.port, self.tally, self.stop = port, tally, stop
        self.notified = set()
        self.messages = 0

    def run(self):
        try:
            ws = websocket.create_connection(f"ws://127.0.0.1:{self.port}/ws", timeout=CLIENT_TIMEOUT)
            ws.send(json.dumps({"jsonrpc": "2.0", "id": 7, "method": "subscribe"}))
            ws.settimeout(1)
            while not self.stop.is_set():
                try:
                    text = ws.recv()
                except websocket.WebSocketTimeoutException:
                    continue
                message = json.loads(text)
                self.messages += 1
                if message.get("method") == "transactionNotification":
                    self.notified.add(message["params"]["signature"])
            ws.close()
        except Exception as e:  # noqa: BLE001
            self.tally.error(f"{self.name}: {e!r}")


def raw_socket(port, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def reset_close(s):
    """Closes with a RST instead of a FIN."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def read_until_closed(s, limit):
    """Reads until the peer closes (True) or `limit` seconds pass (False)."""
    deadline = time.monotonic() + limit
    s.settimeout(1)
    data = b""
    while time.monotonic() < deadline:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return True, data
        if not chunk:
            return True, data
        data += chunk
    return False, data


def ws_handshake(port):
    s = raw_socket(port)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: soak\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise Failure("WebSocket handshake: closed")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise Failure(f"WebSocket handshake: {head[:100]!r}")
    return s


def masked_frame(opcode, payload, declared=None):
    mask = os.urandom(4)
    length = len(payload) if declared is None else declared
    head = bytes([0x80 | opcode])
    if length < 126:
        head += bytes([0x80 | length])
    elif length < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", length)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", length)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class Hostile(threading.Thread):
    """One kind of misbehaving client, over and over until the soak ends."""

    def __init__(self, kind, port, tally, stop):
        super().__init__(name=f"hostile-{kind}", daemon=True)
        self.kind, self.port, self.tally, self.stop = kind, port, tally, stop

    def run(self):
        action = getattr(self, self.kind)
        while not self.stop.is_set():
            try:
                self.tally.count(self.kind, action())
            except (OSError, h2.exceptions.ProtocolError) as e:
                self.tally.count(self.kind, type(e).__name__)
            except Exception as e:  # noqa: BLE001
                self.tally.error(f"{self.name}: {e!r}")
                return
            self.stop.wait(0.2)

    def slow_headers(self):
        # One header line byte by byte, one byte a second: the request deadline ends it.
        s = raw_socket(self.port)
        s.sendall(b"POST / HTTP/1.1\r\nHost: soak\r\n")
        deadline = time.monotonic() + 45
        s.settimeout(1)
        for b in b"X-Slow: " + b"a" * 100:
            if self.stop.is_set() or time.monotonic() > deadline:
                s.close()
                return "gave up"
            try:
                s.sendall(bytes([b]))
                if s.recv(4096) == b"":
                    s.close()
                    return "closed by server"
            except socket.timeout:
                continue
        s.close()
        return "never closed"

    def stalled_http_reader(self):
        # Pipelines large answers and never reads them: the write deadline closes the socket.
        s = raw_socket(self.port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        addresses = [GENESIS] * 2000
        body = rpc_body("getMultipleAccounts", [addresses]).encode()
        request = (b"POST / HTTP/1.1\r\nHost: soak\r\nContent-Type: application/json\r\nContent-Length: "
                   + str(len(body)).encode() + b"\r\n\r\n" + body)
        s.settimeout(2)
        sent = 0
        deadline = time.monotonic() + 45
        try:
            while time.monotonic() < deadline and not self.stop.is_set():
                s.sendall(request)
                sent += 1
        except socket.timeout:
            pass
        except (BrokenPipeError, ConnectionResetError):
            s.close()
            return "closed by server while sending"
        closed = self.stop.wait(40)
        reset_close(s)
        return "held" if not closed else "ended by soak"

    def stalled_ws_reader(self):
        # Subscribes and never reads: the server drops its oldest notifications, not memory.
        s = ws_handshake(self.port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(masked_frame(0x1, b'{"jsonrpc":"2.0","id":1,"method":"subscribe"}'))
        self.stop.wait(40)
        reset_close(s)
        return "held"

    def mid_body_reset(self):
        # A transfer whose body never arrives whole: it must not be carried out.
        body = rpc_body("sendTransaction", [GENESIS, new_address("cut"), 10**9]).encode()
        body += b" " * 50000
        s = raw_socket(self.port)
        s.sendall(b"POST / HTTP/1.1\r\nHost: soak\r\nContent-Type: application/json\r\nContent-Length: "
                  + str(len(body)).encode() + b"\r\n\r\n" + body[: len(body) // 2])
        time.sleep(0.05)
        reset_close(s)
        # The same over h2c: DATA without END_STREAM, then the connection is reset.
        sock = raw_socket(self.port)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "POST"), (":path", "/"), (":scheme", "http"), (":authority", "soak"),
                              ("content-type", "application/json")])
        conn.send_data(1, body[:16000])
        sock.sendall(conn.data_to_send())
        time.sleep(0.05)
        reset_close(sock)
        return "reset"

    def oversized(self):
        outcomes = []
        # A WebSocket message past its limit: close 1009.
        s = ws_handshake(self.port)
        s.sendall(masked_frame(0x1, b"x" * 70000))
        closed, data = read_until_closed(s, 10)
        outcomes.append("ws closed" if closed and b"\x03\xf1" in data else f"ws {closed} {data[:20]!r}")
        s.close()
        # An HTTP/2 frame past the default maximum frame size.
        s = raw_socket(self.port)
        frame = struct.pack("!I", 70000)[1:] + b"\x00\x01" + struct.pack("!I", 1) + b"\x00" * 70000
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00" + frame)
        closed, data = read_until_closed(s, 10)
        outcomes.append("h2 closed" if closed else "h2 open")
        s.close()
        # An HTTP/1.1 body past the 2 MiB limit: 413.
        s = raw_socket(self.port)
        s.sendall(b"POST / HTTP/1.1\r\nHost: soak\r\nContent-Type: application/json\r\nContent-Length: 3000000\r\n\r\n")
        try:
            s.sendall(b"[" * 3000000)
        except OSError:
            pass
        closed, data = read_until_closed(s, 10)
        outcomes.append("h1 413" if data.startswith(b"HTTP/1.1 413") else f"h1 {data[:20]!r}")
        s.close()
        return ", ".join(outcomes)

    def rapid_reset(self):
        # Streams opened and reset at once, faster than the reset budget allows.
        sock = raw_socket(self.port)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        sock.sendall(conn.data_to_send())
        goaway = None
        try:
            for _ in range(1000):
                sid = conn.get_next_available_stream_id()
                conn.send_headers(sid, [(":method", "GET"), (":path", "/health"), (":scheme", "http"),
                                        (":authority", "soak")], end_stream=True)
                conn.reset_stream(sid)
            sock.sendall(conn.data_to_send())
            sock.settimeout(5)
            while goaway is None:
                data = sock.recv(65536)
                if not data:
                    break
                for ev in conn.receive_data(data):
                    if isinstance(ev, h2.events.ConnectionTerminated):
                        goaway = ev.error_code
        except (OSError, h2.exceptions.ProtocolError):
            pass
        sock.close()
        return f"goaway {int(goaway)}" if goaway is not None else "no goaway"


def proc_figures(pid):
    """Resident set now and at its peak (KiB), and user+system CPU seconds."""
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    hwm = int(re.search(r"VmHWM:\s+(\d+)", status).group(1))
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    return rss, hwm, cpu


def start_server(binary, workdir, threads):
    out = open(workdir / "server-stdout.txt", "wb")
    err = open(workdir / "server-stderr.txt", "wb")
    env = dict(os.environ, NO_COLOR="1")
    args = [str(binary), "--port", "0", "--bind", "127.0.0.1"]
    if threads:
        args += ["--threads", str(threads)]
    proc = subprocess.Popen(args, stdout=out, stderr=err, env=env)
    deadline = time.monotonic() + 60
    while True:
        m = STARTING_ON.search((workdir / "server-stdout.txt").read_bytes())
        if m:
            port = int(m.group(2))
            break
        if proc.poll() is not None or time.monotonic() > deadline:
            raise Failure(f"server did not start: {(workdir / 'server-stderr.txt').read_text(errors='replace')}")
        time.sleep(0.05)
    while True:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/health")
            if c.getresponse().status == 200:
                c.close()
                return proc, port
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise Failure("/health did not answer")
        time.sleep(0.05)


def check_books(port, tally, subscribers):
    """The final checks, with no load running. Returns a list of failures and the figures."""
    failures = []
    client = H1(port)
    addresses = sorted(tally.addresses | {GENESIS})
    total = 0
    existing = 0
    for i in range(0, len(addresses), 1000):
        batch = addresses[i:i + 1000]
        kind, value = call(client, "getMultipleAccounts", [batch])
        if kind != "result" or len(value["value"]) != len(batch):
            failures.append(f"getMultipleAccounts: {value}")
            continue
        for account in value["value"]:
            if account is not None:
                existing += 1
                total += account["lamports"]
    fees = tally.transfers * FEE
    charges = tally.token_creations * TOKEN_CREATION_FEE
    supplied = GENESIS_LAMPORTS + tally.airdropped
    accounted = total + fees + charges + tally.swap_debits
    if supplied != accounted:
        failures.append(f"lamports: genesis+airdrops {supplied} != balances {total} + fees {fees} + "
                        f"token creations {charges} + swap debits {tally.swap_debits} = {accounted} "
                        f"(difference {supplied - accounted})")

    kind, stats = call(client, "getNetworkStats", [])
    counter = stats["transactions"]["total"]
    if counter != tally.transfers + tally.airdrops:
        failures.append(f"transaction counter {counter} != transfers {tally.transfers} + airdrops {tally.airdrops}")
    kind, epoch = call(client, "getEpochInfo", [])
    if epoch["transactionCount"] != counter:
        failures.append(f"getEpochInfo transactionCount {epoch['transactionCount']} != {counter}")

    status, body = client.get("/status")
    accounts_reported = json.loads(body)["total_accounts"]
    if accounts_reported != existing:
        failures.append(f"/status total_accounts {accounts_reported} != accounts the soak made {existing}")

    missing = 0
    for i in range(0, len(tally.signatures), 1000):
        batch = tally.signatures[i:i + 1000]
        kind, value = call(client, "getSignatureStatuses", [batch])
        missing += sum(1 for s in value["value"] if s is None)
    if missing:
        failures.append(f"{missing} of {len(tally.signatures)} transfer signatures not found")
    if len(set(tally.signatures)) != len(tally.signatures):
        failures.append("a transfer signature was returned twice")

    for mint, supply in tally.mints.items():
        kind, value = call(client, "mintTokens", [mint, 0])
        if kind != "result" or value["new_supply"] != supply:
            failures.append(f"mint {mint}: supply {value} != {supply}")

    known = set(tally.signatures)
    notified = 0
    for sub in subscribers:
        notified += len(sub.notified)
        strangers = sub.notified - known
        if strangers:
            failures.append(f"{sub.name}: {len(strangers)} notifications of unknown transfers")
    client.close()
    figures = {"balances": total, "accounts": existing, "counter": counter, "notified": notified}
    return failures, figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--server", required=True, help="the server binary")
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--threads", type=int, default=0, help="server worker threads (default: its own)")
    parser.add_argument("--keep", help="folder for the server's output (default: a temporary one)")
    args = parser.parse_args()

    binary = pathlib.Path(args.server).resolve()
    if not binary.exists():
        print(f"soak: no server binary at {binary}", file=sys.stderr)
        return 2
    workdir = pathlib.Path(args.keep or tempfile.mkdtemp(prefix="quiven-soak-"))
    workdir.mkdir(parents=True, exist_ok=True)

    proc, port = start_server(binary, workdir, args.threads)
    print(f"soak: {binary} on 127.0.0.1:{port} (pid {proc.pid}) for {args.seconds:g} s; output in {workdir}",
          flush=True)
    tally = Tally()
    stop = threading.Event()
    workers = [Worker(i, port, "h1" if i % 2 == 0 else "h2", tally, stop) for i in range(args.workers)]
    for w in workers:
        for a in w.senders:
            tally.add_address(a)
    readers = [Reader(i, port, "h1" if i % 2 == 0 else "h2", tally, stop) for i in range(2)]
    subscribers = [Subscriber(i, port, tally, stop) for i in range(3)]
    hostile = [Hostile(kind, port, tally, stop) for kind in
               ("slow_headers", "slow_headers", "stalled_http_reader", "stalled_ws_reader", "mid_body_reset",
                "oversized", "rapid_reset")]
    for t in subscribers:
        t.start()
    time.sleep(0.5)
    for t in workers + readers + hostile:
        t.start()

    failures = []
    started = time.monotonic()
    peak_rss = 0
    last_report = started
    while time.monotonic() - started < args.seconds:
        time.sleep(1)
        if proc.poll() is not None:
            failures.append(f"server ended during the soak with status {proc.returncode}")
            break
        rss, hwm, cpu = proc_figures(proc.pid)
        peak_rss = max(peak_rss, hwm)
        if time.monotonic() - last_report >= 30:
            last_report = time.monotonic()
            with tally.lock:
                print(f"soak: {time.monotonic() - started:5.0f} s  rss {rss / 1024:.1f} MiB  cpu {cpu:.1f} s  "
                      f"requests {tally.requests}  transfers {tally.transfers}  airdrops {tally.airdrops}  "
                      f"errors {len(tally.errors)}", flush=True)
        if tally.errors and not any(t.is_alive() for t in workers):
            break
    stop.set()
    for t in workers + readers + subscribers + hostile:
        t.join(timeout=90)
        if t.is_alive():
            failures.append(f"{t.name} did not finish")

    elapsed = time.monotonic() - started
    figures = {}
    if proc.poll() is None:
        try:
            book_failures, figures = check_books(port, tally, subscribers)
            failures += book_failures
        except Exception as e:  # noqa: BLE001
            failures.append(f"final checks: {e!r}")
        rss, hwm, cpu = proc_figures(proc.pid)
        peak_rss = max(peak_rss, hwm)
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            failures.append("server did not end on SIGTERM")
    else:
        cpu = float("nan")
        rss = 0
    failures += tally.errors
    output = (workdir / "server-stderr.txt").read_text(errors="replace") + \
        (workdir / "server-stdout.txt").read_text(errors="replace")
    for mark in SANITIZER_MARKS:
        if mark in output:
            failures.append(f"the server's output holds a report ({mark!r}); see {workdir}")
            break

    print(f"soak: {elapsed:.0f} s, {tally.requests} ledger calls by {len(workers)} workers: "
          f"{tally.transfers} transfers ({tally.refused_transfers} refused), {tally.airdrops} airdrops, "
          f"{tally.token_creations} tokens, {tally.swaps} swaps; {len(tally.addresses) + 1} addresses")
    if figures:
        print(f"soak: books: genesis {GENESIS_LAMPORTS} + airdrops {tally.airdropped} = balances "
              f"{figures['balances']} + fees {tally.transfers * FEE} + token creations "
              f"{tally.token_creations * TOKEN_CREATION_FEE} + swap debits {tally.swap_debits}; "
              f"{figures['accounts']} accounts; counter {figures['counter']}; "
              f"{figures['notified']} notifications seen")
    for key in sorted(tally.hostile):
        print(f"soak: hostile {key} x{tally.hostile[key]}")
    print(f"soak: server peak RSS {peak_rss / 1024:.1f} MiB, final RSS {rss / 1024:.1f} MiB, CPU {cpu:.1f} s")
    if failures:
        for f in failures:
            print(f"soak: FAILED: {f}", file=sys.stderr)
        return 1
    print("soak: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
