/*
 * Answers the pool, liquidity and swap calls from fixed tables and arithmetic rather than from
 * stored pools. The handlers in `methods` read their positional parameters with defaults, hand the
 * amounts to the free functions above them and put the outcome in a JSON object. Amounts are
 * unsigned 64-bit integers that pass through double or 128-bit steps, so results are held at a
 * limit instead of wrapping. Only `swap` touches the ledger state: it may debit a wallet, and it
 * reads the current slot.
 */
#include "handlers/pools.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "handlers/methods.hpp"
#include "handlers/params.hpp"
#include "state/identifiers.hpp"
#include "state/ledger_state.hpp"
#include "state/saturating.hpp"

namespace quiven {

namespace {

// The size must grow with the rows: a count larger than the rows given compiles, and would list a
// pool with empty names and zero figures.
constexpr std::array<LiquidityPool, 4> catalogue{{
    {"QUIVEN-DURAZA", "QUIVEN", "DURAZA", 5000000.0, "15.2%", 250000.0},
    {"QUIVEN-RIDUZ", "QUIVEN", "RIDUZ", 3000000.0, "12.8%", 180000.0},
    {"QUIVEN-DAZIDOR", "QUIVEN", "DAZIDOR", 2500000.0, "10.5%", 120000.0},
    {"DURAZA-VEREROV", "DURAZA", "VEREROV", 1500000.0, "18.3%", 95000.0},
}};

// Prices share one unit, so the ratio of two entries is an exchange rate. No entry may be zero,
// since `swap_quote` divides by the price of the target token.
struct TokenPrice {
    std::string_view symbol;
    double price;
};

// Five entries: a linear scan is as quick as any map and needs no construction at run time.
constexpr std::array<TokenPrice, 5> price_table{{
    {"QUIVEN", 1.0},
    {"DURAZA", 0.001},
    {"RIDUZ", 0.002},
    {"DAZIDOR", 0.01},
    {"VEREROV", 0.1},
}};

// The default pair spells out the two pieces of the default pool id; change the three together.
constexpr std::string_view default_pool_id = "QUIVEN-DURAZA";
constexpr std::string_view default_token_a = "QUIVEN";
constexpr std::string_view default_token_b = "DURAZA";

// getPoolInfo answers the same figures for every pool.
constexpr std::uint64_t pool_reserve_a = 1000000000000000ULL;
// The reserves stand 1 to 1000, which matches the default pair's prices: 10^15 at 1.0 and 10^18 at
// 0.001 are worth the same.
constexpr std::uint64_t pool_reserve_b = 1000000000000000000ULL;
constexpr const char* pool_fee = "0.3%";
constexpr double pool_tvl = 10000000.0;
constexpr double pool_volume24h = 500000.0;
constexpr const char* pool_apy = "12.5%";

// Both texts are answered as they stand, whatever the amounts of the call.
constexpr const char* price_impact = "0.01%";
constexpr const char* share_of_pool = "0.001%";

// Used for quotes alone; a swap without an amount falls back to 0.
constexpr std::uint64_t default_quote_amount = 1000000000;
// `liquidity_return` derives its overflow limit from this factor, so the figure quoted in its
// comment changes with it.
constexpr std::uint64_t lp_token_b_per_token = 500;

// A symbol that is not in the price table still gets an object, priced at 1.0.
json::Value token_object(std::string_view symbol, std::uint64_t reserve) {
    json::Object token;
    token.set("price", token_price(symbol));
    token.set("reserve", reserve);
    token.set("symbol", symbol);
    return token;
}

// The members a quote and a swap answer alike.
json::Object quote_members(std::uint64_t amount, const SwapQuote& quote, const std::string& from,
                           const std::string& to) {
    json::Object result;
    result.set("amountIn", amount);
    result.set("amountOut", quote.net);
    result.set("fee", quote.fee);
    result.set("fromToken", from);
    result.set("priceImpact", price_impact);
    result.set("rate", quote.rate);
    result.set("toToken", to);
    return result;
}

json::Value build_pool_list() {
    json::Array pools;
    pools.reserve(catalogue.size());
    for (const auto& pool : catalogue) {
        json::Object row;
        row.set("apy", pool.apy);
        row.set("id", pool.id);
        row.set("tokenA", pool.tokenA);
        row.set("tokenB", pool.tokenB);
        row.set("tvl", pool.tvl);
        row.set("volume24h", pool.volume24h);
        pools.emplace_back(std::move(row));
    }
    json::Object result;
    result.set("pools", std::move(pools));
    return json::Value(std::move(result));
}

// Symbols from a pool id: the first two pieces between "-" (empty pieces kept), or the
// default pair when the id holds no "-".
std::pair<std::string_view, std::string_view> pool_symbols(std::string_view id) {
    // The results are views into `id` and must not outlive it. "A-B-C" gives first = 1 and rest =
    // "B-C", hence "A" and "B"; "A-" gives "A" and an empty symbol.
    const auto first = id.find('-');
    if (first == std::string_view::npos) return {default_token_a, default_token_b};
    const std::string_view rest = id.substr(first + 1);
    return {id.substr(0, first), rest.substr(0, rest.find('-'))};
}

}  // namespace

// The span refers to static storage, so it stays valid for the whole run.
std::span<const LiquidityPool> pool_catalogue() { return catalogue; }

double token_price(std::string_view symbol) {
    for (const auto& entry : price_table) {
        if (entry.symbol == symbol) return entry.price;
    }
    return 1.0;
}

std::uint64_t saturating_u64(double x) {
    if (!(x > 0.0)) return 0;  // also NaN
    // The bound is 2^64 itself because 2^64-1 has no exact double. Casting a double outside the
    // target range is undefined behaviour, so both checks must come before the cast.
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

// 1000000000 QUIVEN to DURAZA: gross is 10^9 x 1.0 / 0.001 = 10^12, the fee 3000000000, net
// 997000000000 and the rate 1000. The amount goes through a double, so above 2^53 its lowest
// digits may be rounded.
SwapQuote swap_quote(std::uint64_t amount, std::string_view from, std::string_view to) {
    const double price_from = token_price(from);
    const double price_to = token_price(to);
    SwapQuote quote;
    quote.gross = saturating_u64(static_cast<double>(amount) * price_from / price_to);
    // gross x 3 can exceed 64 bits; the quotient never does.
    quote.fee = static_cast<std::uint64_t>(static_cast<unsigned __int128>(quote.gross) * 3 / 1000);
    // Cannot go below zero, as the fee is at most 0.3% of gross. Up to a gross of 333 the fee
    // rounds down to 0 and net equals gross.
    quote.net = quote.gross - quote.fee;
    quote.rate = price_from / price_to;
    return quote;
}

// The product needs 128 bits because net x 99 can pass 2^64. A net of 997000000000 gives
// 987030000000, and a net of 1 gives 0.
std::uint64_t minimum_received(std::uint64_t net) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(net) * 99 / 100);
}

// Both amounts become doubles before the multiplication, so the product cannot wrap. 1000000 and
// 1000000000 give sqrt(10^15), cut to 31622776; a zero on either side gives 0.
std::uint64_t lp_tokens_for(std::uint64_t amount_a, std::uint64_t amount_b) {
    return saturating_u64(std::sqrt(static_cast<double>(amount_a) * static_cast<double>(amount_b)));
}

LiquidityReturn liquidity_return(std::uint64_t lp_tokens) {
    // Beyond 36893488147419103 LP tokens the token B amount does not fit 64 bits; like every
    // other amount here it is then held at 2^64-1 rather than wrapped.
    constexpr std::uint64_t exact_limit = std::numeric_limits<std::uint64_t>::max() / lp_token_b_per_token;
    LiquidityReturn out;
    // Integer division drops the odd unit: 3 LP tokens return 1 of token A and 1500 of token B.
    out.token_a = lp_tokens / 2;
    out.token_b =
        lp_tokens <= exact_limit ? lp_tokens * lp_token_b_per_token : std::numeric_limits<std::uint64_t>::max();
    return out;
}

namespace methods {

MethodResult get_pools(LedgerState&, const json::Value&) {
    // The catalogue never changes: its answer is built once.
    static const json::Value pool_list = build_pool_list();
    return pool_list;
}

// The id is echoed without a look in the catalogue, so an unlisted one is answered too, with
// symbols cut from its text.
MethodResult get_pool_info(LedgerState&, const json::Value& params) {
    // Kept in a named string because the two symbols below are views into it.
    const std::string pool_id = Params(params).text_or(0, default_pool_id);
    const auto [symbol_a, symbol_b] = pool_symbols(pool_id);
    json::Object result;
    result.set("apy", pool_apy);
    result.set("fee", pool_fee);
    result.set("poolId", pool_id);
    result.set("tokenA", token_object(symbol_a, pool_reserve_a));
    result.set("tokenB", token_object(symbol_b, pool_reserve_b));
    result.set("tvl", pool_tvl);
    result.set("volume24h", pool_volume24h);
    return json::Value(std::move(result));
}

// Parameters are pool id, amount A, amount B. The ledger is not touched: the answer is computed
// from the amounts, with a newly generated signature.
MethodResult add_liquidity(LedgerState&, const json::Value& params) {
    const Params p(params);
    const std::uint64_t amount_a = p.whole_or(1, 0);
    const std::uint64_t amount_b = p.whole_or(2, 0);
    json::Object result;
    result.set("amountA", amount_a);
    result.set("amountB", amount_b);
    result.set("lpTokensReceived", lp_tokens_for(amount_a, amount_b));
    result.set("poolId", p.text_or(0, default_pool_id));
    result.set("shareOfPool", share_of_pool);
    result.set("signature", generate_signature());
    return json::Value(std::move(result));
}

// Parameters are pool id and LP tokens. No holding is looked up, so the payout follows from the
// requested number alone.
MethodResult remove_liquidity(LedgerState&, const json::Value& params) {
    const Params p(params);
    const std::uint64_t lp_tokens = p.whole_or(1, 0);
    const LiquidityReturn received = liquidity_return(lp_tokens);
    json::Object result;
    result.set("lpTokensBurned", lp_tokens);
    result.set("poolId", p.text_or(0, default_pool_id));
    result.set("signature", generate_signature());
    result.set("tokenAReceived", received.token_a);
    result.set("tokenBReceived", received.token_b);
    return json::Value(std::move(result));
}

MethodResult get_swap_quote(LedgerState&, const json::Value& params) {
    const Params p(params);
    const std::string from = p.text_or(0, default_token_a);
    const std::string to = p.text_or(1, default_token_b);
    const std::uint64_t amount = p.whole_or(2, default_quote_amount);
    const SwapQuote quote = swap_quote(amount, from, to);

    json::Object result = quote_members(amount, quote, from, to);
    // Taken from net, so the 1% margin applies after the fee.
    result.set("minimumReceived", minimum_received(quote.net));
    result.set("route", json::Array{from, to});
    return json::Value(std::move(result));
}

// Parameters are from, to, amount and wallet. The quote depends on the fixed prices alone, so the
// debit cannot change it.
MethodResult swap(LedgerState& state, const json::Value& params) {
    const Params p(params);
    const std::string from = p.text_or(0, default_token_a);
    const std::string to = p.text_or(1, default_token_b);
    const std::uint64_t amount = p.whole_or(2, 0);
    const std::string wallet = p.text_or(3, "");
    const SwapQuote quote = swap_quote(amount, from, to);

    // An empty wallet is the default: no wallet given, nothing to debit. A debit beyond
    // the balance leaves 0 and the swap still reports the full amountIn.
    if (!wallet.empty()) state.debit_swap(wallet, amount);

    json::Object result = quote_members(amount, quote, from, to);
    result.set("signature", generate_signature());
    // A relaxed load yields a whole slot value but sets no order between it and other memory
    // accesses.
    result.set("slot", state.slot.load(std::memory_order_relaxed));
    return json::Value(std::move(result));
}

}  // namespace methods

}  // namespace quiven
