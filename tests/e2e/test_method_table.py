"""Every listed method name and every route is answered by something (all branches merged)."""
import json

import pytest

from conftest import rpc

METHODS = [
    "getBalance", "getAccountInfo", "getMultipleAccounts",
    "getSlot", "getBlockHeight", "getBlock", "getBlocks", "getBlockTime", "getRecentBlockhash",
    "getLatestBlockhash", "getEpochInfo", "getVersion", "getHealth", "getGenesisHash", "getClusterNodes",
    "getSupply", "getInflationRate",
    "sendTransaction", "simulateTransaction", "getTransaction", "getSignatureStatuses", "getFeeForMessage",
    "requestAirdrop",
    "createToken", "mintTokens", "transferToken", "getTokenAccountsByOwner", "getTokenAccountBalance",
    "getWalletTokens",
    "getPools", "getPoolInfo", "addLiquidity", "removeLiquidity", "getSwapQuote", "swap",
    "getNetworkStats", "getFeeComparison",
]

ROUTES = [("POST", "/"), ("GET", "/health"), ("GET", "/status"), ("GET", "/metrics"), ("GET", "/ws")]


def test_the_table_has_37_distinct_names():
    assert len(set(METHODS)) == 37


@pytest.mark.parametrize("method", METHODS)
def test_listed_method_is_answered(client, method):
    body = json.loads(rpc(client, method, []))
    assert body.get("error", {}).get("code") != -32601, body


@pytest.mark.parametrize("method", ["transfer", "mintToken", "getbalance", "getBalance "])
def test_unlisted_name_is_not_found(client, method):
    body = json.loads(rpc(client, method, []))
    assert body["error"] == {"code": -32601, "message": "Method not found: " + method}


@pytest.mark.parametrize("verb,path", ROUTES)
def test_route_answers_its_method(client, verb, path):
    body = '{"jsonrpc":"2.0","id":1,"method":"getSlot"}' if verb == "POST" else b""
    headers = {"Content-Type": "application/json"} if verb == "POST" else {}
    r = client.request(verb, path, body, headers)
    assert r.status not in (404, 405), (verb, path, r.status, r.body)
