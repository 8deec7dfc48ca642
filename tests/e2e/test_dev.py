"""--dev and --seed: snapshots and revert, arranged balances, reset, seeded identifiers.

A revert must give back every read answer byte for byte, keep its snapshot for the next
test, discard the later ones, and never cut a concurrent transfer in half."""
import json
import signal
import threading

import pytest

from conftest import PROTOS, make_client, rpc
from instance import Instance
from test_state_file import GENESIS, FEE, build_a_varied_ledger, read_answers

DEV_METHODS = ["dev_snapshot", "dev_revert", "dev_releaseSnapshot", "dev_setBalance", "dev_setTokenBalance",
               "dev_reset"]
NEVER_STORED = "1" * 64


def result(c, method, params):
    body = json.loads(rpc(c, method, params))
    assert "result" in body, (method, params, body)
    return body["result"]


def error(c, method, params):
    body = json.loads(rpc(c, method, params))
    assert "error" in body, (method, params, body)
    return body["error"]["code"], body["error"]["message"]


def status_minus_live_figures(c):
    answer = json.loads(c.request("GET", "/status").body)
    for key in ("tps", "uptime", "uptime_seconds"):
        answer.pop(key, None)
    return answer


@pytest.fixture
def dev(tmp_path):
    inst = Instance(tmp_path, ["--port", "0", "--dev"], name="dev").wait_ready()
    yield inst
    inst.kill()
    inst.assert_clean()


@pytest.mark.parametrize("proto", PROTOS)
@pytest.mark.parametrize("method", DEV_METHODS)
def test_a_dev_name_without_dev_is_an_unknown_method(server, proto, method):
    c = make_client(proto)
    try:
        expected = ('{"error":{"code":-32601,"message":"Method not found: %s"},"id":1,"jsonrpc":"2.0"}'
                    % method).encode()
        assert rpc(c, method, []) == expected
    finally:
        c.close()


def make_changes(c, tag, mint):
    """Transfers, airdrops, token and pool calls and arranged balances; returns the new signatures and mints."""
    addresses, signatures, mints = build_a_varied_ledger(c, tag)
    result(c, "dev_setBalance", [GENESIS, 10**17])
    result(c, "dev_setBalance", [f"{tag}-arranged", 77])
    result(c, "dev_setBalance", [f"{tag}-alice", 0])
    assert result(c, "dev_setTokenBalance", [f"{tag}-alice", mint, 500]) == f"{tag}-alice-{mint}"
    assert result(c, "dev_setTokenBalance", ["base-alice", mint, 9]) == f"base-alice-{mint}"
    result(c, "transferToken", [f"{tag}-alice", "base-bob", mint, 100])
    result(c, "mintTokens", [mint, 3])
    return signatures, mints


@pytest.mark.parametrize("proto", PROTOS)
def test_a_revert_gives_back_every_read_answer_and_the_snapshot_serves_again(dev, proto):
    c = dev.client(proto)
    try:
        base_addresses, base_signatures, base_mints = build_a_varied_ledger(c, "base")
        result(c, "dev_setTokenBalance", ["base-alice", base_mints[0], 40])
        snapshot = result(c, "dev_snapshot", [])
        # Addresses the changes will touch are known in advance: their answers before the
        # snapshot are the ones to come back.
        addresses = base_addresses + [f"round{i}-{who}" for i in (1, 2) for who in
                                      ("alice", "bob", "lonely", "arranged")]
        before = read_answers(c, addresses, base_signatures, base_mints)
        status_before = status_minus_live_figures(c)
        unknown_transaction = rpc(c, "getTransaction", [NEVER_STORED])
        for round_tag in ("round1", "round2"):
            signatures, mints = make_changes(c, round_tag, base_mints[0])
            assert read_answers(c, addresses, base_signatures, base_mints) != before
            assert result(c, "dev_revert", [snapshot]) is True
            assert read_answers(c, addresses, base_signatures, base_mints) == before, round_tag
            assert status_minus_live_figures(c) == status_before
            for signature in signatures:
                assert rpc(c, "getTransaction", [signature]) == unknown_transaction
            for mint in mints:
                assert error(c, "getTokenAccountBalance", [f"{round_tag}-alice-{mint}"])[0] == -32602
                assert error(c, "mintTokens", [mint, 1]) == (-32000, "Mint not found")
    finally:
        c.close()


def test_nested_snapshots_and_the_discard_rule(dev):
    c = dev.client()
    try:
        def balance():
            return result(c, "getBalance", ["nest"])["value"]

        ids = []
        for lamports in (1, 2, 3):
            ids.append(result(c, "dev_snapshot", []))
            result(c, "dev_setBalance", ["nest", lamports])
        assert ids == sorted(set(ids))
        assert result(c, "dev_revert", [ids[2]]) is True and balance() == 2
        assert result(c, "dev_revert", [ids[1]]) is True and balance() == 1
        # The one after it is gone; a refusal changes nothing.
        result(c, "dev_setBalance", ["nest", 50])
        assert error(c, "dev_revert", [ids[2]]) == (-32602, f"Unknown snapshot: {ids[2]}")
        assert balance() == 50
        # A new snapshot never takes a discarded id.
        newer = result(c, "dev_snapshot", [])
        assert newer > ids[2]
        assert result(c, "dev_revert", [ids[0]]) is True and balance() == 0
        assert error(c, "dev_revert", [newer])[0] == -32602
        # Releasing the oldest drops everything; the ledger stays as it is.
        result(c, "dev_setBalance", ["nest", 9])
        assert result(c, "dev_releaseSnapshot", [ids[0]]) is True
        assert balance() == 9
        for method in ("dev_revert", "dev_releaseSnapshot"):
            assert error(c, method, [ids[0]]) == (-32602, f"Unknown snapshot: {ids[0]}")
    finally:
        c.close()


BAD_PARAMS = [
    ("dev_revert", [], "Invalid snapshot id"),
    ("dev_revert", ["1"], "Invalid snapshot id"),
    ("dev_revert", [-1], "Invalid snapshot id"),
    ("dev_revert", None, "Invalid snapshot id"),
    ("dev_revert", [12345], "Unknown snapshot: 12345"),
    ("dev_releaseSnapshot", [1.5], "Invalid snapshot id"),
    ("dev_releaseSnapshot", [0], "Unknown snapshot: 0"),
    ("dev_setBalance", [], "Invalid address"),
    ("dev_setBalance", ["x"], "Invalid lamports"),
    ("dev_setBalance", ["x", -5], "Invalid lamports"),
    ("dev_setBalance", ["x", 2**64], "Invalid lamports"),
    ("dev_setTokenBalance", [5, "m", 1], "Invalid owner"),
    ("dev_setTokenBalance", ["o", None, 1], "Invalid mint"),
    ("dev_setTokenBalance", ["o", "m", "1"], "Invalid amount"),
]


@pytest.mark.parametrize("proto", PROTOS)
def test_bad_params_are_refused_and_change_nothing(dev, proto):
    c = dev.client(proto)
    try:
        before = read_answers(c, [GENESIS, "x", "o"], [], ["m", "no-such-mint"])
        for method, params, message in BAD_PARAMS:
            assert error(c, method, params) == (-32602, message), (method, params)
        assert error(c, "dev_setTokenBalance", ["o", "no-such-mint", 1]) == (-32000, "Mint not found")
        assert read_answers(c, [GENESIS, "x", "o"], [], ["m", "no-such-mint"]) == before
        assert result(c, "dev_setBalance", ["x", 2**64 - 1]) is True
        assert result(c, "getBalance", ["x"])["value"] == 2**64 - 1
    finally:
        c.close()


def transfer_while(dev, control, rounds):
    """Two senders move lamports to each other from their own connections while `control`
    runs on a third; returns every acknowledged signature."""
    acknowledged, failures = [], []
    stop = threading.Event()

    def send(sender, recipient):
        c = dev.client()
        try:
            while not stop.is_set():
                body = json.loads(rpc(c, "sendTransaction", [sender, recipient, 1000]))
                if "result" in body:
                    acknowledged.append(body["result"])
        except Exception as e:  # reported in the test's thread
            failures.append(repr(e))
        finally:
            c.close()

    threads = [threading.Thread(target=send, args=pair) for pair in (("ra", "rb"), ("rb", "ra"))]
    for t in threads:
        t.start()
    c = dev.client()
    try:
        for _ in range(rounds):
            control(c)
    finally:
        stop.set()
        for t in threads:
            t.join(60)
        c.close()
    assert not failures, failures
    return acknowledged


@pytest.mark.concurrency
@pytest.mark.parametrize("control", ["dev_revert", "dev_reset"])
def test_revert_and_reset_under_concurrent_transfers_keep_the_books(dev, control):
    c = dev.client()
    arranged = 10**9
    result(c, "dev_setBalance", ["ra", arranged])
    result(c, "dev_setBalance", ["rb", arranged])
    snapshot = result(c, "dev_snapshot", [])
    count_at_snapshot = result(c, "getEpochInfo", [])["transactionCount"]

    def revert(control_client):
        assert result(control_client, "dev_revert", [snapshot]) is True

    def reset(control_client):
        assert result(control_client, "dev_reset", []) is True

    acknowledged = transfer_while(dev, revert if control == "dev_revert" else reset, 30)
    assert acknowledged
    statuses = result(c, "getSignatureStatuses", [acknowledged])["value"]
    landed = sum(s is not None for s in statuses)
    balances = result(c, "getBalance", ["ra"])["value"] + result(c, "getBalance", ["rb"])["value"]
    count = result(c, "getEpochInfo", [])["transactionCount"]
    if control == "dev_revert":
        # Every transfer either came after the last revert, whole, or is gone, whole.
        assert balances + FEE * landed == 2 * arranged
        assert count == count_at_snapshot + landed
    else:
        # After a reset the arranged balances are gone with the snapshot; what landed after
        # the last reset was refused or drew on nothing.
        assert landed == 0 and balances == 0
        assert result(c, "getBalance", [GENESIS])["value"] == 10**18
        assert error(c, "dev_revert", [snapshot])[0] == -32602
    c.close()


def run_script(inst):
    c = inst.client()
    try:
        answers = [rpc(c, "requestAirdrop", ["seeded", 10**9])]
        signature = json.loads(rpc(c, "sendTransaction", ["seeded", "other", 5]))["result"]
        answers += [signature.encode(), rpc(c, "getTransaction", [signature])]
        answers.append(rpc(c, "createToken", [{"name": "S", "symbol": "S", "decimals": 2, "supply": 1,
                                                "authority": "seeded"}]))
        answers.append(rpc(c, "swap", ["QUIVEN", "DURAZA", 1, "seeded"]))
        return answers
    finally:
        c.close()


def test_the_same_seed_answers_the_same_script_byte_for_byte(tmp_path):
    runs = {}
    for name, args in (("a", ["--seed", "42"]), ("b", ["--seed=42", "--dev"]), ("c", ["--seed", "43"])):
        inst = Instance(tmp_path, ["--port", "0", *args], name=name).wait_ready()
        try:
            runs[name] = run_script(inst)
        finally:
            inst.kill()
    # getTransaction's blockTime follows the wall clock; the seconds may differ.
    def steady(answers):
        return [a for i, a in enumerate(answers) if i != 2]
    assert steady(runs["a"]) == steady(runs["b"])
    assert json.loads(runs["a"][2])["result"]["transaction"] == json.loads(runs["b"][2])["result"]["transaction"]
    assert all(x != y for x, y in zip(steady(runs["a"]), steady(runs["c"])))


def test_a_save_with_snapshots_held_saves_the_current_ledger_and_reset_goes_back_to_the_loaded_one(tmp_path):
    path = tmp_path / "ledger.qvs"
    first = Instance(tmp_path, ["--port", "0", "--dev", "--state", path], name="first").wait_ready()
    c = first.client()
    base_addresses, base_signatures, mints = build_a_varied_ledger(c, "kept")
    result(c, "dev_snapshot", [])
    later_addresses, later_signatures, later_mints = build_a_varied_ledger(c, "later")
    result(c, "dev_setBalance", ["kept-arranged", 31])
    result(c, "dev_snapshot", [])
    everything = (base_addresses + later_addresses + ["kept-arranged"], base_signatures + later_signatures,
                  mints + later_mints)
    saved = read_answers(c, *everything)
    c.close()
    assert first.stop(signal.SIGTERM) == 0
    first.assert_clean()

    second = Instance(tmp_path, ["--port", "0", "--dev", "--state", path], name="second").wait_ready()
    c = second.client()
    try:
        assert read_answers(c, *everything) == saved
        # The snapshots were not saved.
        assert error(c, "dev_revert", [1])[0] == -32602
        result(c, "dev_snapshot", [])
        build_a_varied_ledger(c, "after-load")
        result(c, "dev_setBalance", ["kept-alice", 1])
        assert result(c, "dev_reset", []) is True
        assert read_answers(c, *everything) == saved
        assert error(c, "dev_revert", [1])[0] == -32602
    finally:
        c.close()
        second.kill()
