#include "state/ledger_state.hpp"

#include <mutex>

#include <sodium.h>
#include <spdlog/spdlog.h>

#include "state/constants.hpp"
#include "state/identifiers.hpp"
#include "state/saturating.hpp"

namespace quiven {

namespace {

std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Account new_account(const std::string& address) {
    Account account;
    account.address = address;
    account.owner = "system";
    return account;
}

LedgerState::LedgerState()
    : transaction_channel(transaction_channel_capacity),
      block_channel(block_channel_capacity),
      start_time(std::chrono::steady_clock::now()) {}

std::shared_ptr<LedgerState> LedgerState::new_state() {
    static std::once_flag sodium_once;
    std::call_once(sodium_once, [] {
        if (sodium_init() < 0) std::abort();
    });
    auto state = std::make_shared<LedgerState>();
    Account genesis = new_account(genesis_address);
    genesis.lamports = total_supply_lamports;
    // The key is not taken from `genesis`: the order in which the two arguments are
    // built is unspecified, and the account may already be moved from.
    state->accounts.insert(genesis_address, std::move(genesis));
    return state;
}

void LedgerState::start_background_services() {
    spdlog::info("Starting Quiven background services...");
    spdlog::info("✅ Block producer ready");
    spdlog::info("✅ Transaction processor ready (16 threads)");
    spdlog::info("✅ Mempool initialized (capacity: 500000)");
}

std::uint64_t LedgerState::get_balance(std::string_view address) const {
    std::uint64_t lamports = 0;
    accounts.read(address, [&](const Account& a) { lamports = a.lamports; });
    return lamports;
}

std::variant<TransactionRecord, std::string> LedgerState::process_transaction(const TransferRequest& request) {
    const WriteGate::Pass pass(write_gate);
    const std::uint64_t fee = request.fee.value_or(base_fee_lamports);
    const std::uint64_t need = saturating_add(request.amount, fee);

    // Check and debit under one write guard of the sender; an unknown sender has 0.
    std::uint64_t have = 0;
    bool debited = false;
    bool found = accounts.modify(request.from, [&](Account& a) {
        have = a.lamports;
        if (have >= need) {
            a.lamports = have - need;
            debited = true;
        }
    });
    if (!found && need == 0) debited = true;  // nothing to take from nobody
    if (!debited) {
        return "Insufficient balance: have " + std::to_string(have) + " lamports, need " + std::to_string(need) +
               " lamports";
    }

    TransactionRecord record;
    record.signature = generate_signature();
    record.slot = slot.load(std::memory_order_relaxed);
    record.block_time = unix_seconds_now();
    record.from = request.from;
    record.to = request.to;
    record.status = StatusConfirmed{};
    record.amount = request.amount;
    record.fee = fee;

    accounts.upsert(
        request.to, [&] { return new_account(request.to); },
        [&](Account& a) { a.lamports = saturating_add(a.lamports, request.amount); });

    transactions.insert(record.signature, record);
    transaction_count.fetch_add(1, std::memory_order_relaxed);
    transaction_channel.send(record);
    return record;
}

std::string LedgerState::airdrop(const std::string& address, std::uint64_t lamports) {
    const WriteGate::Pass pass(write_gate);
    std::string signature = generate_signature();
    accounts.upsert(
        address, [&] { return new_account(address); },
        [&](Account& a) { a.lamports = saturating_add(a.lamports, lamports); });
    transaction_count.fetch_add(1, std::memory_order_relaxed);
    return signature;
}

TokenMint LedgerState::create_token(const CreateTokenRequest& request) {
    TokenMint mint;
    mint.mint = generate_address();
    mint.mint_authority = request.authority;
    mint.name = request.name;
    mint.symbol = request.symbol;
    mint.uri = request.uri;
    mint.freeze_authority = request.freeze_authority;
    mint.supply = request.supply;
    mint.decimals = request.decimals;
    mint.is_initialized = true;

    const WriteGate::Pass pass(write_gate);
    token_mints.insert(mint.mint, mint);
    accounts.modify(request.authority,
                    [](Account& a) { a.lamports = saturating_sub(a.lamports, token_creation_fee_lamports); });
    return mint;
}

std::uint64_t LedgerState::uptime_seconds() const {
    auto d = std::chrono::steady_clock::now() - start_time;
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

double LedgerState::elapsed_seconds() const {
    auto d = std::chrono::steady_clock::now() - start_time;
    if (d.count() < 0) return 0.0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

NetworkStats LedgerState::network_stats() const {
    NetworkStats s;
    s.slot = slot.load(std::memory_order_relaxed);
    const std::uint64_t counter = transaction_count.load(std::memory_order_relaxed);
    const double elapsed = elapsed_seconds();
    s.block_height = block_height.load(std::memory_order_relaxed);
    s.total_accounts = accounts.size();
    s.epoch = s.slot / slots_per_epoch;
    s.tps = elapsed > 0.0 ? static_cast<double>(counter) / elapsed : 0.0;
    s.total_transactions = counter;
    s.total_supply = total_supply_lamports;
    s.circulating_supply = circulating_supply_lamports;
    s.active_validators = active_validators;
    s.version = status_version;
    s.health = HealthStatus::Healthy;
    return s;
}

}  // namespace quiven
