"""Slots and blocks: sealed by --slot-time, read back through every block method, pushed
to /ws; --history forgetting the oldest transfers; and none of it without the options."""
import json
import time

import pytest
import websocket

from conftest import PROTOS, fresh_address, rpc, rpc_result
from instance import Instance

GENESIS = "qvenx1genesis" + "0" * 32


def blockhash(slot):
    return "QUIVEN" + str(slot).zfill(36)


def transfer(client, amount=1000):
    return rpc_result(client, "sendTransaction", [GENESIS, fresh_address("slots"), amount])


def wait_for_slot(client, at_least, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        slot = rpc_result(client, "getSlot")
        if slot >= at_least:
            return slot
        assert time.monotonic() < deadline, f"slot stayed at {slot}"
        time.sleep(0.02)


def recv_json(ws):
    opcode, data = ws.recv_data()
    assert opcode == websocket.ABNF.OPCODE_TEXT
    return data.decode()


@pytest.fixture(scope="module")
def ticking(tmp_path_factory):
    inst = Instance(tmp_path_factory.mktemp("slots"), ["--port", "0", "--slot-time", "150"]).wait_ready()
    yield inst
    inst.stop()
    inst.assert_clean()


@pytest.mark.parametrize("proto", PROTOS)
def test_blocks_sealed_by_slot_time_read_back_through_every_block_method(ticking, proto):
    client = ticking.client(proto)
    signature = transfer(client)
    record = rpc_result(client, "getTransaction", [signature])
    slot = record["slot"]
    wait_for_slot(client, slot + 2)

    block = json.loads(rpc(client, "getBlock", [slot]))["result"]
    assert signature in block["transactions"]
    time_of_block = block["blockTime"]
    expected = {
        "blockHeight": slot,
        "blockTime": time_of_block,
        "blockhash": blockhash(slot),
        "parentSlot": max(slot - 1, 0),
        "previousBlockhash": blockhash(max(slot - 1, 0)),
        "transactions": block["transactions"],
    }
    assert rpc(client, "getBlock", [slot]) == (
        b'{"id":1,"jsonrpc":"2.0","result":' + json.dumps(expected, separators=(",", ":")).encode() + b"}"
    )
    # The block is sealed when its slot ends, at or after the transfer's time.
    assert record["blockTime"] <= time_of_block <= record["blockTime"] + 5
    assert rpc_result(client, "getBlockTime", [slot]) == time_of_block
    # Blocks after it are sealed too, each naming its parent.
    after = rpc_result(client, "getBlock", [slot + 1])
    assert after["parentSlot"] == slot and after["previousBlockhash"] == blockhash(slot)
    # A slot not sealed yet has no block and an estimated time.
    far = 10**9
    assert rpc_result(client, "getBlock", [far]) is None
    assert rpc_result(client, "getBlockTime", [far]) == 1700000000 + far * 400 // 1000

    current = rpc_result(client, "getSlot")
    assert current > slot
    assert rpc_result(client, "getBlockHeight") >= current
    info = rpc_result(client, "getEpochInfo")
    assert info["absoluteSlot"] >= current and info["blockHeight"] >= current
    assert info["slotIndex"] == info["absoluteSlot"] % 432000
    latest = rpc_result(client, "getLatestBlockhash")
    wrapped_slot = latest["context"]["slot"]
    assert wrapped_slot >= current
    assert latest["value"] == {"blockhash": blockhash(wrapped_slot), "lastValidBlockHeight": wrapped_slot + 150}
    recent = rpc_result(client, "getRecentBlockhash")
    assert recent["value"]["blockhash"] == blockhash(recent["context"]["slot"])
    assert rpc_result(client, "getSupply")["context"]["slot"] >= current
    assert rpc_result(client, "getBalance", [GENESIS])["context"]["slot"] >= current
    assert rpc_result(client, "getBlocks", [slot, slot + 2]) == [slot, slot + 1, slot + 2]
    client.close()


def test_slot_notifications_arrive_for_each_sealed_block(ticking):
    client = ticking.client()
    ws = websocket.create_connection(f"ws://{ticking.host}:{ticking.port}/ws", timeout=10)
    try:
        signature = transfer(client)
        notifications = []
        while len(notifications) < 4:
            message = json.loads(recv_json(ws))
            if message["method"] == "slotNotification":
                notifications.append(message["params"])
        slots = [n["slot"] for n in notifications]
        assert slots == list(range(slots[0], slots[0] + 4))
        for n in notifications:
            assert set(n) == {"blockhash", "slot", "txCount"}
            assert n["blockhash"] == blockhash(n["slot"])
            assert n["txCount"] == len(rpc_result(client, "getBlock", [n["slot"]])["transactions"])
        slot_of_transfer = rpc_result(client, "getTransaction", [signature])["slot"]
        if slot_of_transfer in slots:
            assert notifications[slots.index(slot_of_transfer)]["txCount"] >= 1
    finally:
        ws.close()
        client.close()


def test_slot_notification_bytes(ticking):
    ws = websocket.create_connection(f"ws://{ticking.host}:{ticking.port}/ws", timeout=10)
    try:
        text = recv_json(ws)
        slot = json.loads(text)["params"]["slot"]
        assert text == (
            '{"jsonrpc":"2.0","method":"slotNotification","params":{"blockhash":"%s","slot":%d,"txCount":0}}'
            % (blockhash(slot), slot)
        )
    finally:
        ws.close()


def test_history_forgets_the_oldest_transfers(tmp_path):
    inst = Instance(tmp_path, ["--port", "0", "--history", "2"]).wait_ready()
    try:
        client = inst.client()
        signatures = [transfer(client) for _ in range(4)]
        for forgotten in signatures[:2]:
            assert rpc_result(client, "getTransaction", [forgotten]) is None
        statuses = rpc_result(client, "getSignatureStatuses", [signatures])["value"]
        assert statuses[:2] == [None, None]
        assert statuses[2] is not None and statuses[3] is not None
        for kept in signatures[2:]:
            assert rpc_result(client, "getTransaction", [kept]) is not None
        # The counters count what happened, forgotten or not.
        assert rpc_result(client, "getEpochInfo")["transactionCount"] == 4
        assert rpc_result(client, "getSlot") == 0
        client.close()
    finally:
        inst.stop()
    inst.assert_clean()


def test_without_options_the_slot_stays_and_no_slot_notification_comes(tmp_path):
    inst = Instance(tmp_path, ["--port", "0"]).wait_ready()
    try:
        client = inst.client()
        ws = websocket.create_connection(f"ws://{inst.host}:{inst.port}/ws", timeout=10)
        signature = transfer(client)
        assert json.loads(recv_json(ws))["method"] == "transactionNotification"
        time.sleep(1.0)
        ws.settimeout(0.5)
        with pytest.raises(websocket.WebSocketTimeoutException):
            ws.recv_data()
        ws.close()
        assert rpc_result(client, "getSlot") == 0
        assert rpc_result(client, "getBlockHeight") == 0
        assert rpc_result(client, "getBlock", [0]) is None
        assert rpc_result(client, "getTransaction", [signature])["slot"] == 0
        client.close()
    finally:
        inst.stop()
    inst.assert_clean()


@pytest.fixture
def dev(tmp_path):
    inst = Instance(tmp_path, ["--port", "0", "--dev"]).wait_ready()
    yield inst
    inst.stop()
    inst.assert_clean()


def error_of(client, method, params):
    return json.loads(rpc(client, method, params))["error"]


@pytest.mark.parametrize("proto", PROTOS)
def test_dev_advance_slots_seals_blocks_on_demand(dev, proto):
    client = dev.client(proto)
    ws = websocket.create_connection(f"ws://{dev.host}:{dev.port}/ws", timeout=10)
    try:
        assert rpc(client, "dev_setTime", [1900000000]) == b'{"id":1,"jsonrpc":"2.0","result":true}'
        signature = transfer(client)
        assert rpc(client, "dev_advanceSlots", []) == b'{"id":1,"jsonrpc":"2.0","result":1}'
        assert rpc(client, "dev_advanceSlots", [3]) == b'{"id":1,"jsonrpc":"2.0","result":4}'
        assert rpc(client, "getBlock", [0]) == (
            b'{"id":1,"jsonrpc":"2.0","result":{"blockHeight":0,"blockTime":1900000000,"blockhash":"%s",'
            b'"parentSlot":0,"previousBlockhash":"%s","transactions":["%s"]}}'
            % (blockhash(0).encode(), blockhash(0).encode(), signature.encode())
        )
        assert rpc_result(client, "getBlock", [3])["transactions"] == []
        assert rpc_result(client, "getBlock", [4]) is None
        assert rpc_result(client, "getBlockHeight") == 4
        assert rpc_result(client, "getSupply")["context"]["slot"] == 4

        # Transfers and blocks come on two channels: each keeps its order, not one against the other.
        messages = [recv_json(ws) for _ in range(5)]
        transfers = [m for m in messages if json.loads(m)["method"] == "transactionNotification"]
        assert len(transfers) == 1 and signature in transfers[0]
        expected = [
            '{"jsonrpc":"2.0","method":"slotNotification","params":{"blockhash":"%s","slot":%d,"txCount":%d}}'
            % (blockhash(s), s, 1 if s == 0 else 0)
            for s in range(4)
        ]
        assert [m for m in messages if m not in transfers] == expected
    finally:
        ws.close()
        client.close()


@pytest.mark.parametrize(
    "params", [[0], [1000001], [-1], [1.5], ["2"]]
)
def test_dev_advance_slots_refuses_counts_out_of_range(dev, params):
    client = dev.client()
    assert error_of(client, "dev_advanceSlots", params)["code"] == -32602
    assert rpc_result(client, "getSlot") == 0
    client.close()


def test_test_clock_sets_block_time_of_transfers_and_blocks_and_revert_restores_it(dev):
    client = dev.client()
    assert rpc_result(client, "dev_setTime", [2000000000]) is True
    assert rpc_result(client, "dev_increaseTime", [60]) == 2000000060
    first = transfer(client)
    assert rpc_result(client, "getTransaction", [first])["blockTime"] == 2000000060
    snapshot = rpc_result(client, "dev_snapshot", [])

    assert rpc_result(client, "dev_increaseTime", [3600]) == 2000003660
    second = transfer(client)
    assert rpc_result(client, "dev_advanceSlots", [2]) == 2
    assert rpc_result(client, "getBlockTime", [0]) == 2000003660
    assert rpc_result(client, "getBlock", [0])["transactions"] == [first, second]

    assert rpc_result(client, "dev_revert", [snapshot]) is True
    assert rpc_result(client, "getSlot") == 0
    assert rpc_result(client, "getBlockHeight") == 0
    assert rpc_result(client, "getBlock", [0]) is None
    assert rpc_result(client, "getBlockTime", [0]) == 1700000000
    third = transfer(client)
    assert rpc_result(client, "getTransaction", [third])["blockTime"] == 2000000060
    assert rpc_result(client, "dev_advanceSlots", []) == 1
    assert rpc_result(client, "getBlock", [0])["transactions"] == [first, third]

    assert error_of(client, "dev_setTime", [-5])["code"] == -32602
    assert error_of(client, "dev_setTime", [2**63])["code"] == -32602
    assert error_of(client, "dev_increaseTime", [])["code"] == -32602
    client.close()


def test_without_dev_the_slot_and_clock_methods_are_unknown(tmp_path):
    inst = Instance(tmp_path, ["--port", "0", "--slot-time", "1000"]).wait_ready()
    try:
        client = inst.client()
        for method, params in (("dev_advanceSlots", [1]), ("dev_setTime", [1]), ("dev_increaseTime", [1])):
            assert error_of(client, method, params)["code"] == -32601
        client.close()
    finally:
        inst.stop()


def test_a_state_file_keeps_the_slot_the_sealed_blocks_and_the_clock(tmp_path):
    path = tmp_path / "ledger.qvs"
    first = Instance(tmp_path, ["--port", "0", "--dev", "--state", path], name="first").wait_ready()
    client = first.client()
    assert rpc_result(client, "dev_setTime", [1_700_000_000]) is True
    signature = transfer(client)
    rpc_result(client, "dev_advanceSlots", [3])
    block = rpc(client, "getBlock", [0])
    client.close()
    assert first.stop() == 0
    second = Instance(tmp_path, ["--port", "0", "--dev", "--state", path], name="second").wait_ready()
    try:
        client = second.client()
        assert rpc_result(client, "getSlot") == 3
        assert rpc_result(client, "getBlockHeight") == 3
        assert rpc(client, "getBlock", [0]) == block
        assert json.loads(block)["result"]["transactions"] == [signature]
        assert rpc_result(client, "getBlock", [2])["parentSlot"] == 1
        assert rpc_result(client, "dev_advanceSlots", []) == 4
        assert rpc_result(client, "getBlock", [3])["previousBlockhash"] == blockhash(2)
        # The clock a suite set comes back frozen where it was.
        assert rpc_result(client, "getTransaction", [transfer(client)])["blockTime"] == 1_700_000_000
        assert rpc_result(client, "getBlock", [3])["blockTime"] == 1_700_000_000
        client.close()
    finally:
        second.stop()


def test_history_counts_the_transfers_of_a_state_file_and_forgets_them_first(tmp_path):
    # A file of 30 transfers in 3 blocks, loaded under --history 10: 20 of the file's are
    # unknown from the start, and the 10 kept go before any new transfer does.
    path = tmp_path / "ledger.qvs"
    first = Instance(tmp_path, ["--port", "0", "--dev", "--state", path], name="first").wait_ready()
    client = first.client()
    in_file = []
    for _ in range(3):
        in_file += [transfer(client) for _ in range(10)]
        rpc_result(client, "dev_advanceSlots", [])
    client.close()
    assert first.stop() == 0

    second = Instance(tmp_path, ["--port", "0", "--dev", "--history", "10", "--state", path],
                      name="second").wait_ready()
    try:
        client = second.client()

        def found(signatures):
            statuses = rpc_result(client, "getSignatureStatuses", [signatures])["value"]
            kept = {s for s, status in zip(signatures, statuses) if status is not None}
            for signature in signatures:
                assert (rpc_result(client, "getTransaction", [signature]) is not None) == (signature in kept)
            return kept

        def listed_in_blocks():
            listed = set()
            for slot in range(3):
                block = rpc_result(client, "getBlock", [slot])
                listed.update(block["transactions"])
            return listed

        kept = found(in_file)
        assert len(kept) == 10
        assert listed_in_blocks() == kept
        # A snapshot and a revert: the file's transfers forgotten in between stay forgotten.
        snapshot = rpc_result(client, "dev_snapshot", [])
        newer = [transfer(client) for _ in range(4)]
        after_four = found(in_file)
        assert len(after_four) == 6 and after_four < kept
        assert found(newer) == set(newer)
        assert rpc_result(client, "dev_revert", [snapshot]) is True
        assert found(in_file) == after_four
        assert found(newer) == set()
        assert listed_in_blocks() == after_four

        # Enough new ones forget every transfer of the file, and the new ones are kept.
        newer = [transfer(client) for _ in range(10)]
        assert found(in_file) == set()
        assert found(newer) == set(newer)
        assert listed_in_blocks() == set()
        client.close()
    finally:
        second.stop()
    second.assert_clean()
