"""A small WebSocket client (RFC 6455) for the server's /ws notifications.

Standard library only: the kit must install without anything from a package index. It
speaks only what /ws needs: masked text frames out, text frames in (fragmented or not),
pings answered with pongs, and a close handshake.
"""
import base64
import hashlib
import json
import os
import queue
import socket
import struct
import threading
import time
import urllib.parse

_ACCEPT_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
_OP_CONTINUATION, _OP_TEXT, _OP_BINARY, _OP_CLOSE, _OP_PING, _OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


class ConnectionClosed(Exception):
    """The WebSocket connection ended (close frame, reset or end of stream)."""


class WebSocket:
    """One client connection. `recv` is for one reader thread; `send_text` may be called
    from any thread (a lock keeps frames whole)."""

    def __init__(self, url, timeout=10.0):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme != "ws":
            raise ValueError(f"only ws:// URLs are supported: {url}")
        host = parts.hostname
        port = parts.port or 80
        path = parts.path or "/"
        if parts.query:
            path += "?" + parts.query
        self._sock = socket.create_connection((host, port), timeout=timeout)
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._send_lock = threading.Lock()
        self._buf = bytearray()
        self._fragments = None
        self.closed = False
        try:
            self._handshake(parts.netloc, path)
        except BaseException:
            self._sock.close()
            raise
        self._sock.settimeout(None)

    def _handshake(self, netloc, path):
        key = base64.b64encode(os.urandom(16))
        request = (
            f"GET {path} HTTP/1.1\r\nHost: {netloc}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key.decode()}\r\nSec-WebSocket-Version: 13\r\n\r\n"
        )
        self._sock.sendall(request.encode())
        while b"\r\n\r\n" not in self._buf:
            self._fill()
        head, _, rest = bytes(self._buf).partition(b"\r\n\r\n")
        # Frames the server sent right behind its 101 stay in the buffer for recv.
        self._buf = bytearray(rest)
        lines = head.decode("latin-1").split("\r\n")
        status = lines[0].split(" ", 2)
        if len(status) < 2 or status[1] != "101":
            raise ConnectionError(f"WebSocket upgrade refused: {lines[0]}")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        expected = base64.b64encode(hashlib.sha1(key + _ACCEPT_GUID).digest()).decode()
        if headers.get("sec-websocket-accept") != expected:
            raise ConnectionError("WebSocket upgrade answered with a wrong Sec-WebSocket-Accept")

    def _fill(self):
        chunk = self._sock.recv(65536)
        if not chunk:
            raise ConnectionClosed("end of stream")
        self._buf += chunk

    def _parse_frame(self):
        """One whole frame from the buffer as (fin, opcode, payload), or None if incomplete.
        Parsing only whole frames keeps the buffer consistent when a read times out."""
        buf = self._buf
        if len(buf) < 2:
            return None
        fin = bool(buf[0] & 0x80)
        opcode = buf[0] & 0x0F
        masked = bool(buf[1] & 0x80)
        length = buf[1] & 0x7F
        offset = 2
        if length == 126:
            if len(buf) < 4:
                return None
            (length,) = struct.unpack_from("!H", buf, 2)
            offset = 4
        elif length == 127:
            if len(buf) < 10:
                return None
            (length,) = struct.unpack_from("!Q", buf, 2)
            offset = 10
        mask = None
        if masked:
            if len(buf) < offset + 4:
                return None
            mask = bytes(buf[offset : offset + 4])
            offset += 4
        if len(buf) < offset + length:
            return None
        payload = bytes(buf[offset : offset + length])
        del buf[: offset + length]
        if mask:
            payload = _apply_mask(payload, mask)
        return fin, opcode, payload

    def _send_frame(self, opcode, payload):
        header = bytearray([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header.append(0x80 | n)
        elif n < 1 << 16:
            header.append(0x80 | 126)
            header += struct.pack("!H", n)
        else:
            header.append(0x80 | 127)
            header += struct.pack("!Q", n)
        # Client frames must be masked (the server closes with 1002 otherwise).
        mask = os.urandom(4)
        with self._send_lock:
            self._sock.sendall(bytes(header) + mask + _apply_mask(payload, mask))

    def send_text(self, text):
        self._send_frame(_OP_TEXT, text.encode())

    def recv(self, timeout=None):
        """The next text message as str. Raises TimeoutError when none comes within
        `timeout` seconds (None waits for ever) and ConnectionClosed when the connection ends."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            frame = self._parse_frame()
            if frame is None:
                if deadline is not None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise TimeoutError("no WebSocket message in time")
                    self._sock.settimeout(left)
                else:
                    self._sock.settimeout(None)
                try:
                    self._fill()
                except socket.timeout:
                    raise TimeoutError("no WebSocket message in time") from None
                except OSError as error:
                    self.closed = True
                    raise ConnectionClosed(str(error)) from error
                continue
            fin, opcode, payload = frame
            if opcode == _OP_PING:
                try:
                    self._send_frame(_OP_PONG, payload)
                except OSError:
                    pass  # the next read reports the broken connection
                continue
            if opcode == _OP_PONG:
                continue
            if opcode == _OP_CLOSE:
                try:
                    self._send_frame(_OP_CLOSE, payload[:2])
                except OSError:
                    pass  # the peer may already be gone; the connection ends either way
                self.closed = True
                raise ConnectionClosed("close frame received")
            if opcode in (_OP_TEXT, _OP_BINARY):
                self._fragments = [opcode, payload]
            elif opcode == _OP_CONTINUATION and self._fragments is not None:
                self._fragments[1] += payload
            else:
                continue
            if fin:
                kind, data = self._fragments
                self._fragments = None
                if kind == _OP_TEXT:
                    return data.decode("utf-8")

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self._send_frame(_OP_CLOSE, struct.pack("!H", 1000))
            except OSError:
                pass  # already broken: closing the socket is all that is left
        try:
            # Wakes a reader blocked in recv on another thread.
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()


def _apply_mask(payload, mask):
    n = len(payload)
    if n == 0:
        return b""
    key = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
    return (int.from_bytes(payload, "big") ^ key).to_bytes(n, "big")


class Subscription:
    """Notifications from /ws, delivered in order through `next()`, with automatic
    reconnection: when the connection drops (a restart of the server, say), a background
    thread connects again, backing off from 50 ms to 1 s. Notifications sent while no
    connection was open are not replayed: the server pushes only what happens after a
    client connects.

    `methods` keeps only notifications of those names ("transactionNotification",
    "slotNotification"); by default every message is kept, acknowledgements included.
    """

    def __init__(self, url, methods=None, connect_timeout=10.0):
        self.url = url
        self._methods = None if methods is None else frozenset([methods] if isinstance(methods, str) else methods)
        self._queue = queue.Queue()
        self._closing = threading.Event()
        self._connected = threading.Event()
        self._lock = threading.Lock()
        self._ws = None
        self.connects = 0
        self.last_error = None
        # The first connection is made here, so the caller knows that everything it does
        # from now on is notified.
        self._attach(WebSocket(url, timeout=connect_timeout))
        self._thread = threading.Thread(target=self._run, name="quiven-subscription", daemon=True)
        self._thread.start()

    @property
    def reconnects(self):
        return self.connects - 1

    def _attach(self, ws):
        with self._lock:
            self._ws = ws
            self.connects += 1
        self._connected.set()

    def _run(self):
        delay = 0.05
        while not self._closing.is_set():
            ws = self._ws
            if ws is not None:
                try:
                    while True:
                        self._deliver(ws.recv())
                        delay = 0.05
                except (ConnectionClosed, OSError) as error:
                    self.last_error = error
                self._connected.clear()
                with self._lock:
                    self._ws = None
                ws.close()
            if self._closing.wait(delay):
                return
            delay = min(delay * 2, 1.0)
            try:
                ws = WebSocket(self.url, timeout=2.0)
            except OSError as error:
                self.last_error = error
                continue
            self._attach(ws)
            # close() may have run while this connection was being made, finding none to close.
            if self._closing.is_set():
                ws.close()

    def _deliver(self, text):
        try:
            message = json.loads(text)
        except ValueError:
            return
        if self._methods is not None and (not isinstance(message, dict) or message.get("method") not in self._methods):
            return
        self._queue.put(message)

    def wait_connected(self, timeout=10.0):
        """Blocks until a connection is open (after a drop, until the reconnect); True if it is."""
        return self._connected.wait(timeout)

    @property
    def connected(self):
        return self._connected.is_set()

    def next(self, timeout=5.0):
        """The next message as a dict; TimeoutError when none arrives in `timeout` seconds."""
        try:
            return self._queue.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no notification from {self.url} within {timeout} s") from None

    def wait_for(self, predicate, timeout=5.0):
        """The first message for which `predicate(message)` is true; earlier ones are dropped."""
        deadline = time.monotonic() + timeout
        while True:
            message = self.next(max(0.0, deadline - time.monotonic()))
            if predicate(message):
                return message

    def drain(self):
        """Every message received so far and not yet taken, oldest first."""
        messages = []
        while True:
            try:
                messages.append(self._queue.get_nowait())
            except queue.Empty:
                return messages

    def send(self, message):
        """Sends one JSON message (for example a "subscribe" request) on the open connection."""
        with self._lock:
            ws = self._ws
        if ws is None:
            raise ConnectionClosed("not connected")
        ws.send_text(json.dumps(message, separators=(",", ":")))

    def __iter__(self):
        while True:
            yield self.next(timeout=None)

    def close(self):
        self._closing.set()
        with self._lock:
            ws = self._ws
        if ws is not None:
            ws.close()
        self._thread.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
