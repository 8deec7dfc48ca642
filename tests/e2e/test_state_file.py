"""State files: --state FILE and --state-interval SECONDS.

A ledger saved on SIGTERM comes back byte for byte; a save taken while transfers run
balances exactly; a damaged file is refused and left alone."""
import json
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import zlib

import pytest

from conftest import PROTOS, SERVER, rpc
from instance import Instance, run_to_end

GENESIS = "qvenx1genesis" + "0" * 32
GENESIS_SUPPLY = 10**18
FEE = 4750
CREATION_FEE = 1_940_000


def result(client, method, params):
    body = json.loads(rpc(client, method, params))
    assert "result" in body, body
    return body["result"]


def saved_lines(stdout):
    return [line for line in stdout.decode().splitlines() if "Ledger saved to" in line]


def build_a_varied_ledger(c, tag):
    """Transfers, airdrops, token and pool calls; returns the addresses, signatures and mints used."""
    a, b, lonely = f"{tag}-alice", f"{tag}-bob", f"{tag}-lonely"
    signatures = [result(c, "requestAirdrop", [a, 50_000_000])]
    signatures += [result(c, "sendTransaction", [GENESIS, a, 1_000_000])]
    signatures += [result(c, "sendTransaction", [a, b, 12_345])]
    signatures += [result(c, "sendTransaction", [a, a, 1])]
    signatures += [result(c, "requestAirdrop", [lonely, 0])]
    gold = result(c, "createToken", [{"name": "Gold", "symbol": "GLD", "decimals": 6, "supply": 1000, "authority": a,
                                      "uri": "https://example.invalid/gold.json"}])["mint_address"]
    free = result(c, "createToken", [{"name": "Free", "symbol": "FRE", "decimals": 0, "supply": 5,
                                      "authority": "nobody"}])["mint_address"]
    result(c, "mintTokens", [gold, 250])
    assert b"Token account not found" in rpc(c, "transferToken", [a, b, gold, 1])
    result(c, "swap", ["QUIVEN", "DURAZA", 777, a])
    result(c, "addLiquidity", ["QUIVEN-DURAZA", 10, 20])
    return [a, b, lonely, GENESIS, "never-seen"], signatures, [gold, free]


def read_answers(c, addresses, signatures, mints):
    """The bytes of every read method over what the ledger holds (uptime-dependent fields left out)."""
    calls = []
    for address in addresses:
        calls += [("getBalance", [address]), ("getAccountInfo", [address]), ("getAccountInfo", [address, {"encoding": "base64"}]),
                  ("getWalletTokens", [address]), ("getTokenAccountsByOwner", [address])]
        for mint in mints:
            calls.append(("getTokenAccountBalance", [address + "-" + mint]))
    calls.append(("getMultipleAccounts", [addresses]))
    for signature in signatures:
        calls.append(("getTransaction", [signature]))
    calls.append(("getSignatureStatuses", [signatures]))
    calls += [("getEpochInfo", []), ("getSlot", []), ("getBlockHeight", []), ("getSupply", []),
              ("getBlocks", [0, 10]), ("getLatestBlockhash", [])]
    answers = {json.dumps(call): rpc(c, *call) for call in calls}
    stats = json.loads(rpc(c, "getNetworkStats", []))["result"]
    for key in ("tps", "uptime", "uptime_seconds", "avgTps", "currentTps"):
        stats.pop(key, None)
    answers["getNetworkStats minus live figures"] = json.dumps(stats, sort_keys=True)
    return answers


@pytest.mark.parametrize("proto", PROTOS)
def test_round_trip_through_sigterm_answers_every_read_exactly_as_before(tmp_path, proto):
    path = tmp_path / "ledger.qvs"
    first = Instance(tmp_path, ["--port", "0", "--state", path], name="first").wait_ready()
    assert f"📂 No state file at {path} yet: starting from genesis".encode() in first.stdout()
    c = first.client(proto)
    try:
        addresses, signatures, mints = build_a_varied_ledger(c, "rt-" + os.urandom(4).hex())
        before = read_answers(c, addresses, signatures, mints)
    finally:
        c.close()
    assert first.stop(signal.SIGTERM) == 0
    first.assert_clean()
    assert first.stderr() == b""
    saved = saved_lines(first.stdout())
    assert len(saved) == 1 and first.stdout().decode().splitlines()[-1] == saved[0]
    assert f"Ledger saved to {path} (4 accounts, 3 transactions, " in saved[0], saved[0]

    second = Instance(tmp_path, ["--port", "0", "--state", path], name="second").wait_ready()
    assert f"📂 Ledger loaded from {path} (4 accounts, 3 transactions)".encode() in second.stdout()
    c = second.client(proto)
    try:
        after = read_answers(c, addresses, signatures, mints)
    finally:
        c.close()
    assert second.stop(signal.SIGINT) == 0
    second.assert_clean()
    assert list(after) == list(before)
    for call in before:
        assert after[call] == before[call], call


def test_sigint_saves_too_and_a_periodic_save_happens_while_serving(tmp_path):
    path = tmp_path / "ledger.qvs"
    inst = Instance(tmp_path, ["--port", "0", "--state", path, "--state-interval", "1"]).wait_ready()
    try:
        c = inst.client()
        result(c, "requestAirdrop", ["periodic", 4242])
        c.close()
        deadline = time.monotonic() + 30
        while len(saved_lines(inst.stdout())) < 2:
            assert time.monotonic() < deadline, "no periodic save"
            time.sleep(0.1)
        # A copy of a periodic save, taken while the first server still runs, loads.
        copy = tmp_path / "copy.qvs"
        shutil.copyfile(path, copy)
        other = Instance(tmp_path, ["--port", "0", "--state", copy], name="other").wait_ready()
        c = other.client()
        assert result(c, "getBalance", ["periodic"])["value"] == 4242
        c.close()
        other.kill()
    finally:
        code = inst.stop(signal.SIGINT)
    assert code == 0
    assert not (tmp_path / "ledger.qvs.tmp").exists()


def valid_state_file(tmp_path):
    path = tmp_path / "valid.qvs"
    inst = Instance(tmp_path, ["--port", "0", "--state", path], name="maker").wait_ready()
    c = inst.client()
    result(c, "requestAirdrop", ["someone", 5])
    result(c, "sendTransaction", [GENESIS, "someone", 5])
    c.close()
    assert inst.stop() == 0
    return path.read_bytes()


def newer_version(data):
    header = bytearray(data[:32])
    header[8:12] = struct.pack("<I", 4)
    header[28:32] = struct.pack("<I", zlib.crc32(bytes(header[:28])))
    return bytes(header) + data[32:]


def resealed(data):
    """The payload length and both checksums made right again, as a hand edit would leave them."""
    payload = data[32:]
    header = bytearray(data[:32])
    header[16:28] = struct.pack("<QI", len(payload), zlib.crc32(payload))
    header[28:32] = struct.pack("<I", zlib.crc32(bytes(header[:28])))
    return bytes(header) + payload


def richer(data):
    """The account "someone" (10 lamports in valid_state_file) given 10^18 more, checksums fixed."""
    record = b"\x07\0\0\0someone\x06\0\0\0system\0\0\0\0"
    at = data.index(record + struct.pack("<Q", 10)) + len(record)
    return resealed(data[:at] + struct.pack("<Q", 10 + 10**18) + data[at + 8 :])


def flip(data, at):
    return data[:at] + bytes([data[at] ^ 0x40]) + data[at + 1 :]


DAMAGES = [
    ("empty", lambda d: b"", "truncated: the file is empty"),
    ("header cut", lambda d: d[:20], "truncated: 20 of the 32 header bytes"),
    ("data cut", lambda d: d[:-7], "truncated: %d of %d data bytes"),
    ("payload byte", lambda d: flip(d, len(d) - 10), "corrupted: checksum mismatch (stored "),
    ("header byte", lambda d: flip(d, 17), "corrupted: header checksum mismatch"),
    ("newer version", newer_version, "written by a newer version (state format 4; this program reads format 3)"),
    ("balance raised", richer, "corrupted: the accounts hold "),
    ("not a state file", lambda d: b'{"accounts":[]}\n', "not a state file: wrong magic number"),
]


@pytest.mark.parametrize("make,problem", [d[1:] for d in DAMAGES], ids=[d[0] for d in DAMAGES])
def test_damaged_state_file_is_refused_and_left_untouched(tmp_path, make, problem):
    good = valid_state_file(tmp_path)
    bad = make(good)
    if "%d" in problem:
        problem = problem % (len(bad) - 32, len(good) - 32)
    path = tmp_path / "bad.qvs"
    path.write_bytes(bad)
    before = os.stat(path)
    proc = run_to_end(["--port", "0", "--state", path])
    assert proc.returncode == 2
    assert proc.stdout == b""
    line = proc.stderr.decode()
    assert line.startswith(f"quiven-rpc-server: cannot load state file '{path}': {problem}"), line
    assert line.count("\n") == 1 and line.endswith("\n")
    assert path.read_bytes() == bad
    assert os.stat(path).st_mtime_ns == before.st_mtime_ns
    assert sorted(os.listdir(tmp_path)) == sorted(set(os.listdir(tmp_path)) - {"bad.qvs.tmp"})


def test_a_fifo_is_refused_at_once_instead_of_holding_the_start(tmp_path):
    path = tmp_path / "ledger.qvs"
    os.mkfifo(path)
    proc = run_to_end(["--port", "0", "--state", path], timeout=10)
    assert proc.returncode == 2
    assert proc.stderr == f"quiven-rpc-server: cannot load state file '{path}': not a regular file\n".encode()


def test_a_large_file_is_judged_by_its_header_before_it_is_read(tmp_path):
    """512 MiB whose header says 100 bytes: refused for its length without touching the rest."""
    path = tmp_path / "large.qvs"
    header = bytearray(b"QVNLEDGR" + struct.pack("<IIQI", 2, 0, 100, 0))
    header += struct.pack("<I", zlib.crc32(bytes(header)))
    with open(path, "wb") as f:
        f.write(header)
        f.truncate(512 << 20)
    # The peak memory of the server alone: measured from a process whose only child it is.
    probe = ("import resource, subprocess, sys; "
             "p = subprocess.run(sys.argv[1:], capture_output=True, timeout=60); "
             "sys.stdout.write('%d %d ' % (p.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)); "
             "sys.stdout.buffer.write(p.stderr)")
    out = subprocess.run([sys.executable, "-c", probe, str(SERVER), "--port", "0", "--state", str(path)],
                         capture_output=True, timeout=90).stdout
    code, peak_kib, line = out.split(b" ", 2)
    assert int(code) == 2
    expected = f"quiven-rpc-server: cannot load state file '{path}': corrupted: {(512 << 20) - 132} bytes after the end of the data\n"
    assert line == expected.encode()
    assert int(peak_kib) < 64 * 1024, f"{int(peak_kib) // 1024} MiB at the peak"


def test_a_file_of_the_first_format_answers_as_the_program_that_saved_it(tmp_path):
    """Made by the previous program (format 1): every read answers byte for byte as that program did
    before it saved, and the next save is in the current format."""
    data = pathlib.Path(__file__).parent / "data"
    recorded = json.loads((data / "state-format-1.json").read_text())
    path = tmp_path / "ledger.qvs"
    shutil.copyfile(data / "state-format-1.qvs", path)
    inst = Instance(tmp_path, ["--port", "0", "--state", path], name="upgraded").wait_ready()
    c = inst.client()
    answers = read_answers(c, recorded["addresses"], recorded["signatures"], recorded["mints"])
    c.close()
    assert {k: v.decode() if isinstance(v, bytes) else v for k, v in answers.items()} == recorded["answers"]
    assert inst.stop() == 0
    assert struct.unpack("<I", path.read_bytes()[8:12]) == (3,)


@pytest.mark.parametrize("where,problem", [
    ("missing-dir/ledger.qvs", "no such file, and no directory '{tmp}/missing-dir' to create it in"),
    (".", "not a regular file"),
])
def test_unusable_state_path_is_refused(tmp_path, where, problem):
    path = str(tmp_path / where) if where != "." else str(tmp_path)
    proc = run_to_end(["--port", "0", "--state", path])
    assert proc.returncode == 2
    assert proc.stdout == b""
    expected = problem.format(tmp=tmp_path)
    assert proc.stderr == f"quiven-rpc-server: cannot load state file '{path}': {expected}\n".encode()


def conservation_holds(inst, addresses, airdropped, airdrops, charges, swapped):
    """genesis + airdrops == balances + fees + token-creation charges + swap debits, in the loaded ledger."""
    c = inst.client()
    try:
        balances = sum(result(c, "getBalance", [a])["value"] for a in addresses)
        count = result(c, "getEpochInfo", [])["transactionCount"]
    finally:
        c.close()
    transfers = count - airdrops
    assert GENESIS_SUPPLY + airdropped == balances + FEE * transfers + charges + swapped
    return transfers


@pytest.mark.concurrency
def test_saves_taken_while_transfers_run_balance_exactly(tmp_path):
    path = tmp_path / "busy.qvs"
    tag = "busy-" + os.urandom(4).hex()
    senders = [f"{tag}-s{i}" for i in range(4)]
    recipients = [f"{tag}-r{i}" for i in range(8)]
    inst = Instance(tmp_path, ["--port", "0", "--threads", "2", "--state", path, "--state-interval", "1"]).wait_ready()
    c = inst.client()
    for s in senders:
        result(c, "requestAirdrop", [s, 10**12])
    result(c, "createToken", [{"name": "N", "symbol": "N", "decimals": 0, "supply": 1, "authority": senders[0]}])
    result(c, "swap", ["QUIVEN", "DURAZA", 1000, senders[1]])
    c.close()
    airdrops, airdropped, charges, swapped = len(senders), 10**12 * len(senders), CREATION_FEE, 1000
    addresses = [GENESIS, *senders, *recipients]

    acknowledged = []
    stop = threading.Event()

    def send(index):
        client = inst.client("h1" if index % 2 else "h2c")
        n = 0
        try:
            while not stop.is_set():
                sender = GENESIS if n % 3 == 0 else senders[(index + n) % len(senders)]
                sig = result(client, "sendTransaction", [sender, recipients[(index * 3 + n) % len(recipients)], 1 + n])
                acknowledged.append(sig)
                n += 1
        except (OSError, ConnectionError, Exception):
            pass  # the server went away under us: expected after the signal
        finally:
            try:
                client.close()
            except OSError:
                pass

    workers = [threading.Thread(target=send, args=(i,)) for i in range(4)]
    for w in workers:
        w.start()
    # Wait for a periodic save taken under load and keep a copy of it.
    deadline = time.monotonic() + 60
    while len(saved_lines(inst.stdout())) < 2 or len(acknowledged) < 200:
        assert time.monotonic() < deadline, "no periodic save under load"
        time.sleep(0.05)
    periodic = tmp_path / "periodic.qvs"
    shutil.copyfile(path, periodic)
    time.sleep(0.3)
    answered_before_signal = list(acknowledged)
    assert inst.stop(signal.SIGTERM) == 0
    stop.set()
    for w in workers:
        w.join(timeout=30)
    inst.assert_clean()

    for name, file in (("periodic", periodic), ("final", path)):
        loaded = Instance(tmp_path, ["--port", "0", "--state", file], name=f"loaded-{name}").wait_ready()
        try:
            transfers = conservation_holds(loaded, addresses, airdropped, airdrops, charges, swapped)
            assert transfers > 2
            if name == "final":
                # Everything a client was told succeeded before the signal is in the file.
                assert transfers >= len(answered_before_signal)
                c = loaded.client()
                statuses = []
                for i in range(0, len(answered_before_signal), 100):
                    statuses += result(c, "getSignatureStatuses", [answered_before_signal[i : i + 100]])["value"]
                c.close()
                assert None not in statuses
        finally:
            loaded.kill()
