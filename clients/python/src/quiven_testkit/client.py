"""JSON-RPC client for one server, with the helpers a test suite needs."""
import contextlib
import http.client
import itertools
import json
import urllib.parse

from .methods import ALL_METHODS
from .ws import Subscription


class RpcError(Exception):
    """A JSON-RPC error answer: `code` and `message` exactly as the server sent them."""

    def __init__(self, code, message, method=None):
        super().__init__(code, message)
        self.code = code
        self.message = message
        self.method = method

    def __str__(self):
        where = f"{self.method}: " if self.method else ""
        return f"{where}{self.message} (code {self.code})"


class TransportError(Exception):
    """The server answered without a JSON-RPC envelope (an HTTP refusal such as 413 or 415)."""

    def __init__(self, status, body):
        super().__init__(f"HTTP {status}: {body[:200]!r}")
        self.status = status
        self.body = body


class _Time:
    """client.time.increase(seconds) and client.time.set(unix_seconds): the ledger's clock."""

    def __init__(self, client):
        self._client = client

    def increase(self, seconds):
        """Moves the clock forward; answers the new time (Unix seconds)."""
        return self._client.call("dev_increaseTime", seconds)

    def set(self, unix_seconds):
        """Sets the clock and freezes it there."""
        return self._client.call("dev_setTime", unix_seconds)


class Client:
    """Calls one server over one HTTP/1.1 keep-alive connection. Not for use from several
    threads at once: give each thread its own Client.

    Every JSON-RPC method is an attribute taking positional parameters
    (client.sendTransaction(sender, recipient, 1000)) and answering the `result` as parsed
    JSON; an error answer raises RpcError.
    """

    def __init__(self, url, timeout=30.0):
        self.url = url.rstrip("/")
        parts = urllib.parse.urlsplit(self.url)
        if parts.scheme != "http":
            raise ValueError(f"only http:// URLs are supported: {url}")
        self._host = parts.hostname
        self._port = parts.port or 80
        self.ws_url = "ws://" + parts.netloc + "/ws"
        self._timeout = timeout
        self._conn = None
        self._ids = itertools.count(1)
        # Snapshots taken through this client, oldest first, as (serial, id): a revert
        # discards the later ones on the server, and the serial tells a discarded snapshot
        # from a new one that got the same id back.
        self._snapshots = []
        self._serials = itertools.count(1)
        self._fixtures = {}
        self.time = _Time(self)

    def __getattr__(self, name):
        if name in ALL_METHODS:
            return lambda *params: self.call(name, *params)
        raise AttributeError(f"{type(self).__name__} has no attribute or JSON-RPC method {name!r}")

    def _connection(self):
        if self._conn is None:
            self._conn = http.client.HTTPConnection(self._host, self._port, timeout=self._timeout)
        return self._conn

    def _post(self, body):
        fresh = self._conn is None
        conn = self._connection()
        try:
            conn.request("POST", "/", body=body, headers={"Content-Type": "application/json"})
            response = conn.getresponse()
            return response.status, response.read()
        except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
            self.close()
            # A kept-alive connection the server closed while idle (after 60 s) fails
            # before the request is read; that one is sent again, once.
            if fresh:
                raise
            conn = self._connection()
            conn.request("POST", "/", body=body, headers={"Content-Type": "application/json"})
            response = conn.getresponse()
            return response.status, response.read()
        except BaseException:
            self.close()
            raise

    def call(self, method, *params):
        """Calls `method` with positional `params`; answers the result or raises RpcError."""
        body = json.dumps(
            {"jsonrpc": "2.0", "id": next(self._ids), "method": method, "params": list(params)},
            separators=(",", ":"),
        ).encode()
        status, data = self._post(body)
        if status != 200:
            raise TransportError(status, data)
        envelope = json.loads(data)
        if "error" in envelope:
            error = envelope["error"]
            raise RpcError(error.get("code"), error.get("message"), method)
        return envelope["result"]

    def close(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Snapshots and fixtures.

    def snapshot(self):
        """Takes a snapshot of the whole ledger; answers its id."""
        snapshot_id = self.call("dev_snapshot")
        self._snapshots.append((next(self._serials), snapshot_id))
        return snapshot_id

    def revert(self, snapshot_id):
        """Back to the snapshot `snapshot_id`. It stays valid (revert to it again after the
        next test); snapshots taken after it are discarded."""
        result = self.call("dev_revert", snapshot_id)
        self._forget_after(snapshot_id, keep=True)
        return result

    def release(self, snapshot_id):
        """Gives back the memory of `snapshot_id` and of the snapshots taken after it."""
        result = self.call("dev_releaseSnapshot", snapshot_id)
        self._forget_after(snapshot_id, keep=False)
        return result

    def reset(self):
        """Back to the ledger the server started with; every snapshot is dropped."""
        result = self.call("dev_reset")
        self._snapshots.clear()
        self._fixtures.clear()
        return result

    def _forget_after(self, snapshot_id, keep):
        for i in range(len(self._snapshots) - 1, -1, -1):
            if self._snapshots[i][1] == snapshot_id:
                del self._snapshots[i + 1 if keep else i :]
                return

    def _live(self, serial):
        return any(s == serial for s, _ in self._snapshots)

    @contextlib.contextmanager
    def isolated(self):
        """with client.isolated(): ... -- whatever happens inside is undone on leaving.
        For fixtures of a wider scope than one test (a module's set-up, say)."""
        snapshot_id = self.snapshot()
        try:
            yield self
        finally:
            self.revert(snapshot_id)
            self.release(snapshot_id)

    def load_fixture(self, fn):
        """The first call runs fn(client) and takes a snapshot of the ledger it leaves;
        later calls with the same function revert to that snapshot and answer the value
        fn returned the first time. Pass a function defined once (not a lambda built
        anew on every call): the function object is the key.

        When the snapshot is gone (a revert to an earlier snapshot discarded it, as the
        per-test `quiven` fixture does after every test, or a reset), fn runs again."""
        entry = self._fixtures.get(fn)
        if entry is not None and self._live(entry[0]):
            serial, snapshot_id, value = entry
            try:
                self.revert(snapshot_id)
                return value
            except RpcError:
                # Discarded by another client of the same server: build it again.
                self._snapshots = [s for s in self._snapshots if s[0] != serial]
        value = fn(self)
        self.snapshot()
        self._fixtures[fn] = (self._snapshots[-1][0], self._snapshots[-1][1], value)
        return value

    # Arranging the ledger.

    def mine(self, slots=1):
        """Advances `slots` slots at once, sealing a block for each; answers the new slot."""
        return self.call("dev_advanceSlots", slots)

    def set_balance(self, address, lamports):
        """Gives `address` exactly `lamports`, creating the account when absent."""
        return self.call("dev_setBalance", address, lamports)

    def set_token_balance(self, owner, mint, amount):
        """Gives `owner` exactly `amount` of the token `mint`; answers the token-account address."""
        return self.call("dev_setTokenBalance", owner, mint, amount)

    def balance(self, address):
        """The lamport balance of `address` (0 without an account)."""
        return self.call("getBalance", address)["value"]

    def subscribe(self, methods=None):
        """A Subscription to /ws; see quiven_testkit.ws.Subscription."""
        return Subscription(self.ws_url, methods=methods)
