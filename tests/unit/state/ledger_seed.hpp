#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "state/ledger_maps.hpp"
#include "state/ledger_state.hpp"

namespace quiven {

// The unit tests' way to lay records that no ledger operation makes (blocks, pending
// transactions, a mint under a chosen address, a token account with any owner).
struct LedgerStateTestAccess {
    static LedgerState::Maps& maps(LedgerState& state) { return *state.maps_; }
};

namespace testing {

inline constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

inline void seed_account(LedgerState& state, const std::string& key, Account account) {
    LedgerStateTestAccess::maps(state).accounts.insert(key, std::move(account));
}

inline void seed_block(LedgerState& state, Block block) {
    const std::uint64_t slot = block.slot;
    LedgerStateTestAccess::maps(state).blocks.insert(slot, std::move(block));
}

inline void seed_pending(LedgerState& state, const std::string& signature, TransactionRecord record) {
    LedgerStateTestAccess::maps(state).pending_transactions.insert(signature, std::move(record));
}

inline void seed_mint(LedgerState& state, TokenMint mint) {
    std::string key = mint.mint;
    LedgerStateTestAccess::maps(state).token_mints.insert(std::move(key), std::move(mint));
}

inline void seed_token_account(LedgerState& state, const std::string& key, TokenAccount account) {
    LedgerStateTestAccess::maps(state).token_accounts.insert(key, std::move(account));
}

inline bool has_account(const LedgerState& state, std::string_view address) {
    return state.read_account(address, [](const Account&) {});
}

}  // namespace testing

}  // namespace quiven
