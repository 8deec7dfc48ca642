"""The client against the real server: errors, arranged balances, snapshots, fixtures, slots, clock."""
import json

import pytest

from conftest import GENESIS, REPO
from quiven_testkit import DEV_METHODS, METHODS, RpcError, TransportError


def test_method_names_follow_the_api_description():
    described = json.loads((REPO / "docs" / "openrpc.json").read_text())["methods"]
    dev = [m["name"] for m in described if any(t.get("name") == "dev" for t in m.get("tags", []))]
    plain = [m["name"] for m in described if m["name"] not in dev]
    assert (sorted(plain), sorted(dev)) == (sorted(METHODS), sorted(DEV_METHODS))


@pytest.mark.parametrize(
    "method, params, code, message",
    [
        ("getBlock", [], -32602, "Invalid slot"),
        ("transfer", [], -32601, "Method not found: transfer"),
        ("sendTransaction", ["nobody-at-all", "x", 1], -32000, "Insufficient balance: have 0 lamports, need 4751 lamports"),
        ("dev_revert", [987654321], -32602, "Unknown snapshot: 987654321"),
    ],
)
def test_error_answers_raise_rpc_error_with_code_and_message(quiven_client, method, params, code, message):
    with pytest.raises(RpcError) as failure:
        quiven_client.call(method, *params)
    error = failure.value
    assert (error.method, error.code, error.message) == (method, code, message)
    assert str(error) == f"{method}: {error.message} (code {error.code})"


def test_methods_are_attributes_and_a_misspelt_one_fails_at_once(quiven_client):
    assert quiven_client.getVersion()["quiven-version"] == "2.1.0"
    assert quiven_client.getBlocks(7, 9) == [7, 8, 9]
    with pytest.raises(AttributeError, match="getBalanse"):
        quiven_client.getBalanse


def test_a_body_the_server_refuses_raises_transport_error_and_the_client_goes_on(quiven_client):
    with pytest.raises(TransportError) as failure:
        quiven_client.getBalance("x" * (2 * 1024 * 1024))
    assert failure.value.status == 413
    assert quiven_client.getHealth() == "ok"


def test_set_balance_and_set_token_balance_arrange_what_the_readers_answer(quiven, fresh_address):
    owner = fresh_address("owner")
    assert quiven.set_balance(owner, 2_500_000_000) is True
    assert quiven.balance(owner) == 2_500_000_000
    mint = quiven.createToken({"name": "Kit", "symbol": "KIT", "decimals": 6, "supply": 10**9, "authority": GENESIS})["mint_address"]
    account = quiven.set_token_balance(owner, mint, 1_500_000)
    assert account == f"{owner}-{mint}"
    assert quiven.getTokenAccountBalance(account)["value"]["uiAmountString"] == "1.500000000"
    # Set, not added: a second call replaces the amount.
    quiven.set_token_balance(owner, mint, 7)
    assert quiven.getTokenAccountBalance(account)["value"]["amount"] == "7"


def test_a_snapshot_is_reverted_to_again_and_again(quiven, fresh_address):
    who = fresh_address()
    quiven.set_balance(who, 100)
    snapshot_id = quiven.snapshot()
    for amount in (1, 2):
        quiven.set_balance(who, amount)
        assert quiven.revert(snapshot_id) is True
        assert quiven.balance(who) == 100
    assert quiven.release(snapshot_id) is True
    with pytest.raises(RpcError):
        quiven.revert(snapshot_id)


def test_isolated_undoes_what_happens_inside(quiven, fresh_address):
    who = fresh_address()
    with quiven.isolated():
        quiven.set_balance(who, 5)
        assert quiven.balance(who) == 5
    assert quiven.balance(who) == 0


def test_load_fixture_runs_once_then_reverts_and_rebuilds_when_its_snapshot_is_discarded(quiven, fresh_address):
    runs = []
    who = fresh_address("funded")

    def funded(client):
        runs.append(client.getSlot())
        client.set_balance(who, 5_000_000)
        return {"who": who, "run": len(runs)}

    before = quiven.snapshot()
    first = quiven.load_fixture(funded)
    quiven.sendTransaction(who, fresh_address(), 1000)
    assert quiven.balance(who) < 5_000_000
    again = quiven.load_fixture(funded)
    assert again is first and len(runs) == 1
    assert quiven.balance(who) == 5_000_000

    # Reverting to a snapshot older than the fixture's discards the fixture's snapshot.
    quiven.revert(before)
    assert quiven.balance(who) == 0
    rebuilt = quiven.load_fixture(funded)
    assert rebuilt["run"] == 2 and quiven.balance(who) == 5_000_000


def test_reset_goes_back_to_genesis_and_forgets_every_fixture(quiven_client, fresh_address):
    runs = []
    who = fresh_address()

    def funded(client):
        runs.append(1)
        client.set_balance(who, 9)

    quiven_client.load_fixture(funded)
    assert quiven_client.reset() is True
    assert quiven_client.balance(who) == 0
    assert quiven_client.getEpochInfo()["transactionCount"] == 0
    quiven_client.load_fixture(funded)
    assert len(runs) == 2 and quiven_client.balance(who) == 9


def test_mine_seals_a_block_per_slot_holding_the_transfers_of_its_slot(quiven, fresh_address):
    start = quiven.getSlot()
    signature = quiven.sendTransaction(GENESIS, fresh_address(), 1)
    assert quiven.mine(3) == start + 3
    assert quiven.getSlot() == start + 3
    block = quiven.getBlock(start)
    assert signature in block["transactions"]
    assert [quiven.getBlock(s)["parentSlot"] for s in (start + 1, start + 2)] == [start, start + 1]
    assert quiven.getBlock(start + 3) is None  # the current slot is not sealed yet
    assert quiven.mine() == start + 4


def test_the_clock_is_set_and_moved_and_stamps_transfers(quiven, fresh_address):
    assert quiven.time.set(2_000_000_000) is True
    assert quiven.time.increase(60) == 2_000_000_060
    signature = quiven.sendTransaction(GENESIS, fresh_address(), 1)
    assert quiven.getTransaction(signature)["blockTime"] == 2_000_000_060
