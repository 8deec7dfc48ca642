"""Token methods over the real server: answers compared byte for byte."""
import json
import re

import pytest

from conftest import PROTOS, fresh_address, make_client, rpc

GENESIS = "qvenx1genesis" + "0" * 32
BASE58_32 = re.compile(r"[1-9A-HJ-NP-Za-km-z]{32,44}")
BASE58_64 = re.compile(r"[1-9A-HJ-NP-Za-km-z]{64,88}")
U64_MAX = 18446744073709551615


def post_raw(client, method, params_text):
    """Posts params given as raw JSON text (duplicate keys, 6.0, 1e3 survive as written)."""
    body = '{"jsonrpc":"2.0","id":1,"method":"%s","params":%s}' % (method, params_text)
    r = client.request("POST", "/", body, {"Content-Type": "application/json"})
    assert r.status == 200, (r.status, r.body)
    return r.body


def ok(result_text):
    return ('{"id":1,"jsonrpc":"2.0","result":%s}' % result_text).encode()


def err(code, message):
    return ('{"error":{"code":%d,"message":%s},"id":1,"jsonrpc":"2.0"}' % (code, json.dumps(message))).encode()


def create_token(client, authority, supply=1000000, decimals=6, name="Alpha", symbol="ALP"):
    body = rpc(client, "createToken", [{"name": name, "symbol": symbol, "decimals": decimals, "supply": supply,
                                        "authority": authority}])
    mint = json.loads(body)["result"]["mint_address"]
    assert body == ok('{"decimals":%d,"mint_address":"%s","name":"%s","supply":%d,"symbol":"%s"}'
                      % (decimals, mint, name, supply, symbol))
    return mint


def native_balance(client, address):
    return json.loads(rpc(client, "getWalletTokens", [address]))["result"]["native_balance"]


def airdrop(client, address, lamports):
    body = json.loads(rpc(client, "requestAirdrop", [address, lamports]))
    if "error" in body and body["error"]["code"] == -32601:
        pytest.skip("requestAirdrop is not served by this build")
    assert "result" in body, body


@pytest.mark.parametrize("proto", PROTOS)
def test_a_fresh_server_has_no_token_accounts(server, proto):
    server.restart()
    c = make_client(proto)
    try:
        assert rpc(c, "getTokenAccountsByOwner", [GENESIS]) == ok('{"context":{"slot":0},"value":[]}')
        assert rpc(c, "getTokenAccountsByOwner", ["anyone"]) == ok('{"context":{"slot":0},"value":[]}')
        assert rpc(c, "getWalletTokens", [GENESIS]) == ok(
            '{"native_balance":1000000000000000000,"native_ui_balance":1000000000.0,"tokens":[]}')
        assert rpc(c, "transferToken", [GENESIS, "bob", "mint", 0]) == err(-32000, "Token account not found")
        assert rpc(c, "transferToken") == err(-32000, "Token account not found")
    finally:
        c.close()


@pytest.mark.parametrize("params_text", [
    '[{"name":"Alpha","symbol":"ALP","decimals":6,"supply":1000000,"authority":"%s"}]',
    '[{"authority":"%s","supply":1000000,"decimals":6,"symbol":"ALP","name":"Alpha","other":[1]}]',
    '[["Alpha","ALP",6,1000000,"%s"]]',
    '[["Alpha","ALP",6,1000000,"%s",null,null]]',
    '[["Alpha","ALP",6,1000000,"%s","https://x/y.json","freezer"]]',
    '[{"name":"Alpha","symbol":"ALP","decimals":6,"supply":1000000,"authority":"%s","uri":null},"ignored"]',
])
def test_create_token_answers_the_new_mint(client, params_text):
    authority = fresh_address("auth")
    first = post_raw(client, "createToken", params_text % authority)
    second = post_raw(client, "createToken", params_text % authority)
    mints = []
    for body in (first, second):
        mint = json.loads(body)["result"]["mint_address"]
        assert BASE58_32.fullmatch(mint), mint
        assert body == ok('{"decimals":6,"mint_address":"%s","name":"Alpha","supply":1000000,"symbol":"ALP"}' % mint)
        mints.append(mint)
    assert mints[0] != mints[1]


def test_create_token_credits_nobody(client):
    authority = fresh_address("auth")
    mint = create_token(client, authority)
    assert rpc(client, "getTokenAccountsByOwner", [authority]) == ok('{"context":{"slot":0},"value":[]}')
    assert rpc(client, "getTokenAccountBalance", [authority + "-" + mint]) == err(-32602, "Token account not found")
    assert rpc(client, "transferToken", [authority, "bob", mint, 1]) == err(-32000, "Token account not found")


@pytest.mark.parametrize("funded, left", [(1000000, 0), (1940000, 0), (5000000, 3060000), (1940001, 1)])
def test_create_token_charges_the_authority_held_at_zero(client, funded, left):
    authority = fresh_address("auth")
    airdrop(client, authority, funded)
    create_token(client, authority)
    assert native_balance(client, authority) == left


def test_create_token_with_an_unknown_authority_charges_and_creates_nothing(client):
    authority = fresh_address("ghost")
    create_token(client, authority)
    assert rpc(client, "getWalletTokens", [authority]) == ok('{"native_balance":0,"native_ui_balance":0.0,"tokens":[]}')
    info = json.loads(rpc(client, "getAccountInfo", [authority]))
    if "error" in info and info["error"]["code"] == -32601:
        pytest.skip("getAccountInfo is not served by this build")
    assert info["result"]["value"] is None


INVALID_TYPE_NULL = "Invalid params: invalid type: null, expected struct CreateTokenRequest"
GOOD_OBJECT = '{"name":"Alpha","symbol":"ALP","decimals":6,"supply":1000000,"authority":"A"}'


@pytest.mark.parametrize("params_text, message", [
    ("null", INVALID_TYPE_NULL),
    ("[]", INVALID_TYPE_NULL),
    ("[null]", INVALID_TYPE_NULL),
    ("{}", INVALID_TYPE_NULL),
    (GOOD_OBJECT, INVALID_TYPE_NULL),
    ('["Alpha"]', 'Invalid params: invalid type: string "Alpha", expected struct CreateTokenRequest'),
    ("[7]", "Invalid params: invalid type: integer `7`, expected struct CreateTokenRequest"),
    ("[false]", "Invalid params: invalid type: boolean `false`, expected struct CreateTokenRequest"),
    ("[2.5]", "Invalid params: invalid type: floating point `2.5`, expected struct CreateTokenRequest"),
    ('[{"name":"Alpha","decimals":6,"supply":1000000,"authority":"A"}]', "Invalid params: missing field `symbol`"),
    ("[{}]", "Invalid params: missing field `name`"),
    ('[{"name":"Alpha","symbol":"ALP","decimals":6,"supply":1}]', "Invalid params: missing field `authority`"),
    ('[{"name":"Alpha","name":"Beta","symbol":"ALP","decimals":6,"supply":1,"authority":"A"}]',
     "Invalid params: duplicate field `name`"),
    ('[{"decimals":"6"}]', 'Invalid params: invalid type: string "6", expected u8'),
    ('[{"name":"Alpha","symbol":"ALP","decimals":300,"supply":1,"authority":"A"}]',
     "Invalid params: invalid value: integer `300`, expected u8"),
    ('[{"name":"Alpha","symbol":"ALP","decimals":-5,"supply":1,"authority":"A"}]',
     "Invalid params: invalid value: integer `-5`, expected u8"),
    ('[{"name":"Alpha","symbol":"ALP","decimals":6.0,"supply":1,"authority":"A"}]',
     "Invalid params: invalid type: floating point `6.0`, expected u8"),
    ('[{"name":"Alpha","symbol":"ALP","decimals":6,"supply":-5,"authority":"A"}]',
     "Invalid params: invalid value: integer `-5`, expected u64"),
    ('[{"name":"Alpha","symbol":"ALP","decimals":6,"supply":"1000","authority":"A"}]',
     'Invalid params: invalid type: string "1000", expected u64'),
    ('[{"name":"Alpha","symbol":"ALP","decimals":6,"supply":1e3,"authority":"A"}]',
     "Invalid params: invalid type: floating point `1000.0`, expected u64"),
    ('[{"name":null,"symbol":"ALP","decimals":6,"supply":1,"authority":"A"}]',
     "Invalid params: invalid type: null, expected a string"),
    ('[{"name":"Alpha","symbol":["x"],"decimals":6,"supply":1,"authority":"A"}]',
     "Invalid params: invalid type: sequence, expected a string"),
    ('[{"name":"Alpha","symbol":"ALP","decimals":6,"supply":1,"authority":{"k":1}}]',
     "Invalid params: invalid type: map, expected a string"),
    ('[{"name":"Alpha","symbol":"ALP","decimals":6,"supply":1,"authority":"A","uri":5}]',
     "Invalid params: invalid type: integer `5`, expected a string"),
    ('[{"name":"Alpha","symbol":"ALP","decimals":6,"supply":1,"authority":"A","freeze_authority":true}]',
     "Invalid params: invalid type: boolean `true`, expected a string"),
    ('[["Alpha","ALP",6,1000000]]',
     "Invalid params: invalid length 4, expected struct CreateTokenRequest with 7 elements"),
    ("[[]]", "Invalid params: invalid length 0, expected struct CreateTokenRequest with 7 elements"),
    ('[["Alpha","ALP",6,1000000,"A",null,null,null]]',
     "Invalid params: invalid length 8, expected fewer elements in array"),
    ('[["Alpha","ALP",300,1000000,"A"]]', "Invalid params: invalid value: integer `300`, expected u8"),
    ('[["Alpha","ALP",6,1000000,"A",1]]', "Invalid params: invalid type: integer `1`, expected a string"),
])
def test_create_token_refusals(client, params_text, message):
    assert post_raw(client, "createToken", params_text) == err(-32602, message)


def test_create_token_refusal_echoes_the_text_escaped(client):
    assert post_raw(client, "createToken", r'["a\"b\\c"]') == (
        b'{"error":{"code":-32602,"message":"Invalid params: invalid type: string \\"a\\\\\\"b\\\\\\\\c\\", '
        b'expected struct CreateTokenRequest"},"id":1,"jsonrpc":"2.0"}')


def test_mint_tokens_raises_the_supply_and_credits_nobody(client):
    authority = fresh_address("auth")
    mint = create_token(client, authority)
    assert rpc(client, "mintTokens", [mint, 500]) == ok(
        '{"amount":500,"new_supply":1000500,"signature":"mint_%s"}' % mint)
    assert rpc(client, "mintTokens", [mint, 500]) == ok(
        '{"amount":500,"new_supply":1001000,"signature":"mint_%s"}' % mint)
    assert rpc(client, "getTokenAccountsByOwner", [authority]) == ok('{"context":{"slot":0},"value":[]}')
    assert rpc(client, "transferToken", [authority, "bob", mint, 0]) == err(-32000, "Token account not found")


def test_mint_tokens_holds_the_supply_at_the_top(client):
    mint = create_token(client, fresh_address("auth"))
    assert rpc(client, "mintTokens", [mint, U64_MAX]) == ok(
        '{"amount":18446744073709551615,"new_supply":18446744073709551615,"signature":"mint_%s"}' % mint)
    assert rpc(client, "mintTokens", [mint, 7]) == ok(
        '{"amount":7,"new_supply":18446744073709551615,"signature":"mint_%s"}' % mint)


@pytest.mark.parametrize("params_text, code, message", [
    ("null", -32602, "Invalid mint"),
    ("[]", -32602, "Invalid mint"),
    ('{"mint":"X","amount":500}', -32602, "Invalid mint"),
    ("[5,500]", -32602, "Invalid mint"),
    ('["X"]', -32602, "Invalid amount"),
    ('["X","500"]', -32602, "Invalid amount"),
    ('["X",-1]', -32602, "Invalid amount"),
    ('["X",500.0]', -32602, "Invalid amount"),
    ('["X",18446744073709551616]', -32602, "Invalid amount"),
    ('["X",500]', -32000, "Mint not found"),
])
def test_mint_tokens_refusals(client, params_text, code, message):
    assert post_raw(client, "mintTokens", params_text) == err(code, message)


def test_mint_tokens_checks_the_amount_before_the_mint(client):
    mint = create_token(client, fresh_address("auth"))
    assert rpc(client, "mintTokens", [mint, "500"]) == err(-32602, "Invalid amount")
    assert rpc(client, "mintTokens", [mint, 1]) == ok('{"amount":1,"new_supply":1000001,"signature":"mint_%s"}' % mint)


@pytest.mark.parametrize("params", [None, [], ["a", "b", "m", 5], ["a", "b", "m"], [1, 2, 3, 4], {"from": "a"}])
def test_transfer_token_without_a_source_account(client, params):
    assert rpc(client, "transferToken", params) == err(-32000, "Token account not found")


@pytest.mark.parametrize("params_text", ["null", "[]", "[5]", '{"address":"x-y"}'])
def test_token_account_balance_needs_an_address(client, params_text):
    assert post_raw(client, "getTokenAccountBalance", params_text) == err(-32602, "Invalid address")


def test_token_account_balance_of_an_unknown_account(client):
    assert rpc(client, "getTokenAccountBalance", [fresh_address("owner") + "-mint"]) == err(
        -32602, "Token account not found")


@pytest.mark.parametrize("params_text", ["null", "[]", "[5]", '{"owner":"x"}'])
def test_token_accounts_by_owner_needs_an_owner(client, params_text):
    assert post_raw(client, "getTokenAccountsByOwner", params_text) == err(-32602, "Invalid owner")


def test_token_accounts_by_owner_ignores_further_positions(client):
    assert rpc(client, "getTokenAccountsByOwner", [fresh_address("owner"), {"mint": "m"}, 5]) == ok(
        '{"context":{"slot":0},"value":[]}')


@pytest.mark.parametrize("params_text", ["null", "[]", "[5]", '{"address":"x"}'])
def test_wallet_tokens_needs_an_address(client, params_text):
    assert post_raw(client, "getWalletTokens", params_text) == err(-32602, "Invalid address")


@pytest.mark.parametrize("lamports, answer", [
    (2500000000, '{"native_balance":2500000000,"native_ui_balance":2.5,"tokens":[]}'),
    (1, '{"native_balance":1,"native_ui_balance":1e-9,"tokens":[]}'),
    (U64_MAX, '{"native_balance":18446744073709551615,"native_ui_balance":18446744073.709553,"tokens":[]}'),
])
def test_wallet_tokens_reports_lamports(client, lamports, answer):
    wallet = fresh_address("wallet")
    assert rpc(client, "getWalletTokens", [wallet]) == ok('{"native_balance":0,"native_ui_balance":0.0,"tokens":[]}')
    airdrop(client, wallet, lamports)
    assert rpc(client, "getWalletTokens", [wallet]) == ok(answer)


def test_token_methods_are_not_transactions(client):
    authority = fresh_address("auth")
    mint = create_token(client, authority)
    signature = json.loads(rpc(client, "mintTokens", [mint, 1]))["result"]["signature"]
    assert signature == "mint_" + mint
    body = json.loads(rpc(client, "getTransaction", [signature]))
    if "error" in body and body["error"]["code"] == -32601:
        pytest.skip("getTransaction is not served by this build")
    assert body["result"] is None
