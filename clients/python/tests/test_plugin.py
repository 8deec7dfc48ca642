"""The pytest plugin in pytest sessions of its own (pytester), each with its own server."""
import os
import pathlib

import pytest

from quiven_testkit import find_binary

GENESIS = "qvenx1genesis" + "0" * 32


def run(pytester, *args):
    # -p loads the plugin whether or not the package is installed (the entry point has the
    # module's name, so it is not registered twice).
    return pytester.runpytest_inprocess("-p", "quiven_testkit.plugin", *args)


def test_quiven_puts_the_whole_ledger_back_after_each_test_and_quiven_client_does_not(pytester):
    pytester.makepyfile(
        test_inner=f"""
        GENESIS = "{GENESIS}"

        def test_1_changes_everything(quiven):
            quiven.sendTransaction(GENESIS, "someone", 5000)
            mint = quiven.createToken({{"name": "T", "symbol": "T", "decimals": 0, "supply": 1, "authority": GENESIS}})["mint_address"]
            quiven.set_token_balance("someone", mint, 10)
            quiven.mine(2)
            quiven.time.increase(3600)

        def test_2_sees_the_ledger_as_it_was(quiven):
            assert quiven.balance("someone") == 0
            assert quiven.getTokenAccountsByOwner("someone")["value"] == []
            assert quiven.getEpochInfo() == {{"absoluteSlot": 0, "blockHeight": 0, "epoch": 0, "slotIndex": 0,
                                              "slotsInEpoch": 432000, "transactionCount": 0}}
            assert quiven.getBlock(0) is None

        def test_3_keeps_its_change(quiven_client):
            quiven_client.sendTransaction(GENESIS, "someone", 5000)

        def test_4_sees_it(quiven):
            assert quiven.balance("someone") == 5000
        """
    )
    result = run(pytester, "--quiven-timings")
    result.assert_outcomes(passed=4)
    result.stdout.fnmatch_lines(["quiven: 3 tests isolated; per test * ms (snapshot * ms, revert and release * ms)"])


def test_binary_and_arguments_come_from_the_ini_file(pytester, monkeypatch):
    (pytester.path / "bin").mkdir()
    (pytester.path / "bin" / "quiven-rpc-server").symlink_to(find_binary())
    monkeypatch.delenv("QUIVEN_SERVER", raising=False)
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    pytester.makeini(
        """
        [pytest]
        quiven_server = bin/quiven-rpc-server
        quiven_args = --state saved.qvs --threads 1
        """
    )
    pytester.makepyfile(
        test_inner=f"""
        def test_transfer(quiven_client, quiven_server):
            assert quiven_server.args[-4:] == ["--state", "saved.qvs", "--threads", "1"]
            quiven_client.sendTransaction("{GENESIS}", "someone", 1)
        """
    )
    run(pytester).assert_outcomes(passed=1)
    # Written on SIGTERM, in the folder the session ran in: the server got the arguments
    # and was stopped the gentle way.
    assert (pytester.path / "saved.qvs").stat().st_size > 0


def test_a_server_that_cannot_start_fails_the_tests_with_its_own_words(pytester):
    pytester.makeini(
        """
        [pytest]
        quiven_args = --no-such-option
        """
    )
    pytester.makepyfile(test_inner="def test_it(quiven):\n    pass\n")
    result = run(pytester)
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*unknown option '--no-such-option'*"])
