/*
 * Handlers that let a test suite edit ledger state directly, and the lookup that finds them by
 * name. Each handler that takes arguments reads them by position through Params and returns an
 * RpcError at the first bad one, before it touches the LedgerState. write_value turns a handler
 * into the MethodWriter form that dev_table holds. The slot and time controls in that table are
 * defined in quiven::methods.
 */
#include "handlers/dev.hpp"

#include <array>
#include <string>

#include "handlers/params.hpp"
#include "json/writer.hpp"
#include "state/ledger_state.hpp"

namespace quiven {

namespace {

tl::unexpected<RpcError> unknown_snapshot(std::uint64_t id) {
    return invalid_params("Unknown snapshot: " + std::to_string(id));
}

MethodResult dev_snapshot(LedgerState& state, const json::Value&) { return json::Value(state.take_snapshot()); }

MethodResult dev_revert(LedgerState& state, const json::Value& params) {
    auto id = Params(params).whole(0);
    // A missing, negative or non-integer id stops here, while a well-formed id the ledger does not
    // hold gets the "Unknown snapshot" error below.
    if (!id) return invalid_params("Invalid snapshot id");
    if (!state.revert_to_snapshot(*id)) return unknown_snapshot(*id);
    return json::Value(true);
}

MethodResult dev_release_snapshot(LedgerState& state, const json::Value& params) {
    auto id = Params(params).whole(0);
    if (!id) return invalid_params("Invalid snapshot id");
    if (!state.release_snapshot(*id)) return unknown_snapshot(*id);
    return json::Value(true);
}

MethodResult dev_set_balance(LedgerState& state, const json::Value& params) {
    Params p(params);
    // Points into params rather than copying. Only the JSON type is checked, so an empty string
    // passes this test.
    const std::string* address = p.text(0);
    if (!address) return invalid_params("Invalid address");
    auto lamports = p.whole(1);
    if (!lamports) return invalid_params("Invalid lamports");
    state.set_balance(*address, *lamports);
    return json::Value(true);
}

// Positions are checked in order, so the first bad one names the error. Unlike dev_setBalance,
// success answers with the address that the ledger returns, not true.
MethodResult dev_set_token_balance(LedgerState& state, const json::Value& params) {
    Params p(params);
    const std::string* owner = p.text(0);
    if (!owner) return invalid_params("Invalid owner");
    const std::string* mint = p.text(1);
    if (!mint) return invalid_params("Invalid mint");
    auto amount = p.whole(2);
    if (!amount) return invalid_params("Invalid amount");
    auto address = state.set_token_balance(*owner, *mint, *amount);
    // As mintTokens answers for a mint it does not know.
    if (!address) return server_error(std::string(describe(address.error())));
    return json::Value(std::move(*address));
}

MethodResult dev_reset(LedgerState& state, const json::Value&) {
    state.reset();
    return json::Value(true);
}

// A handful of names, looked up only for a name the main table does not know.
constexpr std::array<MethodEntry, 9> dev_table{{
    {"dev_snapshot", write_value<dev_snapshot>},
    {"dev_revert", write_value<dev_revert>},
    {"dev_releaseSnapshot", write_value<dev_release_snapshot>},
    {"dev_setBalance", write_value<dev_set_balance>},
    {"dev_setTokenBalance", write_value<dev_set_token_balance>},
    {"dev_reset", write_value<dev_reset>},
    {"dev_advanceSlots", write_value<methods::dev_advance_slots>},
    {"dev_setTime", write_value<methods::dev_set_time>},
    {"dev_increaseTime", write_value<methods::dev_increase_time>},
}};

}  // namespace

// Compares exactly, case included, so "dev_Reset" gives nullptr.
MethodWriter find_dev_method(std::string_view name) {
    for (const MethodEntry& entry : dev_table) {
        if (entry.name == name) return entry.method;
    }
    return nullptr;
}

}  // namespace quiven
