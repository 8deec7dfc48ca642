"""The market every test starts from: two funded wallets and a token."""
import dataclasses

import pytest

QUIVEN = 1_000_000_000  # lamports
TOKEN_UNIT = 10**6  # the token has 6 decimals


@dataclasses.dataclass(frozen=True)
class Market:
    alice: str
    bob: str
    mint: str


@pytest.fixture(scope="session")
def market(quiven_client):
    # Arranged once for the whole session; the per-test `quiven` fixture snapshots on top
    # of it, and leaving `isolated()` undoes it at the end.
    with quiven_client.isolated():
        alice, bob = "alice-wallet", "bob-wallet"
        quiven_client.set_balance(alice, 50 * QUIVEN)
        quiven_client.set_balance(bob, 5 * QUIVEN)
        token = quiven_client.createToken(
            {"name": "Riduz", "symbol": "RIDUZ", "decimals": 6, "supply": 10**9 * TOKEN_UNIT, "authority": alice}
        )
        quiven_client.set_token_balance(alice, token["mint_address"], 1_000 * TOKEN_UNIT)
        yield Market(alice=alice, bob=bob, mint=token["mint_address"])
