#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "types/rpc.hpp"

namespace quiven {

class LedgerState;

// Two shapes of method, for speed. Most methods build their result as a value tree
// (`Method`) and the envelope writes it; that is the shape to use. A method on a measured hot
// path whose result is small and flat writes its result as text straight into the answer
// (`MethodWriter`, the `write_` functions below): no tree is built, so a warm keep-alive
// getBalance makes no heap allocation at all (tests/allocation holds it to that). A method
// moves to the written shape only when a benchmark in bench/ shows the tree's cost; its
// answers stay byte for byte what the tree gave.

// Every JSON-RPC method: reads `params` (read-only) and returns a result or an RpcError.
using MethodResult = RpcResult<json::Value>;
using Method = MethodResult (*)(LedgerState& state, const json::Value& params);
// A method that appends its result as compact JSON to `out` instead of building a value;
// what it wrote is dropped again when it fails. Every method is called through this
// form; the others are wrapped.
using MethodWriter = RpcResult<void> (*)(LedgerState& state, const json::Value& params, std::string& out);

// A method that builds its result as a value, written out as its answer.
template <Method method>
RpcResult<void> write_value(LedgerState& state, const json::Value& params, std::string& out) {
    MethodResult outcome = method(state, params);
    if (!outcome) return tl::unexpected(std::move(outcome.error()));
    json::write(out, *outcome);
    return {};
}

// One row of a method table: the exact name and how its answer is written.
struct MethodEntry {
    std::string_view name;
    MethodWriter method;
};

namespace methods {

// Accounts (accounts.cpp)
RpcResult<void> write_balance(LedgerState&, const json::Value&, std::string& out);
MethodResult get_account_info(LedgerState&, const json::Value&);
MethodResult get_multiple_accounts(LedgerState&, const json::Value&);

// Blocks, slots and cluster (blocks.cpp)
MethodResult get_slot(LedgerState&, const json::Value&);
MethodResult get_block_height(LedgerState&, const json::Value&);
MethodResult get_block(LedgerState&, const json::Value&);
MethodResult get_blocks(LedgerState&, const json::Value&);
MethodResult get_block_time(LedgerState&, const json::Value&);
MethodResult get_recent_blockhash(LedgerState&, const json::Value&);
MethodResult get_latest_blockhash(LedgerState&, const json::Value&);
MethodResult get_epoch_info(LedgerState&, const json::Value&);
MethodResult get_version(LedgerState&, const json::Value&);
MethodResult get_health(LedgerState&, const json::Value&);
MethodResult get_genesis_hash(LedgerState&, const json::Value&);
MethodResult get_cluster_nodes(LedgerState&, const json::Value&);
MethodResult get_supply(LedgerState&, const json::Value&);
MethodResult get_inflation_rate(LedgerState&, const json::Value&);

// Test-suite controls of slots and time, served only with --dev (dev_chain.cpp)
MethodResult dev_advance_slots(LedgerState&, const json::Value&);
MethodResult dev_set_time(LedgerState&, const json::Value&);
MethodResult dev_increase_time(LedgerState&, const json::Value&);

// Transactions (transactions.cpp)
RpcResult<void> write_send_transaction(LedgerState&, const json::Value&, std::string& out);
MethodResult simulate_transaction(LedgerState&, const json::Value&);
MethodResult get_transaction(LedgerState&, const json::Value&);
MethodResult get_signature_statuses(LedgerState&, const json::Value&);
MethodResult get_fee_for_message(LedgerState&, const json::Value&);
MethodResult request_airdrop(LedgerState&, const json::Value&);

// Tokens (tokens.cpp)
MethodResult create_token(LedgerState&, const json::Value&);
MethodResult mint_tokens(LedgerState&, const json::Value&);
MethodResult transfer_token(LedgerState&, const json::Value&);
MethodResult get_token_accounts_by_owner(LedgerState&, const json::Value&);
MethodResult get_token_account_balance(LedgerState&, const json::Value&);
MethodResult get_wallet_tokens(LedgerState&, const json::Value&);

// Pools and swaps (pools.cpp)
MethodResult get_pools(LedgerState&, const json::Value&);
MethodResult get_pool_info(LedgerState&, const json::Value&);
MethodResult add_liquidity(LedgerState&, const json::Value&);
MethodResult remove_liquidity(LedgerState&, const json::Value&);
MethodResult get_swap_quote(LedgerState&, const json::Value&);
MethodResult swap(LedgerState&, const json::Value&);

// Network statistics (stats.cpp)
MethodResult get_network_stats(LedgerState&, const json::Value&);
MethodResult get_fee_comparison(LedgerState&, const json::Value&);

}  // namespace methods

// The method of that exact name, or nullptr.
MethodWriter find_method(std::string_view name);

}  // namespace quiven
