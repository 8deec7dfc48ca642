"""Servers started by a test with its own arguments, beside the shared one on 8899.

The way a test suite would use the server: start it on a free port (--port 0), read the
port from the "starting on" line, wait for /health, stop it by signal."""
import http.client
import os
import re
import signal
import subprocess
import time

from conftest import SERVER, SERVER_ERROR_FILES, make_client

STARTING_ON = re.compile(rb"Quiven RPC Server starting on (\[[0-9a-fA-F:.]+\]|[0-9.]+):(\d+)\r?\n")


class Instance:
    def __init__(self, tmp_path, args, env_extra=None, name="instance", preexec_fn=None):
        self.args = [str(a) for a in args]
        self.stdout_path = tmp_path / f"{name}-stdout.txt"
        self.stderr_path = tmp_path / f"{name}-stderr.txt"
        SERVER_ERROR_FILES.append(self.stderr_path)
        env = dict(os.environ)
        env["NO_COLOR"] = "1"
        env.update(env_extra or {})
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [str(SERVER), *self.args], stdout=out, stderr=err, env=env, preexec_fn=preexec_fn
            )
        self.host = None
        self.port = None

    def stdout(self):
        return self.stdout_path.read_bytes()

    def stderr(self):
        return self.stderr_path.read_bytes()

    def wait_ready(self, timeout=30):
        """Reads the bound address from standard output, then waits until /health answers."""
        deadline = time.monotonic() + timeout
        while self.port is None:
            m = STARTING_ON.search(self.stdout())
            if m:
                self.host = m.group(1).decode().strip("[]")
                self.port = int(m.group(2))
                break
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}: {self.stderr()!r}")
            assert time.monotonic() < deadline, "no start-up line naming the address"
            time.sleep(0.02)
        if self.host == "0.0.0.0":
            self.host = "127.0.0.1"
        elif self.host == "::":
            self.host = "::1"
        while True:
            try:
                conn = http.client.HTTPConnection(self.host, self.port, timeout=2)
                conn.request("GET", "/health")
                if conn.getresponse().status == 200:
                    conn.close()
                    return self
            except OSError:
                pass
            assert self.proc.poll() is None, f"server exited: {self.stderr()!r}"
            assert time.monotonic() < deadline, "/health did not answer"
            time.sleep(0.02)

    def client(self, proto="h1"):
        return make_client(proto, self.host, self.port)

    def stop(self, sig=signal.SIGTERM, timeout=60):
        """Sends `sig` and returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def assert_clean(self):
        report = self.stderr().decode(errors="replace")
        assert "Sanitizer" not in report and "runtime error:" not in report, report


def _linked():
    return subprocess.run(["ldd", str(SERVER)], capture_output=True, timeout=30).stdout


def sanitizer_build():
    """True when the binary under test carries the address sanitizer's runtime."""
    return b"libasan" in _linked()


# True when the binary under test carries ThreadSanitizer's runtime.
THREAD_SANITIZER = b"libtsan" in _linked()

# Resident-memory bounds hold for the release build's allocator. The address sanitizer's
# keeps freed memory in quarantine and pads every block; ThreadSanitizer's keeps shadow
# memory beside every block touched and hands little back; so there the tests check
# behaviour only.
MEMORY_BOUNDS_APPLY = not sanitizer_build() and not THREAD_SANITIZER


def without_descriptors_env(tmp_path):
    """Environment for a server run out of descriptors. The sanitizer build's vptr checker
    looks at memory through a pipe it opens on the spot; with no descriptor left that
    fails and every object looks broken to it, so its check is suppressed there (nothing
    changes for a release build)."""
    suppressions = tmp_path / "ubsan-suppressions.txt"
    suppressions.write_text("vptr_check:*\n")
    return {"UBSAN_OPTIONS": f"suppressions={suppressions}"}


def run_to_end(args, timeout=30):
    """Runs the binary to its end with `args` (refusals, --help, --version)."""
    env = dict(os.environ)
    env["NO_COLOR"] = "1"
    return subprocess.run([str(SERVER), *[str(a) for a in args]], capture_output=True, timeout=timeout, env=env)


class ServerUsage:
    """The server's CPU time and peak resident memory across one request."""

    def __init__(self, pid):
        self.pid = pid

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def status_kib(self, key):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise KeyError(key)

    def __enter__(self):
        # Resets the peak (VmHWM) to the current resident size.
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")
        self.rss_before = self.status_kib("VmRSS")
        self.cpu_before = self.cpu_seconds()
        return self

    def peak_mib(self):
        """How far the peak rose above the resident size at the start, so far."""
        return (self.status_kib("VmHWM") - self.rss_before) / 1024

    def __exit__(self, *exc):
        self.cpu = self.cpu_seconds() - self.cpu_before
        self.peak_growth_mib = self.peak_mib()
        return False
