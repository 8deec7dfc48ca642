"""Pools and swaps over both protocols, byte for byte except the random signatures."""
import re

import pytest

from conftest import call, fresh_address, result_bytes, rpc_result

U64_MAX = 2**64 - 1
SIGNATURE = re.compile(rb'"signature":"([1-9A-HJ-NP-Za-km-z]{80,90})"')


def masked(body):
    """The body with its one signature replaced by SIG (asserting there was exactly one)."""
    found = SIGNATURE.findall(body)
    assert len(found) == 1, body
    return SIGNATURE.sub(b'"signature":"SIG"', body), found[0]


def test_get_pools(client):
    expected = (
        '{"pools":[{"apy":"15.2%","id":"QUIVEN-DURAZA","tokenA":"QUIVEN","tokenB":"DURAZA","tvl":5000000.0,"volume24h":250000.0},'
        '{"apy":"12.8%","id":"QUIVEN-RIDUZ","tokenA":"QUIVEN","tokenB":"RIDUZ","tvl":3000000.0,"volume24h":180000.0},'
        '{"apy":"10.5%","id":"QUIVEN-DAZIDOR","tokenA":"QUIVEN","tokenB":"DAZIDOR","tvl":2500000.0,"volume24h":120000.0},'
        '{"apy":"18.3%","id":"DURAZA-VEREROV","tokenA":"DURAZA","tokenB":"VEREROV","tvl":1500000.0,"volume24h":95000.0}]}'
    )
    for params in (None, "[]", '["DURAZA-VEREROV"]', "{}"):
        assert call(client, "getPools", params) == result_bytes(expected)


def pool_info(pool_id, a, price_a, b, price_b):
    return (
        '{"apy":"12.5%%","fee":"0.3%%","poolId":"%s","tokenA":{"price":%s,"reserve":1000000000000000,"symbol":"%s"},'
        '"tokenB":{"price":%s,"reserve":1000000000000000000,"symbol":"%s"},"tvl":10000000.0,"volume24h":500000.0}'
        % (pool_id, price_a, a, price_b, b)
    )


POOL_INFO = [
    (None, pool_info("QUIVEN-DURAZA", "QUIVEN", "1.0", "DURAZA", "0.001")),
    ("[42]", pool_info("QUIVEN-DURAZA", "QUIVEN", "1.0", "DURAZA", "0.001")),
    ('["DURAZA-VEREROV"]', pool_info("DURAZA-VEREROV", "DURAZA", "0.001", "VEREROV", "0.1")),
    ('["QUIVEN-RIDUZ"]', pool_info("QUIVEN-RIDUZ", "QUIVEN", "1.0", "RIDUZ", "0.002")),
    ('["QUIVEN-DAZIDOR"]', pool_info("QUIVEN-DAZIDOR", "QUIVEN", "1.0", "DAZIDOR", "0.01")),
    ('["ABC"]', pool_info("ABC", "QUIVEN", "1.0", "DURAZA", "0.001")),
    ('["-"]', pool_info("-", "", "1.0", "", "1.0")),
    ('["X-Y-Z"]', pool_info("X-Y-Z", "X", "1.0", "Y", "1.0")),
    ('[""]', pool_info("", "QUIVEN", "1.0", "DURAZA", "0.001")),
]


@pytest.mark.parametrize("params,expected", POOL_INFO)
def test_get_pool_info(client, params, expected):
    assert call(client, "getPoolInfo", params) == result_bytes(expected)


def quote(amount_in, out, fee, src, minimum, rate, dst):
    return (
        '{"amountIn":%d,"amountOut":%d,"fee":%d,"fromToken":"%s","minimumReceived":%d,"priceImpact":"0.01%%",'
        '"rate":%s,"route":["%s","%s"],"toToken":"%s"}' % (amount_in, out, fee, src, minimum, rate, src, dst, dst)
    )


DEFAULT_QUOTE = quote(1000000000, 997000000000, 3000000000, "QUIVEN", 987030000000, "1000.0", "DURAZA")

QUOTES = [
    (None, DEFAULT_QUOTE),
    ("{}", DEFAULT_QUOTE),
    ('["QUIVEN","DURAZA",999]', quote(999, 996003, 2997, "QUIVEN", 986042, "1000.0", "DURAZA")),
    ('["X","Y",999]', quote(999, 997, 2, "X", 987, "1.0", "Y")),
    ('["QUIVEN","QUIVEN",1]', quote(1, 1, 0, "QUIVEN", 0, "1.0", "QUIVEN")),
    (
        '["QUIVEN","DURAZA",%d]' % U64_MAX,
        quote(U64_MAX, 18391403841488422961, 55340232221128654, "QUIVEN", 18207489803073538731, "1000.0", "DURAZA"),
    ),
    # Unusable amounts take the default of 1000000000.
    ('["QUIVEN","DURAZA",1.5]', DEFAULT_QUOTE),
    ('["QUIVEN","DURAZA",-5]', DEFAULT_QUOTE),
    ('["QUIVEN","DURAZA",1e3]', DEFAULT_QUOTE),
    ('["QUIVEN","DURAZA","100"]', DEFAULT_QUOTE),
    ('["QUIVEN","DURAZA",18446744073709551616]', DEFAULT_QUOTE),
]


@pytest.mark.parametrize("params,expected", QUOTES)
def test_get_swap_quote(client, params, expected):
    assert call(client, "getSwapQuote", params) == result_bytes(expected)


def test_add_liquidity(client):
    body, sig1 = masked(call(client, "addLiquidity", '["P",100,400]'))
    assert body == result_bytes(
        '{"amountA":100,"amountB":400,"lpTokensReceived":200,"poolId":"P","shareOfPool":"0.001%","signature":"SIG"}'
    )
    body, sig2 = masked(call(client, "addLiquidity", '["P",100,400]'))
    assert sig1 != sig2
    body, _ = masked(call(client, "addLiquidity", '["P",100]'))
    assert body == result_bytes(
        '{"amountA":100,"amountB":0,"lpTokensReceived":0,"poolId":"P","shareOfPool":"0.001%","signature":"SIG"}'
    )
    body, _ = masked(call(client, "addLiquidity", '[null,%d,%d]' % (U64_MAX, U64_MAX)))
    assert body == result_bytes(
        '{"amountA":%d,"amountB":%d,"lpTokensReceived":%d,"poolId":"QUIVEN-DURAZA","shareOfPool":"0.001%%","signature":"SIG"}'
        % (U64_MAX, U64_MAX, U64_MAX)
    )


REMOVALS = [
    ('["P",7]', 7, "P", 3, 3500),
    (None, 0, "QUIVEN-DURAZA", 0, 0),
    ('["P",36893488147419103]', 36893488147419103, "P", 18446744073709551, 18446744073709551500),
    # Beyond the exact range the token B amount is held at 2^64-1.
    ('["P",36893488147419104]', 36893488147419104, "P", 18446744073709552, U64_MAX),
    ('["P",%d]' % U64_MAX, U64_MAX, "P", U64_MAX // 2, U64_MAX),
]


@pytest.mark.parametrize("params,lp,pool,a,b", REMOVALS)
def test_remove_liquidity(client, params, lp, pool, a, b):
    body, _ = masked(call(client, "removeLiquidity", params))
    assert body == result_bytes(
        '{"lpTokensBurned":%d,"poolId":"%s","signature":"SIG","tokenAReceived":%d,"tokenBReceived":%d}' % (lp, pool, a, b)
    )


def swap_bytes(amount_in, out, fee, src, rate, dst):
    return result_bytes(
        '{"amountIn":%d,"amountOut":%d,"fee":%d,"fromToken":"%s","priceImpact":"0.01%%","rate":%s,"signature":"SIG",'
        '"slot":0,"toToken":"%s"}' % (amount_in, out, fee, src, rate, dst)
    )


@pytest.mark.parametrize("params", [None, "[]", '["QUIVEN","DURAZA",1.5]', '["QUIVEN","DURAZA","100"]'])
def test_swap_defaults_debit_nothing(client, params):
    body, _ = masked(call(client, "swap", params))
    assert body == swap_bytes(0, 0, 0, "QUIVEN", "1000.0", "DURAZA")


def balance(client, address):
    return rpc_result(client, "getBalance", [address])["value"]


def test_swap_debits_the_wallet(client):
    wallet = fresh_address("swap")
    rpc_result(client, "requestAirdrop", [wallet, 100])
    body, _ = masked(call(client, "swap", '["QUIVEN","DURAZA",30,"%s"]' % wallet))
    assert body == swap_bytes(30, 29910, 90, "QUIVEN", "1000.0", "DURAZA")
    assert balance(client, wallet) == 70
    # Whatever the symbols, the input amount comes off the lamport balance, held at 0.
    body, _ = masked(call(client, "swap", '["X","Y",500,"%s"]' % wallet))
    assert body == swap_bytes(500, 499, 1, "X", "1.0", "Y")
    assert balance(client, wallet) == 0


def test_swap_with_unknown_wallet_creates_nothing(client):
    wallet = fresh_address("ghost")
    body, _ = masked(call(client, "swap", '["QUIVEN","DURAZA",5,"%s"]' % wallet))
    assert body == swap_bytes(5, 4985, 15, "QUIVEN", "1000.0", "DURAZA")
    assert rpc_result(client, "getAccountInfo", [wallet])["value"] is None
    assert balance(client, wallet) == 0
