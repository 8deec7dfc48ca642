"""Block, slot and cluster methods over both protocols, compared byte for byte."""
import json

import pytest

from conftest import call, result_bytes

U64_MAX = 2**64 - 1
ZERO_HASH = "QUIVEN" + "0" * 36


def error_bytes(code, message):
    return b'{"error":{"code":%d,"message":"%s"},"id":1,"jsonrpc":"2.0"}' % (code, message.encode())


def numbers(first, last):
    return "[" + ",".join(str(n) for n in range(first, last + 1)) + "]"


FIXED = [
    ("getSlot", "0"),
    ("getBlockHeight", "0"),
    ("getVersion", '{"feature-set":1,"quiven-version":"2.1.0","solana-core":"2.1.0"}'),
    ("getHealth", '"ok"'),
    ("getGenesisHash", '"QUIVEN' + "0" * 39 + '"'),
    (
        "getClusterNodes",
        '[{"featureSet":1,"gossip":"127.0.0.1:8001","pubkey":"QuivenValidator' + "1" * 28 + '",'
        '"rpc":"127.0.0.1:8899","tpu":"127.0.0.1:8003","version":"2.1.0"}]',
    ),
    (
        "getSupply",
        '{"context":{"slot":0},"value":{"circulating":500000000000000000,"nonCirculating":500000000000000000,'
        '"nonCirculatingAccounts":[],"total":1000000000000000000}}',
    ),
    ("getInflationRate", '{"epoch":0,"foundation":0.03,"total":0.08,"validator":0.05}'),
    (
        "getLatestBlockhash",
        '{"context":{"slot":0},"value":{"blockhash":"%s","lastValidBlockHeight":150}}' % ZERO_HASH,
    ),
    (
        "getRecentBlockhash",
        '{"context":{"slot":0},"value":{"blockhash":"%s","feeCalculator":{"lamportsPerSignature":4750}}}' % ZERO_HASH,
    ),
]


@pytest.mark.parametrize("method,expected", FIXED, ids=[m for m, _ in FIXED])
@pytest.mark.parametrize("params", [None, "null", "[]", "{}", '[1,"x",null]', "42"])
def test_fixed_answers_ignore_params(client, method, expected, params):
    assert call(client, method, params) == result_bytes(expected)


def test_epoch_info_at_start(fresh_client):
    assert call(fresh_client, "getEpochInfo", None) == result_bytes(
        '{"absoluteSlot":0,"blockHeight":0,"epoch":0,"slotIndex":0,"slotsInEpoch":432000,"transactionCount":0}'
    )


def test_epoch_info_counts_transactions(fresh_client):
    for _ in range(3):
        call(fresh_client, "requestAirdrop", '["epoch-info-wallet",1000]')
    assert call(fresh_client, "getEpochInfo", "[]") == result_bytes(
        '{"absoluteSlot":0,"blockHeight":0,"epoch":0,"slotIndex":0,"slotsInEpoch":432000,"transactionCount":3}'
    )


BLOCKS = [
    (None, numbers(0, 100)),
    ("[]", numbers(0, 100)),
    ("[10,5]", "[]"),
    ("[7]", numbers(7, 107)),
    ("[0,10000]", numbers(0, 500)),
    ("[3,3]", "[3]"),
    ('["7",2.0]', numbers(0, 100)),
    ("[-1,3]", "[0,1,2,3]"),
    ("[7,null]", numbers(7, 107)),
    # Near the top of the 64-bit range the list stops at 2^64-1 instead of wrapping.
    ("[%d]" % (U64_MAX - 2), "[%d,%d,%d]" % (U64_MAX - 2, U64_MAX - 1, U64_MAX)),
    ("[%d,%d]" % (U64_MAX - 1, U64_MAX), "[%d,%d]" % (U64_MAX - 1, U64_MAX)),
    ("[%d]" % U64_MAX, "[%d]" % U64_MAX),
    ("[%d,%d]" % (U64_MAX - 1000, U64_MAX), numbers(U64_MAX - 1000, U64_MAX - 500)),
]


@pytest.mark.parametrize("params,expected", BLOCKS)
def test_get_blocks(client, params, expected):
    assert call(client, "getBlocks", params) == result_bytes(expected)


BLOCK_TIMES = [
    ("[0]", 1700000000),
    ("[1]", 1700000000),
    ("[3]", 1700000001),
    ("[1000]", 1700000400),
    ("[432000]", 1700172800),
    # slot x 400 leaves the signed 64-bit range here; the answer is still the exact estimate.
    ("[23058430092136940]", 1700000000 + 9223372036854776),
    ("[%d]" % U64_MAX, 1700000000 + U64_MAX * 400 // 1000),
]


@pytest.mark.parametrize("params,expected", BLOCK_TIMES)
def test_get_block_time_estimates(client, params, expected):
    assert call(client, "getBlockTime", params) == result_bytes(str(expected))


def test_get_block_without_a_block_is_null(client):
    assert call(client, "getBlock", "[5]") == result_bytes("null")
    assert call(client, "getBlock", "[%d]" % U64_MAX) == result_bytes("null")


@pytest.mark.parametrize("method", ["getBlock", "getBlockTime"])
@pytest.mark.parametrize(
    "params", [None, "null", "[]", "[-1]", "[5.0]", '["5"]', "[1e3]", "[18446744073709551616]", '{"slot":5}', "[null]"]
)
def test_invalid_slot(client, method, params):
    assert call(client, method, params) == error_bytes(-32602, "Invalid slot")


def test_get_blocks_answer_is_valid_json(client):
    # The 501-number answer also parses as JSON with the expected bounds.
    result = json.loads(call(client, "getBlocks", "[0,10000]"))["result"]
    assert result[0] == 0 and result[-1] == 500 and len(result) == 501
