/*
 * Checks the swap and liquidity arithmetic at two levels: the pure functions directly, through
 * tables of worked figures, and the RPC methods built on them, through the exact JSON text they
 * answer. The tables concentrate on truncation and on the ends of the 64-bit range, where results
 * hold at the maximum instead of wrapping. The method tests share a fixture that owns a new ledger
 * for each test, so balances and accounts set up in one are not seen by another. Answers that
 * carry a random signature are compared only after that member has been taken out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "../state/ledger_seed.hpp"
#include "call_method.hpp"
#include "handlers/pools.hpp"
#include "json/reader.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;
using quiven::testing::call_method;

namespace {

using quiven::testing::u64_max;

class PoolMethods : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so this initializer runs again each
    // time and a test may change balances or the slot freely.
    std::shared_ptr<LedgerState> state = LedgerState::new_state();
    // An empty params text stands for a call without params, which is how the tests reach each
    // method's defaults.
    std::string call(Method m, std::string_view params = "") { return call_method(m, *state, params); }

    // The result with its random "signature" member removed (after checking it is there).
    std::string call_unsigned(Method m, std::string_view params = "") {
        // A signature differs from call to call, so the rest can be matched as exact text only
        // once it is gone. A result that fails to parse or is not an object comes back as a phrase
        // that matches no expected body, so the caller's comparison fails and as_object is not
        // reached.
        auto v = json::parse(call(m, params));
        if (!v || !v->is_object()) return "not an object";
        json::Object without;
        for (const auto& [key, value] : v->as_object()) {
            if (key == "signature") {
                EXPECT_TRUE(value.is_string() && value.as_string().size() >= 80) << json::to_string(value);
                continue;
            }
            // Members are appended in the order they are read, so a change in the order of the
            // answer's keys still shows up in the comparison.
            without.push_back(key, value);
        }
        return json::to_string(without);
    }
};

struct SaturationCase {
    double in;
    std::uint64_t out;
};

class SaturatingConversion : public ::testing::TestWithParam<SaturationCase> {};

// A plain C++ cast of NaN, of a value of -1 or less, or of 2^64 or more to an unsigned 64-bit
// integer is undefined, so the conversion has to settle those inputs without relying on the cast.
TEST_P(SaturatingConversion, TruncatesAndHoldsAtTheEnds) { EXPECT_EQ(saturating_u64(GetParam().in), GetParam().out); }

// The largest 64-bit integer has no double of its own: it rounds up to 2^64, which is why
// 18446744073709551616.0 is a case by itself. The next double down is 2048 lower and must not be
// treated as saturated.
INSTANTIATE_TEST_SUITE_P(Values, SaturatingConversion,
                         ::testing::Values(SaturationCase{0.0, 0}, SaturationCase{0.999, 0}, SaturationCase{1.999, 1},
                                           SaturationCase{-0.5, 0}, SaturationCase{-1e30, 0},
                                           SaturationCase{std::nan(""), 0},
                                           SaturationCase{-std::numeric_limits<double>::infinity(), 0},
                                           SaturationCase{std::numeric_limits<double>::infinity(), u64_max},
                                           SaturationCase{18446744073709551616.0, u64_max},
                                           SaturationCase{1e22, u64_max},
                                           // The largest double below 2^64 converts exactly.
                                           SaturationCase{18446744073709549568.0, 18446744073709549568ULL}));

// The rate is the price of `from` over the price of `to`. The figures then follow in order: gross
// is amount times rate, fee is 0.3% of gross, net is gross less fee, and minimum is 99% of net,
// with fractions dropped at each step.
struct QuoteCase {
    std::uint64_t amount;
    const char* from;
    const char* to;
    std::uint64_t gross, fee, net, minimum;
    double rate;
};

class SwapQuoteArithmetic : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(SwapQuoteArithmetic, MatchesTheWorkedFigures) {
    const QuoteCase& c = GetParam();
    SwapQuote q = swap_quote(c.amount, c.from, c.to);
    EXPECT_EQ(q.gross, c.gross);
    EXPECT_EQ(q.fee, c.fee);
    EXPECT_EQ(q.net, c.net);
    // The minimum is worked out from the net the code returned, not from the table's, so a wrong
    // net can make this check fail as well.
    EXPECT_EQ(minimum_received(q.net), c.minimum);
    // The rate is compared for exact equality, without a tolerance, so the table must hold the
    // very double that the division gives.
    EXPECT_EQ(q.rate, c.rate);
}

// For 999 QUIVEN to DURAZA: gross 999 * 1000 = 999000, fee 2997, net 996003, and 99% of that is
// 986042.97, kept as 986042. In the saturated rows, multiplying gross by 3 or net by 99 would
// overflow 64 bits, so the fee and minimum need a wider product or a split calculation. With an
// amount of 1 the fee truncates to 0 and so does the minimum.
INSTANTIATE_TEST_SUITE_P(Quotes, SwapQuoteArithmetic,
                         ::testing::Values(QuoteCase{1000000000, "QUIVEN", "DURAZA", 1000000000000, 3000000000,
                                                     997000000000, 987030000000, 1000.0},
                                           QuoteCase{999, "QUIVEN", "DURAZA", 999000, 2997, 996003, 986042, 1000.0},
                                           QuoteCase{999, "X", "Y", 999, 2, 997, 987, 1.0},
                                           // gross saturates at 2^64-1 and the fee and minimum still come out exact.
                                           QuoteCase{u64_max, "QUIVEN", "DURAZA", u64_max, 55340232221128654ULL,
                                                     18391403841488422961ULL, 18207489803073538731ULL, 1000.0},
                                           QuoteCase{u64_max, "X", "X", u64_max, 55340232221128654ULL,
                                                     18391403841488422961ULL, 18207489803073538731ULL, 1.0},
                                           QuoteCase{1, "QUIVEN", "QUIVEN", 1, 0, 1, 0, 1.0},
                                           QuoteCase{0, "QUIVEN", "DURAZA", 0, 0, 0, 0, 1000.0},
                                           // A cheaper source: the quotient is truncated toward zero.
                                           QuoteCase{1999, "DURAZA", "QUIVEN", 1, 0, 1, 0, 0.001},
                                           // Symbols are case-sensitive: "quiven" is unknown and priced 1.0.
                                           QuoteCase{1000, "quiven", "DURAZA", 1000000, 3000, 997000, 987030, 1000.0},
                                           QuoteCase{1000, "", "", 1000, 3, 997, 987, 1.0}));

// A symbol outside the table is priced 1.0 rather than refused, and the match is exact: "duraza"
// gets 1.0, not the 0.001 of "DURAZA".
TEST(TokenPrice, TableAndFallback) {
    EXPECT_EQ(token_price("QUIVEN"), 1.0);
    EXPECT_EQ(token_price("DURAZA"), 0.001);
    EXPECT_EQ(token_price("RIDUZ"), 0.002);
    EXPECT_EQ(token_price("DAZIDOR"), 0.01);
    EXPECT_EQ(token_price("VEREROV"), 0.1);
    EXPECT_EQ(token_price("QUIVEN "), 1.0);
    EXPECT_EQ(token_price("duraza"), 1.0);
}

struct LpCase {
    std::uint64_t a, b, lp;
};

class LpTokens : public ::testing::TestWithParam<LpCase> {};

// The root is truncated, so 2 * 1 gives 1, and a zero on either side gives no tokens.
TEST_P(LpTokens, SquareRootOfTheProduct) { EXPECT_EQ(lp_tokens_for(GetParam().a, GetParam().b), GetParam().lp); }

// The last row depends on double arithmetic: u64_max * 1 rounds to 2^64, whose root is 4294967296,
// while an exact integer root would be 4294967295.
INSTANTIATE_TEST_SUITE_P(Amounts, LpTokens,
                         ::testing::Values(LpCase{100, 400, 200}, LpCase{0, 400, 0}, LpCase{100, 0, 0}, LpCase{2, 1, 1},
                                           LpCase{1000000, 1000000, 1000000},
                                           // The product rounds to 2^128 in doubles; its root is 2^64.
                                           LpCase{u64_max, u64_max, u64_max}, LpCase{u64_max, 1, 4294967296}));

// Token A is half of `lp`, rounded down, and token B is 500 times `lp`, held at the 64-bit
// maximum.
struct RemoveCase {
    std::uint64_t lp, a, b;
};

class RemoveLiquidityAmounts : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveLiquidityAmounts, ExactUpToTheLimitThenHeld) {
    LiquidityReturn r = liquidity_return(GetParam().lp);
    EXPECT_EQ(r.token_a, GetParam().a);
    EXPECT_EQ(r.token_b, GetParam().b);
}

// 36893488147419103 is the last amount whose 500-fold fits: it gives 18446744073709551500, and one
// more would pass the maximum by 385. Doubles just below 2^64 lie 2048 apart and cannot hold that
// product, so this row fails if the calculation goes through floating point.
INSTANTIATE_TEST_SUITE_P(Amounts, RemoveLiquidityAmounts,
                         ::testing::Values(RemoveCase{7, 3, 3500}, RemoveCase{0, 0, 0}, RemoveCase{1, 0, 500},
                                           RemoveCase{36893488147419103ULL, 18446744073709551ULL,
                                                      18446744073709551500ULL},
                                           RemoveCase{36893488147419104ULL, 18446744073709552ULL, u64_max},
                                           RemoveCase{u64_max, 9223372036854775807ULL, u64_max}));

// The whole text is compared, so key order and number form count too: 5000000.0 must keep its
// decimal part.
TEST_F(PoolMethods, GetPoolsListsTheCatalogueWhateverTheParams) {
    const std::string expected =
        R"({"pools":[{"apy":"15.2%","id":"QUIVEN-DURAZA","tokenA":"QUIVEN","tokenB":"DURAZA","tvl":5000000.0,"volume24h":250000.0},)"
        R"({"apy":"12.8%","id":"QUIVEN-RIDUZ","tokenA":"QUIVEN","tokenB":"RIDUZ","tvl":3000000.0,"volume24h":180000.0},)"
        R"({"apy":"10.5%","id":"QUIVEN-DAZIDOR","tokenA":"QUIVEN","tokenB":"DAZIDOR","tvl":2500000.0,"volume24h":120000.0},)"
        R"({"apy":"18.3%","id":"DURAZA-VEREROV","tokenA":"DURAZA","tokenB":"VEREROV","tvl":1500000.0,"volume24h":95000.0}]})";
    for (const char* params : {"", "[]", "[\"DURAZA-VEREROV\"]", "{}"})
        EXPECT_EQ(call(methods::get_pools, params), expected);
}

struct PoolInfoCase {
    const char* params;
    const char* body;
};

// PoolMethods is already a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PoolInfo : public PoolMethods, public ::testing::WithParamInterface<PoolInfoCase> {};

TEST_P(PoolInfo, SplitsThePoolIdAndPricesTheSymbols) {
    EXPECT_EQ(call(methods::get_pool_info, GetParam().params), GetParam().body);
}

// The pieces are joined by literal concatenation, so every argument must be a string literal. Each
// holds raw JSON: ids and symbols bring their own quotes, prices have none. The reserves, fee and
// totals are fixed because they do not depend on the id.
#define POOL_INFO(ID, A, PA, B, PB)                                           \
    R"({"apy":"12.5%","fee":"0.3%","poolId":)" ID R"(,"tokenA":{"price":)" PA \
    R"(,"reserve":1000000000000000,"symbol":)" A R"(},"tokenB":{"price":)" PB \
    R"(,"reserve":1000000000000000000,"symbol":)" B R"(},"tvl":10000000.0,"volume24h":500000.0})"

// A missing or non-string id falls back to QUIVEN-DURAZA. An id without a dash is echoed, but the
// default symbols are used. Otherwise the first two parts between dashes are the symbols, even
// when empty, and later parts are ignored: "RIDUZ--DAZIDOR" gives "RIDUZ" and "", the latter
// priced 1.0.
INSTANTIATE_TEST_SUITE_P(
    Ids, PoolInfo,
    ::testing::Values(
        PoolInfoCase{"", POOL_INFO(R"("QUIVEN-DURAZA")", R"("QUIVEN")", "1.0", R"("DURAZA")", "0.001")},
        PoolInfoCase{"[42]", POOL_INFO(R"("QUIVEN-DURAZA")", R"("QUIVEN")", "1.0", R"("DURAZA")", "0.001")},
        PoolInfoCase{R"(["DURAZA-VEREROV"])",
                     POOL_INFO(R"("DURAZA-VEREROV")", R"("DURAZA")", "0.001", R"("VEREROV")", "0.1")},
        PoolInfoCase{R"(["ABC"])", POOL_INFO(R"("ABC")", R"("QUIVEN")", "1.0", R"("DURAZA")", "0.001")},
        PoolInfoCase{R"(["-"])", POOL_INFO(R"("-")", R"("")", "1.0", R"("")", "1.0")},
        PoolInfoCase{R"(["X-Y-Z"])", POOL_INFO(R"("X-Y-Z")", R"("X")", "1.0", R"("Y")", "1.0")},
        PoolInfoCase{R"(["RIDUZ--DAZIDOR"])", POOL_INFO(R"("RIDUZ--DAZIDOR")", R"("RIDUZ")", "0.002", R"("")", "1.0")},
        PoolInfoCase{R"(["QUIVEN-DAZIDOR-"])",
                     POOL_INFO(R"("QUIVEN-DAZIDOR-")", R"("QUIVEN")", "1.0", R"("DAZIDOR")", "0.01")}));

TEST_F(PoolMethods, SwapQuoteDefaultsAndSaturation) {
    EXPECT_EQ(
        call(methods::get_swap_quote),
        R"({"amountIn":1000000000,"amountOut":997000000000,"fee":3000000000,"fromToken":"QUIVEN",)"
        R"("minimumReceived":987030000000,"priceImpact":"0.01%","rate":1000.0,"route":["QUIVEN","DURAZA"],"toToken":"DURAZA"})");
    // These amounts must be printed as integers; a trip through a double would change their last
    // digits.
    EXPECT_EQ(
        call(methods::get_swap_quote, R"(["QUIVEN","DURAZA",18446744073709551615])"),
        R"({"amountIn":18446744073709551615,"amountOut":18391403841488422961,"fee":55340232221128654,"fromToken":"QUIVEN",)"
        R"("minimumReceived":18207489803073538731,"priceImpact":"0.01%","rate":1000.0,"route":["QUIVEN","DURAZA"],"toToken":"DURAZA"})");
    EXPECT_EQ(call(methods::get_swap_quote, R"(["X","Y",999])"),
              R"({"amountIn":999,"amountOut":997,"fee":2,"fromToken":"X","minimumReceived":987,"priceImpact":"0.01%",)"
              R"("rate":1.0,"route":["X","Y"],"toToken":"Y"})");
    // 0.002 / 0.001 and 0.01 / 0.1 come out as the doubles' own quotients.
    EXPECT_NE(call(methods::get_swap_quote, R"(["RIDUZ","DURAZA",1])").find(R"("rate":2.0,)"), std::string::npos);
    // The comma in the searched text ends the number, so a rate with further digits would not
    // match.
    EXPECT_NE(call(methods::get_swap_quote, R"(["DAZIDOR","VEREROV",1])").find(R"("rate":0.09999999999999999,)"),
              std::string::npos);
}

class UnusableAmount : public PoolMethods, public ::testing::WithParamInterface<const char*> {};

// The same unusable amount leads to different defaults: the quote assumes 1000000000, while the
// swap, which can debit a wallet, takes 0.
TEST_P(UnusableAmount, TakesTheMethodsDefault) {
    const std::string params = std::string(R"(["QUIVEN","DURAZA",)") + GetParam() + "]";
    EXPECT_NE(call(methods::get_swap_quote, params).find(R"("amountIn":1000000000,)"), std::string::npos);
    EXPECT_NE(call_unsigned(methods::swap, params).find(R"({"amountIn":0,"amountOut":0,"fee":0,)"), std::string::npos);
}

// Each value is JSON text spliced into the params. 1e3 is refused although it equals 1000, because
// of its form, and 18446744073709551616 is one past the 64-bit maximum.
INSTANTIATE_TEST_SUITE_P(Amounts, UnusableAmount,
                         ::testing::Values("1.5", "-5", "1e3", "\"100\"", "null", "18446744073709551616", "[1]"));

TEST_F(PoolMethods, SwapDebitsTheWalletHeldAtZero) {
    Account a = new_account("wallet-a");
    a.lamports = 100;
    // The account has to be in the ledger before the swap, since a swap does not create the wallet
    // it names.
    quiven::testing::seed_account(*state, a.address, a);
    state->slot = 12;

    EXPECT_EQ(
        call_unsigned(methods::swap, R"(["QUIVEN","DURAZA",30,"wallet-a"])"),
        R"({"amountIn":30,"amountOut":29910,"fee":90,"fromToken":"QUIVEN","priceImpact":"0.01%","rate":1000.0,"slot":12,"toToken":"DURAZA"})");
    // The debit is the input amount, 100 - 30 = 70, and neither the fee nor the output is applied
    // to this balance.
    EXPECT_EQ(state->get_balance("wallet-a"), 70u);

    // Whatever the symbols, the input amount comes off the lamport balance; past it, 0.
    call(methods::swap, R"(["X","Y",500,"wallet-a"])");
    EXPECT_EQ(state->get_balance("wallet-a"), 0u);
}

TEST_F(PoolMethods, SwapWithoutAKnownWalletChangesNothing) {
    // The count is taken first and compared afterwards, so the test does not depend on how many
    // accounts a new ledger starts with.
    const std::size_t accounts = state->account_count();
    EXPECT_EQ(
        call_unsigned(methods::swap),
        R"({"amountIn":0,"amountOut":0,"fee":0,"fromToken":"QUIVEN","priceImpact":"0.01%","rate":1000.0,"slot":0,"toToken":"DURAZA"})");
    call(methods::swap, R"(["QUIVEN","DURAZA",5,"nobody"])");
    call(methods::swap, R"(["QUIVEN","DURAZA",5,""])");
    EXPECT_EQ(state->account_count(), accounts);
    EXPECT_FALSE(quiven::testing::has_account(*state, "nobody"));
    EXPECT_FALSE(quiven::testing::has_account(*state, ""));
}

// The pool id is echoed without being looked up: "P" is not in the catalogue. An amount left out
// counts as 0, which makes the product, and so the tokens received, 0 as well.
TEST_F(PoolMethods, LiquidityMethodsEchoAndCompute) {
    EXPECT_EQ(call_unsigned(methods::add_liquidity, R"(["P",100,400])"),
              R"({"amountA":100,"amountB":400,"lpTokensReceived":200,"poolId":"P","shareOfPool":"0.001%"})");
    EXPECT_EQ(call_unsigned(methods::add_liquidity, R"(["P",100])"),
              R"({"amountA":100,"amountB":0,"lpTokensReceived":0,"poolId":"P","shareOfPool":"0.001%"})");
    EXPECT_EQ(call_unsigned(methods::add_liquidity),
              R"({"amountA":0,"amountB":0,"lpTokensReceived":0,"poolId":"QUIVEN-DURAZA","shareOfPool":"0.001%"})");
    EXPECT_EQ(call_unsigned(methods::remove_liquidity, R"(["P",7])"),
              R"({"lpTokensBurned":7,"poolId":"P","tokenAReceived":3,"tokenBReceived":3500})");
    EXPECT_EQ(
        call_unsigned(methods::remove_liquidity, R"(["P",36893488147419104])"),
        R"({"lpTokensBurned":36893488147419104,"poolId":"P","tokenAReceived":18446744073709552,"tokenBReceived":18446744073709551615})");
    EXPECT_EQ(call_unsigned(methods::remove_liquidity),
              R"({"lpTokensBurned":0,"poolId":"QUIVEN-DURAZA","tokenAReceived":0,"tokenBReceived":0})");
}

// Two identical calls must differ as whole texts, yet agree once the signature is removed, which
// shows that nothing else in the answer varies between calls.
TEST_F(PoolMethods, EachCallSignsAfresh) {
    const std::string first = call(methods::add_liquidity, R"(["P",100,400])");
    const std::string second = call(methods::add_liquidity, R"(["P",100,400])");
    EXPECT_NE(first, second);
    EXPECT_EQ(call_unsigned(methods::add_liquidity, R"(["P",100,400])"),
              call_unsigned(methods::add_liquidity, R"(["P",100,400])"));
}

}  // namespace
