/*
 * Checks the token methods against a ledger held in memory: creating and minting tokens,
 * transferring them, and reporting balances per account, owner and wallet. The TokenLedger fixture
 * writes mints and accounts straight into the state, the tests call the methods with JSON params,
 * and the outcome is checked both in the answer and in the stored records. Accounts are found by a
 * key made of owner and mint, while decimals and names come from the mint record, so an account
 * can exist without its mint. Amounts are u64 and are held at the maximum instead of wrapping.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../state/ledger_seed.hpp"
#include "handlers/methods.hpp"
#include "handlers/tokens.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "state/constants.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

using quiven::testing::u64_max;

// A parse failure marks the test as failed but lets it continue with a default value, so a typo in
// the test's JSON shows up with its text and reason.
json::Value parse(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text << ": " << (value ? "" : value.error().description);
    return value ? *value : json::Value();
}

// Turns success and failure into one comparable text, so a single EXPECT_EQ covers both. A refusal
// becomes, for example, "error -32000 Mint not found", which no JSON result can equal.
std::string result_text(const MethodResult& outcome) {
    if (!outcome.has_value()) return "error " + std::to_string(outcome.error().code) + " " + outcome.error().message;
    return json::to_string(outcome.value());
}

// A ledger with token accounts put straight into the map: no method creates the first one.
class TokenLedger : public ::testing::Test {
protected:
    // Stores a mint under a chosen address, unlike create_token, which makes up its own. The
    // supply is only a number on the mint; no account is credited to match it.
    void seed_mint(const std::string& mint, std::uint8_t decimals, std::uint64_t supply = 0,
                   const std::string& name = "Alpha", const std::string& symbol = "ALP") {
        TokenMint m;
        m.mint = mint;
        m.mint_authority = "auth";
        m.name = name;
        m.symbol = symbol;
        m.supply = supply;
        m.decimals = decimals;
        quiven::testing::seed_mint(*state, m);
    }

    // Builds the key with the same function the methods use, and puts it in the account's address
    // field too. The mint does not have to exist, which the tests for the fallback decimals depend
    // on.
    void seed_account(const std::string& owner, const std::string& mint, std::uint64_t amount) {
        std::string key = token_account_key(owner, mint);
        quiven::testing::seed_token_account(*state, key, TokenAccount{key, mint, owner, amount});
    }

    // The stored amount, or nullopt when the account does not exist.
    std::optional<std::uint64_t> amount_of(const std::string& owner, const std::string& mint) const {
        std::optional<std::uint64_t> amount;
        // The ledger hands the account to a callback, so the amount is copied out inside it. If
        // the account is not found the callback does not run and the optional stays empty, which
        // keeps "no account" apart from "balance 0".
        state->read_token_account(token_account_key(owner, mint), [&](const TokenAccount& a) { amount = a.amount; });
        return amount;
    }

    // Gives 0 for an unknown mint as well as for a supply of 0, so use it only for mints the test
    // has seeded.
    std::uint64_t supply_of(const std::string& mint) const {
        std::uint64_t supply = 0;
        state->read_mint(mint, [&](const TokenMint& m) { supply = m.supply; });
        return supply;
    }

    // Puts the arguments in the order transfer_token reads them: source owner, destination owner,
    // mint, amount. Owners are passed, not account keys; the method forms both keys itself.
    MethodResult transfer(const std::string& from, const std::string& to, const std::string& mint,
                          std::uint64_t amount) {
        return methods::transfer_token(*state, json::Array{from, to, mint, amount});
    }

    // Entries sorted by their address key: the map's iteration order is not defined.
    static std::vector<std::string> sorted_entries(const json::Array& entries, const char* key) {
        // Each entry is paired with its address so that the sort follows the address, not the
        // serialized text. The named member must be present and a string in every entry, since it
        // is read without a check.
        std::vector<std::pair<std::string, std::string>> keyed;
        for (const auto& e : entries) keyed.emplace_back(e.as_object().find(key)->as_string(), json::to_string(e));
        std::sort(keyed.begin(), keyed.end());
        std::vector<std::string> out;
        for (auto& [k, text] : keyed) out.push_back(text);
        return out;
    }

    // GoogleTest constructs a new fixture object for each test, so no ledger contents carry over
    // from one test to the next.
    std::shared_ptr<LedgerState> state = LedgerState::new_state();
};

}  // namespace

// Nothing is escaped, so an owner containing a dash gives a key with several dashes. The owner
// therefore has to be taken from the account's own field and not cut out of the key.
TEST(TokenAccountKey, JoinsOwnerAndMintWithADash) {
    EXPECT_EQ(token_account_key("owner", "mint"), "owner-mint");
    EXPECT_EQ(token_account_key("", ""), "-");
    EXPECT_EQ(token_account_key("a-b", "c"), "a-b-c");
}

// The input is the already divided double, so these cases test the formatting apart from the
// division in ui_amount.
struct UiAmountStringCase {
    double quotient;
    const char* text;
};

class UiAmountString : public ::testing::TestWithParam<UiAmountStringCase> {};

// Rounding works on the exact binary value of the double, not on its shortest decimal form. The
// two can differ: 1.0000000015 looks like a tie at the tenth place, but the double lies slightly
// below it and rounds down to 1.000000001.
TEST_P(UiAmountString, RoundsTheExactValueToNinePlaces) {
    EXPECT_EQ(ui_amount_string(GetParam().quotient), GetParam().text);
}

// Two of the cases are exact ties that go opposite ways. 1/1024 is 0.0009765625 and keeps its even
// ninth digit 2, while 3/1024 is 0.0029296875 and its odd 7 moves up to 8. The largest u64 has no
// exact double, so it is printed as the nearest one, which ends in 616.
INSTANTIATE_TEST_SUITE_P(
    Quotients, UiAmountString,
    ::testing::Values(UiAmountStringCase{0.0, "0.000000000"}, UiAmountStringCase{1.5, "1.500000000"},
                      UiAmountStringCase{1000.0, "1000.000000000"}, UiAmountStringCase{0.0015, "0.001500000"},
                      UiAmountStringCase{0.1, "0.100000000"},
                      UiAmountStringCase{18446744073709551615.0, "18446744073709551616.000000000"},
                      // 1/1024 = 0.0009765625 exactly: a true tie goes to the even digit, and the
                      // neighbouring doubles on either side round away from it.
                      UiAmountStringCase{1.0 / 1024, "0.000976562"},
                      UiAmountStringCase{std::nextafter(1.0 / 1024, 0.0), "0.000976562"},
                      UiAmountStringCase{std::nextafter(1.0 / 1024, 1.0), "0.000976563"},
                      UiAmountStringCase{3.0 / 1024, "0.002929688"},
                      // Shortest forms that end in 5 at the tenth place but are held above or below it.
                      UiAmountStringCase{5e-10, "0.000000001"}, UiAmountStringCase{1.0000000005, "1.000000001"},
                      UiAmountStringCase{1.0000000015, "1.000000001"}, UiAmountStringCase{1.2345678905, "1.234567890"},
                      UiAmountStringCase{1.0000000035, "1.000000004"}, UiAmountStringCase{1e-255, "0.000000000"}));

// The results are compared exactly, without a tolerance. Multiplying by a negative power of ten
// instead of dividing could change the last bit and fail here.
TEST(UiAmount, DividesByTheDoublePowerOfTen) {
    EXPECT_EQ(ui_amount(1500000, 6), 1.5);
    EXPECT_EQ(ui_amount(1500000, 9), 0.0015);
    EXPECT_EQ(ui_amount(7, 0), 7.0);
    EXPECT_EQ(ui_amount(u64_max, 0), 18446744073709551616.0);
    EXPECT_EQ(ui_amount(10000000015ULL, 10), 10000000015.0 / 1e10);
    // Decimals can be as large as 255, and ten to that power still fits in a double, so the
    // quotient is tiny but not zero.
    EXPECT_EQ(ui_amount(1, 255), 1.0 / std::pow(10.0, 255.0));
}

TEST_F(TokenLedger, CreateTokenStoresTheMintAndAnswersItsFacts) {
    auto outcome = methods::create_token(
        *state, parse(R"([{"name":"Alpha","symbol":"ALP","decimals":6,"supply":1000000,"authority":"A",)"
                      R"("uri":"u","freeze_authority":"F"}])"));
    ASSERT_TRUE(outcome.has_value()) << result_text(outcome);
    const auto& result = outcome.value().as_object();
    // The result must be an object with five members; uri, freeze_authority and the mint authority
    // are stored but not answered.
    ASSERT_EQ(result.size(), 5u);
    const std::string mint = result.find("mint_address")->as_string();
    // The address is made by the method and cannot be known beforehand, so it is taken from the
    // answer and put into the expected text. The remaining members are then checked along with
    // their order.
    EXPECT_EQ(json::to_string(outcome.value()),
              R"({"decimals":6,"mint_address":")" + mint + R"(","name":"Alpha","supply":1000000,"symbol":"ALP"})");

    // The expectations inside the callback run only if the mint is found, so the returned flag is
    // checked afterwards. Without that check, a mint that was never stored would let the test
    // pass.
    bool stored = state->read_mint(mint, [&](const TokenMint& m) {
        EXPECT_EQ(m.mint, mint);
        EXPECT_EQ(m.mint_authority, "A");
        EXPECT_EQ(m.uri, "u");
        EXPECT_EQ(m.freeze_authority, "F");
        EXPECT_EQ(m.supply, 1000000u);
        EXPECT_EQ(m.decimals, 6);
        EXPECT_TRUE(m.is_initialized);
    });
    EXPECT_TRUE(stored);
    // Callers rely on this: the declared supply is credited to nobody.
    EXPECT_EQ(state->token_account_count(), 0u);
    EXPECT_EQ(state->transaction_count.load(), 0u);
}

// The charge is 1940000. An authority with 5000000 is left with 3060000, and one with 1000000
// cannot cover it, yet the token is still created and the balance stops at 0 instead of wrapping.
TEST_F(TokenLedger, CreateTokenChargesTheAuthorityHeldAtZero) {
    state->airdrop("rich", 5000000);
    state->airdrop("poor", 1000000);
    ASSERT_TRUE(methods::create_token(*state, parse(R"([["Alpha","ALP",6,1,"rich"]])")).has_value());
    ASSERT_TRUE(methods::create_token(*state, parse(R"([["Alpha","ALP",6,1,"poor"]])")).has_value());
    EXPECT_EQ(state->get_balance("rich"), 5000000u - 1940000u);
    EXPECT_EQ(state->get_balance("poor"), 0u);
}

// The authority is only a name in the request and does not need an account. The account count is
// compared as well, so charging the fee cannot quietly add an empty account for it.
TEST_F(TokenLedger, CreateTokenWithAnUnknownAuthorityChargesNothingAndCreatesNoAccount) {
    const auto accounts_before = state->account_count();
    ASSERT_TRUE(methods::create_token(*state, parse(R"([["Alpha","ALP",6,1,"nobody"]])")).has_value());
    EXPECT_FALSE(quiven::testing::has_account(*state, "nobody"));
    EXPECT_EQ(state->account_count(), accounts_before);
    EXPECT_EQ(state->mint_count(), 1u);
}

// The address must not depend on the request alone. If it did, the second call would land on the
// first mint and the count would stay at 1.
TEST_F(TokenLedger, IdenticalCreateTokenCallsMakeTwoMints) {
    auto first = methods::create_token(*state, parse(R"([["Alpha","ALP",6,1,"A"]])"));
    auto second = methods::create_token(*state, parse(R"([["Alpha","ALP",6,1,"A"]])"));
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(first.value().as_object().find("mint_address")->as_string(),
              second.value().as_object().find("mint_address")->as_string());
    EXPECT_EQ(state->mint_count(), 2u);
}

// The supply goes from 1000000 to 1000500 and then 1001000. Further params are ignored, and the
// signature is built from the mint address, so both calls answer the same one.
TEST_F(TokenLedger, MintTokensRaisesTheSupplyAndCreditsNobody) {
    seed_mint("M", 6, 1000000);
    EXPECT_EQ(result_text(methods::mint_tokens(*state, parse(R"(["M",500])"))),
              R"({"amount":500,"new_supply":1000500,"signature":"mint_M"})");
    EXPECT_EQ(result_text(methods::mint_tokens(*state, parse(R"(["M",500,"extra"])"))),
              R"({"amount":500,"new_supply":1001000,"signature":"mint_M"})");
    EXPECT_EQ(supply_of("M"), 1001000u);
    EXPECT_EQ(state->token_account_count(), 0u);
    EXPECT_EQ(state->transaction_count.load(), 0u);
}

// The sum stops at the u64 maximum and the call still succeeds. The answer repeats the requested
// amount, not the part that actually raised the supply, so the second call reports 1 although
// nothing changed.
TEST_F(TokenLedger, MintTokensHoldsTheSupplyAtTheTop) {
    seed_mint("M", 6, 1000000);
    EXPECT_EQ(result_text(methods::mint_tokens(*state, parse(R"(["M",18446744073709551615])"))),
              R"({"amount":18446744073709551615,"new_supply":18446744073709551615,"signature":"mint_M"})");
    EXPECT_EQ(result_text(methods::mint_tokens(*state, parse(R"(["M",1])"))),
              R"({"amount":1,"new_supply":18446744073709551615,"signature":"mint_M"})");
}

struct MintRefusalCase {
    const char* params;
    const char* outcome;
};

// WithParamInterface is used because the fixture already derives from ::testing::Test;
// TestWithParam would bring in that base a second time.
class MintTokensRefusal : public TokenLedger, public ::testing::WithParamInterface<MintRefusalCase> {};

// A mint is seeded so that refusals for a bad amount can be told from a failed lookup, and so that
// its supply can be shown to be untouched afterwards.
TEST_P(MintTokensRefusal, ChecksMintThenAmountThenLookup) {
    seed_mint("M", 6, 1000000);
    EXPECT_EQ(result_text(methods::mint_tokens(*state, parse(GetParam().params))), GetParam().outcome);
    EXPECT_EQ(supply_of("M"), 1000000u);
}

// The params with two faults show the order: [null,"500"] is refused for the mint, and ["X",-1]
// for the amount although X does not exist. Params are read by position, so an object with the
// right names has no mint. Addresses are case-sensitive, which is why "m" does not find "M". A bad
// param gives -32602, a failed lookup -32000.
INSTANTIATE_TEST_SUITE_P(Params, MintTokensRefusal,
                         ::testing::Values(MintRefusalCase{"null", "error -32602 Invalid mint"},
                                           MintRefusalCase{"[]", "error -32602 Invalid mint"},
                                           MintRefusalCase{R"({"mint":"M","amount":5})", "error -32602 Invalid mint"},
                                           MintRefusalCase{"[5,500]", "error -32602 Invalid mint"},
                                           MintRefusalCase{R"([null,"500"])", "error -32602 Invalid mint"},
                                           MintRefusalCase{R"(["M"])", "error -32602 Invalid amount"},
                                           MintRefusalCase{R"(["M","500"])", "error -32602 Invalid amount"},
                                           MintRefusalCase{R"(["M",-1])", "error -32602 Invalid amount"},
                                           MintRefusalCase{R"(["M",5.0])", "error -32602 Invalid amount"},
                                           MintRefusalCase{R"(["M",1e3])", "error -32602 Invalid amount"},
                                           MintRefusalCase{R"(["M",18446744073709551616])",
                                                           "error -32602 Invalid amount"},
                                           MintRefusalCase{R"(["X",-1])", "error -32602 Invalid amount"},
                                           MintRefusalCase{R"(["X",500])", "error -32000 Mint not found"},
                                           MintRefusalCase{R"(["m",500])", "error -32000 Mint not found"}));

TEST_F(TokenLedger, TransferOfTheWholeBalanceThenOneMoreFails) {
    seed_account("alice", "M", 100);
    auto outcome = transfer("alice", "bob", "M", 100);
    ASSERT_TRUE(outcome.has_value()) << result_text(outcome);
    // The expected value is 0 and not an empty optional, so this also shows that the emptied
    // account was not removed.
    EXPECT_EQ(amount_of("alice", "M"), 0u);
    EXPECT_EQ(amount_of("bob", "M"), 100u);

    EXPECT_EQ(result_text(transfer("alice", "bob", "M", 1)), "error -32000 Insufficient token balance");
    EXPECT_EQ(amount_of("alice", "M"), 0u);
    EXPECT_EQ(amount_of("bob", "M"), 100u);

    // The emptied source keeps existing.
    EXPECT_TRUE(transfer("alice", "carol", "M", 0).has_value());
    EXPECT_EQ(amount_of("carol", "M"), 0u);
}

// The balance is checked before the destination is created, so a refused transfer leaves no empty
// account for bob.
TEST_F(TokenLedger, TransferOfMoreThanTheBalanceChangesNothing) {
    seed_account("alice", "M", 100);
    EXPECT_EQ(result_text(transfer("alice", "bob", "M", 101)), "error -32000 Insufficient token balance");
    EXPECT_EQ(amount_of("alice", "M"), 100u);
    EXPECT_FALSE(amount_of("bob", "M"));
}

// Two equal transfers of 40 take alice from 100 to 20 and bob from nothing to 80. Their signatures
// must still differ, so a signature cannot be derived from the params alone.
TEST_F(TokenLedger, TransferAnswersWhatWasReadAndAFreshSignature) {
    seed_account("alice", "M", 100);
    auto first = transfer("alice", "bob", "M", 40);
    auto second = transfer("alice", "bob", "M", 40);
    ASSERT_TRUE(first.has_value() && second.has_value());
    const auto& result = first.value().as_object();
    const std::string signature = result.find("signature")->as_string();
    EXPECT_EQ(json::to_string(first.value()), R"({"amount":40,"from":"alice","mint":"M","signature":")" + signature +
                                                  R"(","status":"confirmed","to":"bob"})");
    // Only a lower bound is checked for the length, and the signature's content is not otherwise
    // tested.
    EXPECT_GE(signature.size(), 80u);
    EXPECT_NE(signature, second.value().as_object().find("signature")->as_string());
    EXPECT_EQ(amount_of("alice", "M"), 20u);
    EXPECT_EQ(amount_of("bob", "M"), 80u);
    // Not a ledger transaction: nothing recorded.
    EXPECT_EQ(state->transaction_record_count(), 0u);
    EXPECT_EQ(state->transaction_count.load(), 0u);
}

// Even an amount of 0 creates the destination. The record is read back by the literal key "bob-M",
// so the key format is checked here independently of token_account_key.
TEST_F(TokenLedger, TransferCreatesTheDestinationWithItsOwnAddressAndFields) {
    seed_account("alice", "M", 100);
    ASSERT_TRUE(transfer("alice", "bob", "M", 0).has_value());
    bool found = state->read_token_account("bob-M", [](const TokenAccount& a) {
        EXPECT_EQ(a.address, "bob-M");
        EXPECT_EQ(a.mint, "M");
        EXPECT_EQ(a.owner, "bob");
        EXPECT_EQ(a.amount, 0u);
    });
    EXPECT_TRUE(found);
    EXPECT_EQ(amount_of("alice", "M"), 100u);
}

// Source and destination are the same record here. If both new balances were worked out from
// values read at the start, a transfer of 60 would write 40 and then 160, so the credit has to
// build on the debit or the case be handled apart. The balance check still applies, and 101 is
// refused.
TEST_F(TokenLedger, TransferToOneselfLeavesTheAmountUnchanged) {
    seed_account("alice", "M", 100);
    for (std::uint64_t amount : {0ULL, 60ULL, 100ULL}) {
        auto outcome = transfer("alice", "alice", "M", amount);
        EXPECT_TRUE(outcome.has_value()) << result_text(outcome);
        EXPECT_EQ(amount_of("alice", "M"), 100u);
    }
    EXPECT_EQ(result_text(transfer("alice", "alice", "M", 101)), "error -32000 Insufficient token balance");
    EXPECT_EQ(state->token_account_count(), 1u);
}

// The source loses the full 50 while the destination can take only 10 before it reaches the
// maximum. The sum of both balances is therefore kept only as long as the destination stays below
// the limit.
TEST_F(TokenLedger, TransferHoldsTheDestinationAtTheTop) {
    seed_account("alice", "M", 100);
    seed_account("bob", "M", u64_max - 10);
    ASSERT_TRUE(transfer("alice", "bob", "M", 50).has_value());
    EXPECT_EQ(amount_of("alice", "M"), 50u);
    EXPECT_EQ(amount_of("bob", "M"), u64_max);
}

// The source is looked up before the amount matters, so even a transfer of 0 fails without it.
// Null params leave the owner and mint empty, which leads to the key "-", and no such account
// exists here. The final count shows that none of the refusals created a destination.
TEST_F(TokenLedger, TransferNeedsTheSourceAccountOfThatMint) {
    seed_account("alice", "M", 100);
    EXPECT_EQ(result_text(transfer("alice", "bob", "N", 1)), "error -32000 Token account not found");
    EXPECT_EQ(result_text(transfer("bob", "alice", "M", 0)), "error -32000 Token account not found");
    EXPECT_EQ(result_text(methods::transfer_token(*state, json::Value())), "error -32000 Token account not found");
    EXPECT_EQ(state->token_account_count(), 1u);
}

TEST_F(TokenLedger, TransferReadsUnusableParametersAsTheirDefaults) {
    // Empty owners and mint form the key "-"; an unusable amount is 0.
    seed_account("", "", 5);
    // None of the four params has a usable type, so this becomes a transfer of 0 from the account
    // "-" to itself. It succeeds only because that account was seeded.
    auto outcome = methods::transfer_token(*state, parse(R"([1,null,{},"7"])"));
    ASSERT_TRUE(outcome.has_value()) << result_text(outcome);
    const auto& result = outcome.value().as_object();
    EXPECT_EQ(json::to_string(*result.find("amount")), "0");
    EXPECT_EQ(json::to_string(*result.find("from")), R"("")");
    EXPECT_EQ(json::to_string(*result.find("mint")), R"("")");
    EXPECT_EQ(amount_of("", ""), 5u);

    seed_account("a", "M", 5);
    // The first 11 characters are exactly {"amount":0, because amount is the first member. Cutting
    // there leaves out the signature, which differs on every call. Unlike mint_tokens, this method
    // takes a negative or fractional amount as 0 instead of refusing it.
    EXPECT_EQ(result_text(methods::transfer_token(*state, parse(R"(["a","b","M",-3])"))).substr(0, 11),
              R"({"amount":0)");
    EXPECT_EQ(result_text(methods::transfer_token(*state, parse(R"(["a","b","M",6.0])"))).substr(0, 11),
              R"({"amount":0)");
    EXPECT_EQ(amount_of("a", "M"), 5u);
}

// Two threads move tokens from a to b and two from b to a, which would expose a lost update and
// could hang code that locks the source before the destination. Each thread also transfers to its
// own account. Some transfers may be refused when a balance runs low; that does not matter, since
// a refusal changes nothing.
TEST_F(TokenLedger, ConcurrentTransfersKeepTheTotal) {
    seed_account("a", "M", 1000);
    seed_account("b", "M", 1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The loop counter is captured by value, because it keeps changing while the threads run.
        // The fixture pointer stays valid, as all threads are joined before the test ends.
        threads.emplace_back([this, t] {
            for (int i = 0; i < 500; ++i) {
                if (t % 2 == 0)
                    transfer("a", "b", "M", 3);
                else
                    transfer("b", "a", "M", 3);
                transfer("a", "a", "M", 1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Both accounts were seeded and emptied accounts are kept, so the optionals hold values. The
    // total of 2000 is far from the u64 limit, so no amount is lost to the cap.
    EXPECT_EQ(*amount_of("a", "M") + *amount_of("b", "M"), 2000u);
}

// The value text is the JSON of the "value" member alone; the test adds the context around it.
// Decimals are an int so that -1 can mark a case that no u8 can express.
struct BalanceCase {
    std::uint64_t amount;
    int decimals;  // -1: the mint is not in the ledger
    const char* value;
};

class TokenAccountBalance : public TokenLedger, public ::testing::WithParamInterface<BalanceCase> {};

// The mint is seeded only when the case gives decimals. Without a mint the account is still
// answered, with 9 decimals assumed.
TEST_P(TokenAccountBalance, AnswersAmountDecimalsAndBothUiForms) {
    const auto& c = GetParam();
    if (c.decimals >= 0) seed_mint("M", static_cast<std::uint8_t>(c.decimals));
    seed_account("alice", "M", c.amount);
    EXPECT_EQ(result_text(methods::get_token_account_balance(*state, parse(R"(["alice-M"])"))),
              std::string(R"({"context":{"slot":0},"value":)") + c.value + "}");
}

// The amount is a string and keeps every digit of a u64, while both ui forms come from the rounded
// double. They also print that double differently: with 9 decimals the largest u64 gives
// 18446744073.709553 as a number, its shortest form, and 18446744073.709552765 as a string with
// nine places.
INSTANTIATE_TEST_SUITE_P(
    Amounts, TokenAccountBalance,
    ::testing::Values(
        BalanceCase{1500000, 6, R"({"amount":"1500000","decimals":6,"uiAmount":1.5,"uiAmountString":"1.500000000"})"},
        BalanceCase{1500000, -1,
                    R"({"amount":"1500000","decimals":9,"uiAmount":0.0015,"uiAmountString":"0.001500000"})"},
        BalanceCase{0, 6, R"({"amount":"0","decimals":6,"uiAmount":0.0,"uiAmountString":"0.000000000"})"},
        BalanceCase{1000, 0, R"({"amount":"1000","decimals":0,"uiAmount":1000.0,"uiAmountString":"1000.000000000"})"},
        BalanceCase{18446744073709551615ULL, 0,
                    R"({"amount":"18446744073709551615","decimals":0,"uiAmount":1.8446744073709552e19,)"
                    R"("uiAmountString":"18446744073709551616.000000000"})"},
        BalanceCase{18446744073709551615ULL, -1,
                    R"({"amount":"18446744073709551615","decimals":9,"uiAmount":18446744073.709553,)"
                    R"("uiAmountString":"18446744073.709552765"})"},
        BalanceCase{5, 10, R"({"amount":"5","decimals":10,"uiAmount":5e-10,"uiAmountString":"0.000000001"})"},
        BalanceCase{10000000015ULL, 10,
                    R"({"amount":"10000000015","decimals":10,"uiAmount":1.0000000015,"uiAmountString":"1.000000001"})"},
        BalanceCase{12345678905ULL, 10,
                    R"({"amount":"12345678905","decimals":10,"uiAmount":1.2345678905,"uiAmountString":"1.234567890"})"},
        BalanceCase{10000000005ULL, 10,
                    R"({"amount":"10000000005","decimals":10,"uiAmount":1.0000000005,"uiAmountString":"1.000000001"})"},
        BalanceCase{1, 255, R"({"amount":"1","decimals":255,"uiAmount":1e-255,"uiAmountString":"0.000000000"})"}));

// The param is the full account key, so the owner's name alone finds nothing. An account that is
// not found is reported here with -32602, whereas transfer_token uses -32000 for the same words.
TEST_F(TokenLedger, TokenAccountBalanceRefusals) {
    seed_account("alice", "M", 1);
    EXPECT_EQ(result_text(methods::get_token_account_balance(*state, parse(R"(["bob-M"])"))),
              "error -32602 Token account not found");
    EXPECT_EQ(result_text(methods::get_token_account_balance(*state, parse(R"(["alice"])"))),
              "error -32602 Token account not found");
    for (const char* params : {"null", "[]", "[5]", R"({"address":"alice-M"})", "[null]"}) {
        EXPECT_EQ(result_text(methods::get_token_account_balance(*state, parse(params))),
                  "error -32602 Invalid address")
            << params;
    }
}

TEST_F(TokenLedger, TokenAccountsByOwnerListsExactlyThatOwnersAccounts) {
    seed_mint("M1", 6);
    seed_account("A", "M1", 1500000);
    // M2 has no mint record, and the account must still be listed, since this method answers only
    // what the account itself holds.
    seed_account("A", "M2", 7);
    // The owners B and AB make sure that the comparison covers the whole owner text, not a part of
    // it.
    seed_account("B", "M1", 3);
    seed_account("AB", "M1", 4);
    // The owner field decides, not the key's prefix.
    quiven::testing::seed_token_account(*state, "A-M3", TokenAccount{"A-M3", "M3", "A-", 9});

    // The options object at position 1 is accepted and does not get in the way of reading the
    // owner.
    auto outcome = methods::get_token_accounts_by_owner(*state, parse(R"(["A",{"encoding":"jsonParsed"}])"));
    ASSERT_TRUE(outcome.has_value()) << result_text(outcome);
    const auto& wrapper = outcome.value().as_object();
    EXPECT_EQ(json::to_string(*wrapper.find("context")), R"({"slot":0})");
    EXPECT_EQ(sorted_entries(wrapper.find("value")->as_array(), "pubkey"),
              (std::vector<std::string>{
                  R"({"account":{"amount":"1500000","mint":"M1","owner":"A"},"pubkey":"A-M1"})",
                  R"({"account":{"amount":"7","mint":"M2","owner":"A"},"pubkey":"A-M2"})",
              }));

    // An owner without accounts gets an empty list, not an error. The lowercase "a" shows that the
    // comparison is case-sensitive.
    EXPECT_EQ(result_text(methods::get_token_accounts_by_owner(*state, parse(R"(["nobody"])"))),
              R"({"context":{"slot":0},"value":[]})");
    EXPECT_EQ(result_text(methods::get_token_accounts_by_owner(*state, parse(R"(["a"])"))),
              R"({"context":{"slot":0},"value":[]})");
    for (const char* params : {"null", "[]", "[5]", R"({"owner":"A"})"}) {
        EXPECT_EQ(result_text(methods::get_token_accounts_by_owner(*state, parse(params))),
                  "error -32602 Invalid owner")
            << params;
    }
}

// Two accounts hold the same 1500000, but their ui amounts differ. M1 has 6 decimals and gives
// 1.5; M2 has no mint record, so 9 decimals and empty name and symbol are used and the result is
// 0.0015. V's account must not appear.
TEST_F(TokenLedger, WalletTokensJoinsAccountsWithTheirMints) {
    seed_mint("M1", 6, 0, "Alpha", "ALP");
    seed_account("W", "M1", 1500000);
    seed_account("W", "M2", 1500000);
    seed_account("V", "M1", 1);
    state->airdrop("W", 2500000000ULL);

    auto outcome = methods::get_wallet_tokens(*state, parse(R"(["W"])"));
    ASSERT_TRUE(outcome.has_value()) << result_text(outcome);
    const auto& result = outcome.value().as_object();
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(json::to_string(*result.find("native_balance")), "2500000000");
    // The native balance is always scaled by nine decimals, whatever the tokens use: 2500000000
    // becomes 2.5.
    EXPECT_EQ(json::to_string(*result.find("native_ui_balance")), "2.5");
    EXPECT_EQ(sorted_entries(result.find("tokens")->as_array(), "address"),
              (std::vector<std::string>{
                  R"({"address":"W-M1","amount":1500000,"mint":"M1",)"
                  R"("token":{"decimals":6,"name":"Alpha","symbol":"ALP"},"ui_amount":1.5})",
                  R"({"address":"W-M2","amount":1500000,"mint":"M2",)"
                  R"("token":{"decimals":9,"name":"","symbol":""},"ui_amount":0.0015})",
              }));
}

// An unknown wallet is answered with zeros and no tokens, and asking must not create an account
// for it. The genesis account shows the other end: 1000000000000000000 becomes 1000000000.0.
// Params without a string at position 0 are refused.
TEST_F(TokenLedger, WalletTokensOfAnUnknownWallet) {
    EXPECT_EQ(result_text(methods::get_wallet_tokens(*state, parse(R"(["nobody"])"))),
              R"({"native_balance":0,"native_ui_balance":0.0,"tokens":[]})");
    EXPECT_EQ(result_text(methods::get_wallet_tokens(*state, json::Array{genesis_address})),
              R"({"native_balance":1000000000000000000,"native_ui_balance":1000000000.0,"tokens":[]})");
    EXPECT_FALSE(quiven::testing::has_account(*state, "nobody"));
    for (const char* params : {"null", "[]", "[5]", R"({"address":"W"})"}) {
        EXPECT_EQ(result_text(methods::get_wallet_tokens(*state, parse(params))), "error -32602 Invalid address")
            << params;
    }
}

// The integer balance is answered with all its digits, while the ui balance is the nearest double
// to the quotient, printed in its shortest form and not cut to nine places.
TEST_F(TokenLedger, WalletTokensNativeUiBalanceIsTheRoundedQuotient) {
    state->airdrop("W", u64_max);
    EXPECT_EQ(result_text(methods::get_wallet_tokens(*state, parse(R"(["W"])"))),
              R"({"native_balance":18446744073709551615,"native_ui_balance":18446744073.709553,"tokens":[]})");
}
