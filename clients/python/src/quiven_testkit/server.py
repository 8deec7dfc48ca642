"""Starting and stopping one quiven-rpc-server process on a free port of 127.0.0.1."""
import http.client
import os
import re
import shutil
import subprocess
import tempfile
import time

from .client import Client

BINARY_NAME = "quiven-rpc-server"
# The start-up line that names the address actually bound (--port 0 picks the port).
_STARTING_ON = re.compile(rb"starting on 127\.0\.0\.1:(\d+)")


class ServerError(RuntimeError):
    """The server could not be found or did not start; the message holds its standard error."""


def find_binary(binary=None):
    """`binary` when given, else $QUIVEN_SERVER, else quiven-rpc-server on PATH."""
    candidate = binary or os.environ.get("QUIVEN_SERVER")
    if candidate:
        path = os.path.abspath(os.path.expanduser(str(candidate)))
        if not os.access(path, os.X_OK):
            raise ServerError(f"the server binary {path} does not exist or is not executable")
        return path
    found = shutil.which(BINARY_NAME)
    if not found:
        raise ServerError(f"{BINARY_NAME} is not on PATH; set QUIVEN_SERVER to the binary")
    return found


class Server:
    """One server process. `url` and `ws_url` are set once `start()` has returned.

    The server's standard output and standard error go to files in `log_dir` (a fresh
    temporary folder when none is given, removed by `stop()`), so its log never blocks it.
    """

    def __init__(self, binary=None, args=(), dev=True, port=0, log_dir=None, start_timeout=30.0):
        self.binary = find_binary(binary)
        self.args = ["--port", str(port), "--bind", "127.0.0.1", *(["--dev"] if dev else []), *map(str, args)]
        self.start_timeout = start_timeout
        self._own_log_dir = log_dir is None
        self.log_dir = tempfile.mkdtemp(prefix="quiven-server-") if log_dir is None else str(log_dir)
        self.stdout_path = os.path.join(self.log_dir, "stdout.log")
        self.stderr_path = os.path.join(self.log_dir, "stderr.log")
        self.proc = None
        self.port = None
        self.url = None
        self.ws_url = None

    def start(self):
        env = dict(os.environ, NO_COLOR="1")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([self.binary, *self.args], stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + self.start_timeout
        try:
            self._wait_port(deadline)
            self.url = f"http://127.0.0.1:{self.port}"
            self.ws_url = f"ws://127.0.0.1:{self.port}/ws"
            self._wait_health(deadline)
        except BaseException:
            self._kill()
            raise
        return self

    def _failure(self, what):
        return ServerError(f"{what} ({self.binary} {' '.join(self.args)}); standard error:\n{self.stderr().strip()}")

    def _wait_port(self, deadline):
        while True:
            match = _STARTING_ON.search(self.stdout())
            if match:
                self.port = int(match.group(1))
                return
            if self.proc.poll() is not None:
                raise self._failure(f"the server exited with status {self.proc.returncode} before listening")
            if time.monotonic() > deadline:
                raise self._failure(f"no 'starting on' line within {self.start_timeout} s")
            time.sleep(0.01)

    def _wait_health(self, deadline):
        while True:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                try:
                    conn.request("GET", "/health")
                    if conn.getresponse().status == 200:
                        return
                finally:
                    conn.close()
            except OSError:
                pass
            if self.proc.poll() is not None:
                raise self._failure(f"the server exited with status {self.proc.returncode}")
            if time.monotonic() > deadline:
                raise self._failure(f"/health did not answer within {self.start_timeout} s")
            time.sleep(0.01)

    def stdout(self):
        return _read(self.stdout_path)

    def stderr(self):
        return _read(self.stderr_path).decode(errors="replace")

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def client(self, timeout=30.0):
        return Client(self.url, timeout=timeout)

    def _kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self, timeout=10.0):
        """SIGTERM (without --state the server ends at once), SIGKILL after `timeout` s;
        answers the exit status."""
        status = None
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=timeout)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            status = self.proc.returncode
        if self._own_log_dir:
            shutil.rmtree(self.log_dir, ignore_errors=True)
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def start_server(args=(), binary=None, dev=True, port=0, log_dir=None, start_timeout=30.0):
    """Starts a server with `--port 0 --bind 127.0.0.1 --dev` and `args`, waits until
    /health answers, and returns the running Server (a context manager that stops it).
    `port` other than 0 binds that port instead of a free one."""
    return Server(binary=binary, args=args, dev=dev, port=port, log_dir=log_dir, start_timeout=start_timeout).start()
