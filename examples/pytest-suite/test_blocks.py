"""Slots on demand: a transfer is sealed into the next block, stamped by the test clock."""


def test_a_transfer_is_sealed_into_the_block_of_its_slot(quiven, market):
    with quiven.subscribe("slotNotification") as blocks:
        slot = quiven.getSlot()
        quiven.time.set(1_800_000_000)
        signature = quiven.sendTransaction(market.alice, market.bob, 1)
        assert quiven.mine(2) == slot + 2

        block = quiven.getBlock(slot)
        assert block["transactions"] == [signature]
        assert block["blockTime"] == 1_800_000_000
        assert quiven.getBlock(slot + 1)["parentSlot"] == slot
        assert quiven.getTransaction(signature)["slot"] == slot
        assert [blocks.next()["params"]["txCount"] for _ in range(2)] == [1, 0]


def test_a_day_later_the_next_block_says_so(quiven):
    quiven.time.set(1_900_000_000)
    assert quiven.time.increase(86_400) == 1_900_086_400
    slot = quiven.mine()
    assert quiven.getBlock(slot - 1)["blockTime"] == 1_900_086_400
    assert quiven.getBlockTime(slot - 1) == 1_900_086_400
