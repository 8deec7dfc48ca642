/*
 * Checks that a new ledger starts with exactly one account, which holds the whole supply, is owned
 * by "system" and carries its own key as address; no account exists under an empty address.
 */
#include <gtest/gtest.h>

#include "ledger_seed.hpp"
#include "state/constants.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

TEST(LedgerGenesis, TheWholeSupplySitsUnderTheGenesisAddress) {
    auto state = LedgerState::new_state();
    EXPECT_EQ(state->account_count(), 1u);
    EXPECT_EQ(state->get_balance(genesis_address), total_supply_lamports);
    EXPECT_FALSE(quiven::testing::has_account(*state, ""));
    Account genesis;
    ASSERT_TRUE(state->read_account(genesis_address, [&](const Account& a) { genesis = a; }));
    EXPECT_EQ(genesis.address, genesis_address);
    EXPECT_EQ(genesis.owner, "system");
}
