/*
 * Holds the ledger's records and the inputs of transfers and token creation as plain aggregates
 * that own their strings. Records refer to one another by text or slot number, not by pointer, and
 * nothing here checks that the target exists. The member lists in ledger_records_described.hpp
 * must follow any change to the stored records.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quiven {

struct Account {
    std::string address;
    std::string owner;
    std::string data;  // raw bytes
    std::uint64_t lamports = 0;
    std::uint64_t rent_epoch = 0;
    bool executable = false;
};

struct StatusPending {};
struct StatusProcessing {};
struct StatusConfirmed {};
struct StatusFinalized {};
// The one status that carries data; the other four are empty and told apart only by which
// alternative the variant holds.
struct StatusFailed {
    std::string reason;
};

using TransactionStatus = std::variant<StatusPending, StatusProcessing, StatusConfirmed, StatusFinalized, StatusFailed>;

struct TransactionRecord {
    std::string signature;
    std::string from;
    std::string to;
    // Spelled out because a default-constructed variant would hold its first alternative,
    // StatusPending.
    TransactionStatus status = StatusConfirmed{};
    std::uint64_t amount = 0;
    std::uint64_t fee = 0;
    std::int64_t block_time = 0;
    std::uint64_t slot = 0;
};

struct TokenMint {
    std::string mint;
    std::string mint_authority;
    std::string name;
    std::string symbol;
    std::optional<std::string> uri;
    std::optional<std::string> freeze_authority;
    std::uint64_t supply = 0;
    bool is_initialized = true;
    std::uint8_t decimals = 0;
};

struct TokenAccount {
    std::string address;
    std::string mint;
    std::string owner;
    std::uint64_t amount = 0;
};

struct Block {
    std::uint64_t slot = 0;
    std::string blockhash;
    std::string previous_blockhash;
    std::uint64_t parent_slot = 0;
    std::int64_t block_time = 0;
    std::uint64_t tx_count = 0;
    std::vector<std::string> transactions;
};

struct TransferRequest {
    std::string from;
    std::string to;
    std::uint64_t amount = 0;
    // Empty means no fee was given, which stays distinct from an explicit 0.
    std::optional<std::uint64_t> fee;
};

struct CreateTokenRequest {
    std::string name;
    std::string symbol;
    std::uint8_t decimals = 0;
    std::uint64_t supply = 0;
    std::string authority;
    std::optional<std::string> uri;
    std::optional<std::string> freeze_authority;
};

}  // namespace quiven
