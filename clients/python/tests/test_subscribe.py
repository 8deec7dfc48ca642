"""Notifications from /ws through the kit's own WebSocket client."""
import socket

import pytest

from conftest import GENESIS
from quiven_testkit import start_server


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_transfers_are_notified_in_order(quiven_client, fresh_address):
    with quiven_client.subscribe("transactionNotification") as sub:
        signatures = [quiven_client.sendTransaction(GENESIS, fresh_address(), 10 + i) for i in range(5)]
        quiven_client.requestAirdrop(fresh_address(), 5)  # publishes nothing
        got = [sub.next()["params"]["signature"] for _ in signatures]
        assert got == signatures
        with pytest.raises(TimeoutError):
            sub.next(timeout=0.3)


def test_every_sealed_block_is_notified(quiven, fresh_address):
    # Transfers of earlier tests may wait in the current slot: start from an empty one.
    start = quiven.mine()
    with quiven.subscribe("slotNotification") as sub:
        quiven.sendTransaction(GENESIS, fresh_address(), 1)
        quiven.mine(3)
        blocks = [sub.next()["params"] for _ in range(3)]
    assert [b["slot"] for b in blocks] == [start, start + 1, start + 2]
    assert [b["txCount"] for b in blocks] == [1, 0, 0]
    assert blocks[0]["blockhash"] == quiven.getBlock(start)["blockhash"]


def test_long_messages_both_ways(quiven_client):
    # 126-byte and longer frames take the 16-bit length form, in both directions.
    with quiven_client.subscribe() as sub:
        for size in (125, 126, 60_000):
            request_id = "i" * size
            sub.send({"jsonrpc": "2.0", "id": request_id, "method": "subscribe"})
            assert sub.next() == {"id": request_id, "jsonrpc": "2.0", "result": "subscribed"}


def test_the_subscription_reconnects_when_the_server_comes_back(fresh_address):
    port = free_port()
    server = start_server(port=port, dev=False)
    try:
        sub = server.client().subscribe("transactionNotification")
        server.stop()
        server = start_server(port=port, dev=False)
        assert sub.wait_connected(timeout=10)
        signature = server.client().sendTransaction(GENESIS, fresh_address(), 1)
        assert sub.wait_for(lambda m: m["params"]["signature"] == signature)
        assert sub.reconnects == 1
        sub.close()
    finally:
        server.stop()
