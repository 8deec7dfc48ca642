"""pytest plugin: one server per test session, a client, and a ledger reverted after every test.

Fixtures:
  quiven_server   (session)  the running Server (url, ws_url, port, stdout(), stderr())
  quiven_client   (session)  a Client of it; nothing is undone between tests
  quiven          (function) the same Client; the ledger is snapshotted before the test
                             and reverted to that snapshot after it
  quiven_server_binary, quiven_server_args (session): override them in conftest.py to
                             choose the binary or the extra arguments in code

Settings (command line first, then the environment, then pytest.ini):
  --quiven-server PATH, $QUIVEN_SERVER, ini quiven_server   the binary (else PATH)
  --quiven-args "ARGS",  ini quiven_args                     extra server arguments
  ini quiven_start_timeout                                   seconds to wait for /health (30)
  --quiven-timings                                           time spent isolating tests, in the summary
"""
import os
import shlex
import time

import pytest

from .server import Server

_TIMINGS = pytest.StashKey()


class _Timings:
    def __init__(self):
        self.tests = 0
        self.snapshot = 0.0
        self.restore = 0.0


def pytest_addoption(parser):
    group = parser.getgroup("quiven", "Quiven RPC Server")
    group.addoption("--quiven-server", dest="quiven_server", metavar="PATH", help="the quiven-rpc-server binary")
    group.addoption("--quiven-args", dest="quiven_args", metavar="ARGS", help="extra server arguments, split like a shell line")
    group.addoption(
        "--quiven-timings",
        dest="quiven_timings",
        action="store_true",
        help="report the time the `quiven` fixture spends in snapshot and revert per test",
    )
    parser.addini("quiven_server", "path of quiven-rpc-server, relative to the ini file (default: $QUIVEN_SERVER, then PATH)")
    parser.addini("quiven_args", "extra arguments for the server, e.g. --slot-time 400", type="args", default=[])
    parser.addini("quiven_start_timeout", "seconds to wait until the server answers /health", default="30")


def pytest_configure(config):
    config.stash[_TIMINGS] = _Timings()


@pytest.fixture(scope="session")
def quiven_server_binary(pytestconfig):
    option = pytestconfig.getoption("quiven_server")
    if option:
        return os.path.abspath(option)
    if os.environ.get("QUIVEN_SERVER"):
        return None  # find_binary reads it
    ini = pytestconfig.getini("quiven_server")
    if ini:
        base = pytestconfig.inipath.parent if pytestconfig.inipath else pytestconfig.rootpath
        return str((base / ini).resolve())
    return None


@pytest.fixture(scope="session")
def quiven_server_args(pytestconfig):
    args = list(pytestconfig.getini("quiven_args"))
    option = pytestconfig.getoption("quiven_args")
    if option:
        args += shlex.split(option)
    return args


@pytest.fixture(scope="session")
def quiven_server(quiven_server_binary, quiven_server_args, pytestconfig, tmp_path_factory):
    server = Server(
        binary=quiven_server_binary,
        args=quiven_server_args,
        # Under pytest's temporary folder, so the server's log outlives a failed run.
        log_dir=tmp_path_factory.mktemp("quiven-server"),
        start_timeout=float(pytestconfig.getini("quiven_start_timeout")),
    )
    server.start()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def quiven_client(quiven_server):
    client = quiven_server.client()
    yield client
    client.close()


@pytest.fixture
def quiven(quiven_client, pytestconfig):
    timings = pytestconfig.stash[_TIMINGS]
    started = time.perf_counter()
    snapshot_id = quiven_client.snapshot()
    timings.snapshot += time.perf_counter() - started
    yield quiven_client
    started = time.perf_counter()
    try:
        quiven_client.revert(snapshot_id)
    except Exception as error:
        raise RuntimeError(
            f"the ledger could not be put back as it was before this test (snapshot {snapshot_id}): {error}; "
            "a test that reverts to older snapshots or resets the ledger should use quiven_client"
        ) from error
    # Released at once: a held snapshot keeps recording what changes after it.
    quiven_client.release(snapshot_id)
    timings.restore += time.perf_counter() - started
    timings.tests += 1


def pytest_terminal_summary(terminalreporter, config):
    timings = config.stash.get(_TIMINGS, None)
    if not config.getoption("quiven_timings") or timings is None or timings.tests == 0:
        return
    n = timings.tests
    terminalreporter.write_line(
        f"quiven: {n} tests isolated; per test {1e3 * (timings.snapshot + timings.restore) / n:.3f} ms "
        f"(snapshot {1e3 * timings.snapshot / n:.3f} ms, revert and release {1e3 * timings.restore / n:.3f} ms)"
    )
