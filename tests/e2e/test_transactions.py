"""Transfers, airdrops and the transaction queries."""
import json
import re
import time

import pytest

from conftest import call, fresh_address, rpc_result

BASE58_SIGNATURE = re.compile(r"[1-9A-HJ-NP-Za-km-z]{86,88}")
UNSTORED_SIGNATURE = "1" * 88
INSUFFICIENT = "Insufficient balance: have %d lamports, need %d lamports"


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def result(value_text):
    return ('{"id":1,"jsonrpc":"2.0","result":%s}' % value_text).encode()


def wrapped(value_text):
    return result('{"context":{"slot":0},"value":%s}' % value_text)


def error(code, message):
    return ('{"error":{"code":%d,"message":"%s"},"id":1,"jsonrpc":"2.0"}' % (code, message)).encode()


def signature_of(body):
    answer = json.loads(body)
    assert "result" in answer, answer
    signature = answer["result"]
    assert BASE58_SIGNATURE.fullmatch(signature), signature
    return signature


def balance(client, address):
    return rpc_result(client, "getBalance", [address])["value"]


def funded(client, lamports):
    address = fresh_address("payer")
    rpc_result(client, "requestAirdrop", [address, lamports])
    return address


def send(client, params):
    return call(client, "sendTransaction", compact(params))


def status_entry(slot=0):
    return '{"confirmationStatus":"finalized","confirmations":32,"slot":%d,"status":{"Ok":null}}' % slot


def test_transfer_moves_amount_charges_fee_and_stores_the_record(client):
    sender = funded(client, 1000000)
    recipient = fresh_address("to")
    before = time.time()
    signature = signature_of(send(client, [sender, recipient, 1000]))
    after = time.time()

    assert balance(client, sender) == 1000000 - 1000 - 4750
    assert balance(client, recipient) == 1000
    assert rpc_result(client, "getAccountInfo", [recipient])["value"]["owner"] == "system"

    body = call(client, "getTransaction", compact([signature]))
    block_time = json.loads(body)["result"]["blockTime"]
    assert int(before) - 1 <= block_time <= int(after) + 1
    expected = {
        "blockTime": block_time,
        "meta": {"fee": 4750, "postBalances": [], "preBalances": [], "status": {"Ok": None}},
        "slot": 0,
        "transaction": {
            "message": {"accountKeys": [sender, recipient], "instructions": []},
            "signatures": [signature],
        },
    }
    assert body == result(compact(expected))

    assert call(client, "getSignatureStatuses", compact([[signature]])) == wrapped("[%s]" % status_entry())


def test_each_transfer_gets_its_own_signature_and_record(client):
    sender = funded(client, 100000)
    recipient = fresh_address("to")
    first = signature_of(send(client, [sender, recipient, 1]))
    second = signature_of(send(client, [sender, recipient, 1]))
    assert first != second
    statuses = call(client, "getSignatureStatuses", compact([[second, first, first]]))
    assert statuses == wrapped("[%s,%s,%s]" % (status_entry(), status_entry(), status_entry()))
    assert balance(client, recipient) == 2


@pytest.mark.parametrize("params_text", [None, "null", "{}", '{"from":"a","to":"b","amount":1}', '"a"', "5", "true"])
def test_send_refuses_params_that_are_not_a_list(client, params_text):
    assert call(client, "sendTransaction", params_text) == error(-32602, "Invalid params")


def test_send_with_an_empty_list_is_a_transfer_from_the_empty_address(client):
    assert call(client, "sendTransaction", "[]") == error(-32000, INSUFFICIENT % (0, 4750))


@pytest.mark.parametrize(
    "amount, need",
    [(0, 4750), (1000, 5750), (18446744073709551615, 18446744073709551615), (18446744073709546865, 18446744073709551615),
     (18446744073709546864, 18446744073709551614)],
)
def test_unknown_sender_is_refused_with_the_sum_it_needed(client, amount, need):
    nobody = fresh_address("nobody")
    recipient = fresh_address("to")
    assert send(client, [nobody, recipient, amount]) == error(-32000, INSUFFICIENT % (0, need))
    assert rpc_result(client, "getAccountInfo", [recipient])["value"] is None
    assert rpc_result(client, "getAccountInfo", [nobody])["value"] is None


def test_balance_must_cover_amount_and_fee(client):
    sender = funded(client, 10000)
    recipient = fresh_address("to")
    assert send(client, [sender, recipient, 5300]) == error(-32000, INSUFFICIENT % (10000, 10050))
    assert balance(client, sender) == 10000
    assert rpc_result(client, "getAccountInfo", [recipient])["value"] is None

    signature_of(send(client, [sender, recipient, 5250]))
    assert balance(client, sender) == 0
    assert balance(client, recipient) == 5250
    assert send(client, [sender, recipient, 0]) == error(-32000, INSUFFICIENT % (0, 4750))


@pytest.mark.parametrize("amount_text", ['"100"', "1.5", "-5", "1e3", "100.0", "null", "18446744073709551616", "[100]"])
def test_unusable_amount_moves_nothing_and_still_charges_the_fee(client, amount_text):
    sender = funded(client, 50000)
    recipient = fresh_address("to")
    body = call(client, "sendTransaction", '["%s","%s",%s]' % (sender, recipient, amount_text))
    signature_of(body)
    assert balance(client, sender) == 50000 - 4750
    assert rpc_result(client, "getAccountInfo", [recipient])["value"] == {
        "data": "", "executable": False, "lamports": 0, "owner": "system", "rentEpoch": 0,
    }


def test_transfer_to_oneself_costs_exactly_the_fee(client):
    account = funded(client, 90000)
    signature = signature_of(send(client, [account, account, 40000]))
    assert balance(client, account) == 90000 - 4750
    record = json.loads(call(client, "getTransaction", compact([signature])))["result"]
    assert record["transaction"]["message"]["accountKeys"] == [account, account]


def test_credit_is_held_at_the_largest_balance(client):
    rich = fresh_address("rich")
    rpc_result(client, "requestAirdrop", [rich, 18446744073709551615 - 10])
    sender = funded(client, 100000)
    signature_of(send(client, [sender, rich, 500]))
    assert balance(client, rich) == 18446744073709551615
    assert balance(client, sender) == 100000 - 500 - 4750


@pytest.mark.parametrize("params_text", [None, "null", "{}", "[]", "[42]", "[null]", '[["x"]]', '"x"'])
def test_get_transaction_refuses_a_missing_or_mistyped_signature(client, params_text):
    assert call(client, "getTransaction", params_text) == error(-32602, "Invalid signature")


def test_get_transaction_of_unstored_signatures_is_null(client):
    airdrop_signature = signature_of(call(client, "requestAirdrop", compact([fresh_address("drop")])))
    for signature in [airdrop_signature, UNSTORED_SIGNATURE, ""]:
        assert call(client, "getTransaction", compact([signature, {"encoding": "json"}])) == result("null")


def test_get_transaction_compares_signatures_byte_for_byte(client):
    sender = funded(client, 100000)
    signature = signature_of(send(client, [sender, fresh_address("to"), 1]))
    for other in [signature.lower(), signature + " ", signature[:-1]]:
        if other != signature:
            assert call(client, "getTransaction", compact([other])) == result("null")


def test_signature_statuses_skip_non_strings_and_give_null_for_unknown(client):
    sender = funded(client, 100000)
    stored = signature_of(send(client, [sender, fresh_address("to"), 7]))
    airdrop_signature = signature_of(call(client, "requestAirdrop", compact([fresh_address("drop")])))
    params = compact([[stored, 5, UNSTORED_SIGNATURE, None, {"s": stored}, [stored], airdrop_signature, stored]])
    assert call(client, "getSignatureStatuses", params) == wrapped(
        "[%s,null,null,%s]" % (status_entry(), status_entry())
    )
    assert call(client, "getSignatureStatuses", compact([[stored], {"searchTransactionHistory": True}])) == wrapped(
        "[%s]" % status_entry()
    )


def test_signature_statuses_of_an_empty_list_is_empty(client):
    assert call(client, "getSignatureStatuses", "[[]]") == wrapped("[]")
    assert call(client, "getSignatureStatuses", "[[1,null,true]]") == wrapped("[]")


@pytest.mark.parametrize("params_text", [None, "null", "{}", "[]", '["abc"]', "[null]", '[{"0":"abc"}]', '"abc"'])
def test_signature_statuses_refuse_anything_but_a_list_first(client, params_text):
    assert call(client, "getSignatureStatuses", params_text) == error(-32602, "Invalid signatures")


FIXED_ANSWERS = {
    "getFeeForMessage": wrapped("4750"),
    "simulateTransaction": wrapped('{"err":null,"logs":["Program log: Simulation successful"],"unitsConsumed":200000}'),
}


@pytest.mark.parametrize("method", sorted(FIXED_ANSWERS))
@pytest.mark.parametrize("params_text", [None, "null", "{}", "[]", '["AQID"]', '[1,"x",{"a":[]}]', '"msg"'])
def test_fixed_answers_whatever_the_params(client, method, params_text):
    assert call(client, method, params_text) == FIXED_ANSWERS[method]


def test_airdrop_defaults_to_a_thousand_quiven(client):
    address = fresh_address("drop")
    signature_of(call(client, "requestAirdrop", compact([address])))
    assert balance(client, address) == 1000000000000


@pytest.mark.parametrize("amount_text", ["-5", '"5"', "1.5", "5.0", "null", "18446744073709551616", "{}"])
def test_airdrop_with_an_unusable_amount_gives_the_default(client, amount_text):
    address = fresh_address("drop")
    signature_of(call(client, "requestAirdrop", '["%s",%s]' % (address, amount_text)))
    assert balance(client, address) == 1000000000000


def test_airdrops_add_up_and_zero_still_creates_the_account(client):
    address = fresh_address("drop")
    first = signature_of(call(client, "requestAirdrop", compact([address, 0])))
    assert rpc_result(client, "getAccountInfo", [address])["value"] == {
        "data": "", "executable": False, "lamports": 0, "owner": "system", "rentEpoch": 0,
    }
    second = signature_of(call(client, "requestAirdrop", compact([address, 300, "ignored"])))
    third = signature_of(call(client, "requestAirdrop", compact([address, 200])))
    assert len({first, second, third}) == 3
    assert balance(client, address) == 500
    # Airdrops are counted but never stored as records.
    assert call(client, "getSignatureStatuses", compact([[first, second, third]])) == wrapped("[null,null,null]")


@pytest.mark.parametrize("params_text", [None, "null", "{}", "[]", "[42]", "[null]", "[[\"a\"]]", '"a"', '{"0":"a"}'])
def test_airdrop_refuses_a_missing_or_mistyped_address(client, params_text):
    assert call(client, "requestAirdrop", params_text) == error(-32602, "Invalid address")
