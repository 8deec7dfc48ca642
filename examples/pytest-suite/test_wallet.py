"""A wallet's day: transfers, token payments and a swap."""
import pytest

from conftest import QUIVEN, TOKEN_UNIT
from quiven_testkit import RpcError

FEE = 4750


def test_a_transfer_moves_lamports_and_charges_the_fee(quiven, market):
    alice_before = quiven.balance(market.alice)
    signature = quiven.sendTransaction(market.alice, market.bob, 2 * QUIVEN)
    assert quiven.balance(market.alice) == alice_before - 2 * QUIVEN - FEE
    assert quiven.balance(market.bob) == 7 * QUIVEN
    record = quiven.getTransaction(signature)
    assert record["meta"]["fee"] == FEE
    assert record["transaction"]["message"]["accountKeys"] == [market.alice, market.bob]


def test_every_test_starts_from_the_market(quiven, market):
    # Runs after the transfer above: its 2 QUIVEN to bob were undone.
    assert quiven.balance(market.bob) == 5 * QUIVEN


def test_an_overdraft_is_refused_and_changes_nothing(quiven, market):
    with pytest.raises(RpcError) as refused:
        quiven.sendTransaction(market.bob, market.alice, 5 * QUIVEN)
    assert refused.value.code == -32000
    assert refused.value.message == f"Insufficient balance: have {5 * QUIVEN} lamports, need {5 * QUIVEN + FEE} lamports"
    assert quiven.balance(market.bob) == 5 * QUIVEN


def test_a_token_payment_creates_the_payee_account(quiven, market):
    quiven.transferToken(market.alice, market.bob, market.mint, 250 * TOKEN_UNIT)
    bob_account = f"{market.bob}-{market.mint}"
    assert quiven.getTokenAccountBalance(bob_account)["value"]["uiAmountString"] == "250.000000000"
    [alice_tokens] = quiven.getWalletTokens(market.alice)["tokens"]
    assert (alice_tokens["token"]["symbol"], alice_tokens["amount"]) == ("RIDUZ", 750 * TOKEN_UNIT)


def test_a_swap_pays_out_the_quote_and_debits_the_wallet(quiven, market):
    before = quiven.balance(market.alice)
    quote = quiven.getSwapQuote("QUIVEN", "DURAZA", 3 * QUIVEN)
    swapped = quiven.swap("QUIVEN", "DURAZA", 3 * QUIVEN, market.alice)
    assert (swapped["amountOut"], swapped["fee"]) == (quote["amountOut"], quote["fee"])
    assert quiven.balance(market.alice) == before - 3 * QUIVEN
