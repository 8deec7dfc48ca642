"""The plain status endpoints /health, /status and /metrics over both protocols."""
import json
import time

import pytest

from conftest import fresh_address, rpc_result

STATUS_KEYS = [
    "slot", "block_height", "epoch", "tps", "total_transactions", "total_accounts",
    "total_supply", "circulating_supply", "active_validators", "version", "health",
]
METRICS_KEYS = [
    "tps_current", "tps_max", "avg_block_time_ms", "pending_transactions",
    "confirmed_transactions_24h", "avg_fee_lamports", "uptime_seconds",
]


def get(client, path):
    r = client.request("GET", path)
    assert r.status == 200, (r.status, r.body)
    return r


def ordered(body):
    return json.loads(body, object_pairs_hook=lambda pairs: pairs)


@pytest.mark.parametrize("path", ["/health", "/health?probe=1"])
def test_health_is_plain_ok(client, path):
    r = get(client, path)
    assert r.body == b"ok"
    assert r.header("content-type") == "text/plain; charset=utf-8"


def test_health_while_the_ledger_is_busy(client):
    wallet = fresh_address("busy")
    for _ in range(20):
        rpc_result(client, "requestAirdrop", [wallet, 1])
        assert get(client, "/health").body == b"ok"


def test_status_right_after_start(fresh_client):
    r = get(fresh_client, "/status")
    assert r.header("content-type") == "application/json"
    # No transactions yet: the rate is 0.0 however little time has passed.
    assert r.body == (
        b'{"slot":0,"block_height":0,"epoch":0,"tps":0.0,"total_transactions":0,"total_accounts":1,'
        b'"total_supply":1000000000000000000,"circulating_supply":500000000000000000,"active_validators":100,'
        b'"version":"2.0.0","health":"Healthy"}'
    )


def test_metrics_right_after_start(fresh_client):
    for _ in range(3):
        rpc_result(fresh_client, "requestAirdrop", [fresh_address("m"), 5])
    r = get(fresh_client, "/metrics")
    assert r.header("content-type") == "application/json"
    # Inside the first whole second the rate is 0.0, not a division by zero.
    assert r.body == (
        b'{"tps_current":0.0,"tps_max":207000.0,"avg_block_time_ms":400.0,"pending_transactions":0,'
        b'"confirmed_transactions_24h":3,"avg_fee_lamports":4750,"uptime_seconds":0}'
    )


def test_status_follows_the_ledger(fresh_client):
    for i in range(4):
        rpc_result(fresh_client, "requestAirdrop", [fresh_address("s%d" % i), 5])
    r = get(fresh_client, "/status?x=1")
    pairs = ordered(r.body)
    assert [k for k, _ in pairs] == STATUS_KEYS
    s = dict(pairs)
    assert s["total_transactions"] == 4
    assert s["total_accounts"] == 5
    # 4 transactions over the exact time since the ledger was created, which is no longer
    # than the time since the restart began.
    assert isinstance(s["tps"], float)
    assert s["tps"] >= 4 / (time.monotonic() - fresh_client.restarted_at)
    assert b'"version":"2.0.0","health":"Healthy"}' in r.body


def test_metrics_divides_by_whole_seconds(fresh_client):
    for _ in range(10):
        rpc_result(fresh_client, "requestAirdrop", [fresh_address("w"), 1])
    time.sleep(1.1)  # waits for uptime to reach a whole second; no timing is measured
    r = get(fresh_client, "/metrics")
    pairs = ordered(r.body)
    assert [k for k, _ in pairs] == METRICS_KEYS
    m = dict(pairs)
    assert m["uptime_seconds"] >= 1
    assert m["confirmed_transactions_24h"] == 10
    assert m["tps_current"] == 10 / m["uptime_seconds"]
    assert b'"tps_max":207000.0,"avg_block_time_ms":400.0,"pending_transactions":0,' in r.body
    assert b'"avg_fee_lamports":4750,' in r.body
    # /status divides by the exact elapsed time instead, which is past the whole seconds.
    s = get(fresh_client, "/status").json()
    assert s["tps"] <= 10 / m["uptime_seconds"]
    assert s["tps"] > 0
