#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quiven {

// One row of the fixed pool catalogue. Pools are not ledger data.
struct LiquidityPool {
    std::string_view id;
    std::string_view tokenA;
    std::string_view tokenB;
    double tvl;
    std::string_view apy;
    double volume24h;
};

std::span<const LiquidityPool> pool_catalogue();

// The fixed price of a token symbol (case-sensitive); 1.0 for any other symbol.
double token_price(std::string_view symbol);

// Truncates toward zero; 2^64 and above give 2^64-1, negative values and NaN give 0.
std::uint64_t saturating_u64(double x);

struct SwapQuote {
    std::uint64_t gross = 0;
    std::uint64_t fee = 0;  // 0.3% of gross, rounded down
    std::uint64_t net = 0;  // gross - fee: what the swap pays out
    double rate = 0.0;      // price(from) / price(to)
};

SwapQuote swap_quote(std::uint64_t amount, std::string_view from, std::string_view to);

// floor(net x 99 / 100), exact for every 64-bit net.
std::uint64_t minimum_received(std::uint64_t net);

// sqrt(a x b) in double precision, converted with saturating_u64.
std::uint64_t lp_tokens_for(std::uint64_t amount_a, std::uint64_t amount_b);

// What burning `lp_tokens` pays out: half of them in token A, 500 per LP token in token B.
struct LiquidityReturn {
    std::uint64_t token_a = 0;
    std::uint64_t token_b = 0;
};
LiquidityReturn liquidity_return(std::uint64_t lp_tokens);

}  // namespace quiven
