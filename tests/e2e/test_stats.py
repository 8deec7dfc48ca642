"""getNetworkStats and getFeeComparison over both protocols."""
import json
import time

import pytest

from conftest import call, fresh_address, rpc, rpc_result

FEE_COMPARISON = (
    b'{"comparison":{"quiven":{"baseFee":4750,"baseFeeQUIVEN":4.75e-6,"nftMint":11400000,"tokenCreation":1940000},'
    b'"solana":{"baseFee":5000,"baseFeeSOL":5e-6,"nftMint":12000000,"tokenCreation":2040000}},'
    b'"message":"Quiven is 5% cheaper than Solana!",'
    b'"savings":{"per1000000Transactions":250000000,"per1000Transactions":250000,"perTransaction":250,"percent":"5.0%"}}'
)


@pytest.mark.parametrize("params", [None, "null", "[]", "{}", "[1,2]", '"x"'])
def test_fee_comparison_is_fixed(client, params):
    assert call(client, "getFeeComparison", params) == b'{"id":1,"jsonrpc":"2.0","result":' + FEE_COMPARISON + b"}"


def test_network_stats_right_after_start(fresh_client):
    assert call(fresh_client, "getNetworkStats") == (
        b'{"id":1,"jsonrpc":"2.0","result":{"blockHeight":0,"epoch":0,'
        b'"fees":{"avgFee":4750,"baseFee":4750,"savingsVsSolana":"5%"},"health":"Healthy","network":"Quiven","slot":0,'
        b'"supply":{"circulating":500000000000000000,"total":1000000000000000000},'
        b'"tps":{"current":0.0,"max":207000.0,"target":207000},'
        b'"transactions":{"last24h":0,"pending":0,"total":0},"uptime":0,"validators":100,"version":"2.1.0"}}'
    )


def test_network_stats_and_status_report_their_own_versions(client):
    stats = rpc_result(client, "getNetworkStats", [])
    assert stats["version"] == "2.1.0"
    assert client.request("GET", "/status").json()["version"] == "2.0.0"


def test_network_stats_rate_uses_whole_seconds(fresh_client):
    for _ in range(10):
        rpc_result(fresh_client, "requestAirdrop", [fresh_address("n"), 1])
    time.sleep(1.1)  # lets the uptime reach a whole second; nothing is timed
    body = rpc(fresh_client, "getNetworkStats")
    stats = json.loads(body)["result"]
    assert stats["uptime"] >= 1
    assert stats["transactions"] == {"last24h": 10, "pending": 0, "total": 10}
    assert stats["tps"]["current"] == 10 / stats["uptime"]
    assert b'"max":207000.0,"target":207000}' in body
    assert list(stats) == sorted(stats)
