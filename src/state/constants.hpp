#pragma once

#include <cstddef>
#include <cstdint>

namespace quiven {

// Figures shared by the start-up lines, the ledger, the methods and the statistics.
inline constexpr std::uint64_t base_fee_lamports = 4750;
inline constexpr std::uint64_t target_tps = 207000;
inline constexpr std::uint64_t total_supply_lamports = 1000000000000000000ULL;
inline constexpr std::uint64_t circulating_supply_lamports = 500000000000000000ULL;
inline constexpr std::uint64_t slots_per_epoch = 432000;
inline constexpr std::uint64_t lamports_per_quiven = 1000000000ULL;
inline constexpr std::uint64_t token_creation_fee_lamports = 1940000;
inline constexpr std::uint64_t active_validators = 100;

// Slot timing: every slot is taken to last 400 ms, counted from a fixed base time; the
// block time estimates and the reported average block time both follow from it.
inline constexpr std::uint64_t slot_duration_ms = 400;
inline constexpr std::int64_t block_time_base_unix = 1700000000;
// A blockhash stays valid for this many blocks after its slot.
inline constexpr std::uint64_t blockhash_validity_blocks = 150;
inline constexpr std::uint64_t feature_set = 1;

inline constexpr std::uint16_t listen_port = 8899;
inline constexpr const char* listen_address = "0.0.0.0";

inline constexpr std::size_t transaction_channel_capacity = 10000;
inline constexpr std::size_t block_channel_capacity = 1000;

inline constexpr const char* genesis_address = "qvenx1genesis00000000000000000000000000000000";

// The software version reported by the JSON-RPC methods; /status reports its own.
inline constexpr const char* rpc_version = "2.1.0";
inline constexpr const char* status_version = "2.0.0";

}  // namespace quiven
