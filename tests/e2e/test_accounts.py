"""Account queries: getBalance, getAccountInfo and getMultipleAccounts."""
import json

import pytest

from conftest import PROTOS, call, fresh_address, make_client, rpc_result

GENESIS = "qvenx1genesis" + "0" * 32


def ok(value_text):
    return ('{"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":%s}}' % value_text).encode()


def error(code, message):
    return ('{"error":{"code":%d,"message":"%s"},"id":1,"jsonrpc":"2.0"}' % (code, message)).encode()


def one(text):
    """A params list holding one string, written compactly."""
    return json.dumps([text], separators=(",", ":"))


def funded(client, lamports):
    address = fresh_address("acct")
    rpc_result(client, "requestAirdrop", [address, lamports])
    return address


@pytest.mark.parametrize("proto", PROTOS)
def test_genesis_account_right_after_start(server, proto):
    server.restart()
    c = make_client(proto)
    try:
        assert call(c, "getBalance", '["%s"]' % GENESIS) == ok("1000000000000000000")
        assert call(c, "getAccountInfo", '["%s"]' % GENESIS) == ok(
            '{"data":"","executable":false,"lamports":1000000000000000000,"owner":"system","rentEpoch":0}'
        )
        assert call(c, "getMultipleAccounts", '[["%s"]]' % GENESIS) == ok(
            '[{"executable":false,"lamports":1000000000000000000,"owner":"system","rentEpoch":0}]'
        )
    finally:
        c.close()


def test_unknown_address_is_zero_or_null(client):
    nobody = fresh_address("nobody")
    assert call(client, "getBalance", '["%s"]' % nobody) == ok("0")
    assert call(client, "getAccountInfo", '["%s"]' % nobody) == ok("null")
    assert call(client, "getMultipleAccounts", '[["%s"]]' % nobody) == ok("[null]")
    # Looking an address up does not create it.
    assert call(client, "getAccountInfo", '["%s"]' % nobody) == ok("null")


def test_funded_account_in_all_three_forms(client):
    address = funded(client, 123456789)
    assert call(client, "getBalance", '["%s"]' % address) == ok("123456789")
    assert call(client, "getAccountInfo", '["%s"]' % address) == ok(
        '{"data":"","executable":false,"lamports":123456789,"owner":"system","rentEpoch":0}'
    )
    assert call(client, "getMultipleAccounts", '[["%s"]]' % address) == ok(
        '[{"executable":false,"lamports":123456789,"owner":"system","rentEpoch":0}]'
    )


@pytest.mark.parametrize("method", ["getBalance", "getAccountInfo"])
@pytest.mark.parametrize(
    "params_text", [None, "null", "{}", '{"address":"x"}', "[]", "[42]", "[null]", "[true]", '[["x"]]', '"x"', "7"]
)
def test_address_methods_refuse_a_missing_or_mistyped_address(client, method, params_text):
    assert call(client, method, params_text) == error(-32602, "Invalid address")


@pytest.mark.parametrize(
    "params_text", [None, "null", "{}", "[]", '["A"]', "[42]", "[null]", '[{"0":"A"}]', '"A"']
)
def test_multiple_accounts_refuses_anything_but_an_array_first(client, params_text):
    assert call(client, "getMultipleAccounts", params_text) == error(-32602, "Invalid addresses array")


def test_positions_after_the_first_are_ignored(client):
    address = funded(client, 777)
    assert call(client, "getBalance", '["%s",{"commitment":"finalized"},5]' % address) == ok("777")
    assert call(client, "getAccountInfo", '["%s",{"encoding":"jsonParsed"}]' % address) == ok(
        '{"data":"","executable":false,"lamports":777,"owner":"system","rentEpoch":0}'
    )
    assert call(client, "getMultipleAccounts", '[["%s"],{"encoding":"base58"}]' % address) == ok(
        '[{"executable":false,"lamports":777,"owner":"system","rentEpoch":0}]'
    )


def test_multiple_accounts_keeps_order_repeats_and_skips_non_strings(client):
    a = funded(client, 1)
    b = funded(client, 2)
    missing = fresh_address("missing")
    entry = '{"executable":false,"lamports":%d,"owner":"system","rentEpoch":0}'
    params = '[["%s",5,"%s",null,"%s",{"x":1},["%s"],true,"%s",1.5]]' % (b, missing, a, a, b)
    assert call(client, "getMultipleAccounts", params) == ok(
        "[%s,null,%s,%s]" % (entry % 2, entry % 1, entry % 2)
    )
    assert call(client, "getMultipleAccounts", "[[]]") == ok("[]")
    assert call(client, "getMultipleAccounts", "[[1,null,false]]") == ok("[]")


def test_addresses_are_opaque_exact_bytes(client):
    address = funded(client, 55)
    for other in [address.upper(), address + " ", " " + address, address[:-1], ""]:
        assert call(client, "getBalance", one(other)) == ok("0"), other
    # Text that is no Base58 (the "0" and the unicode) is an address like any other.
    odd = fresh_address("0OIl-é")
    rpc_result(client, "requestAirdrop", [odd, 9])
    assert call(client, "getBalance", one(odd)) == ok("9")


def test_balances_follow_a_transfer(client):
    sender = funded(client, 100000)
    recipient = fresh_address("to")
    rpc_result(client, "sendTransaction", [sender, recipient, 30000])
    assert call(client, "getBalance", one(sender)) == ok(str(100000 - 30000 - 4750))
    assert call(client, "getAccountInfo", one(recipient)) == ok(
        '{"data":"","executable":false,"lamports":30000,"owner":"system","rentEpoch":0}'
    )
    entry = '{"executable":false,"lamports":%d,"owner":"system","rentEpoch":0}'
    assert call(client, "getMultipleAccounts", '[["%s","%s"]]' % (sender, recipient)) == ok(
        "[%s,%s]" % (entry % 65250, entry % 30000)
    )


def test_largest_balance_is_written_as_a_plain_integer(client):
    address = fresh_address("max")
    rpc_result(client, "requestAirdrop", [address, 18446744073709551615])
    rpc_result(client, "requestAirdrop", [address, 10])
    assert call(client, "getBalance", one(address)) == ok("18446744073709551615")

