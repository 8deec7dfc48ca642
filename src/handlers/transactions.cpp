/*
 * Answers the JSON-RPC methods that send transfers, look them up by signature, quote the fee and
 * request an airdrop. Sending fills a request kept per thread, lets the ledger process it and
 * writes the resulting signature straight into the output text. The lookups copy the fields they
 * need out of a stored record inside the ledger's read callback, then build JSON from the copy.
 * Simulation and the fee quote use constants and need the ledger only for the context around the
 * result.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/methods.hpp"
#include "handlers/params.hpp"
#include "state/constants.hpp"
#include "state/identifiers.hpp"
#include "state/ledger_state.hpp"

namespace quiven::methods {

namespace {

constexpr std::uint64_t default_airdrop_lamports = 1000000000000ULL;
constexpr std::uint64_t simulated_compute_units = 200000;
constexpr const char* simulation_log_line = "Program log: Simulation successful";
constexpr std::uint64_t reported_confirmations = 32;
// Longer addresses are not kept between transfers.
constexpr std::size_t kept_address_bytes = 256;
constexpr const char* reported_confirmation_status = "finalized";

// {"Ok":null}: every stored transfer succeeded.
json::Value ok_status() {
    json::Object status;
    status.set("Ok", nullptr);
    return status;
}

// What the transaction queries report of a record; copied out under the entry's read guard.
struct RecordView {
    std::string signature;
    std::string from;
    std::string to;
    std::uint64_t fee = 0;
    std::int64_t block_time = 0;
    std::uint64_t slot = 0;
};

// The optional stays empty when the callback is not called, which is how an unknown signature is
// told from a stored one.
std::optional<RecordView> find_record(const LedgerState& state, std::string_view signature) {
    std::optional<RecordView> view;
    state.read_transaction(signature, [&](const TransactionRecord& r) {
        view = RecordView{r.signature, r.from, r.to, r.fee, r.block_time, r.slot};
    });
    return view;
}

// Fetches the slot alone, so a long list of signatures does not cost three string copies for each
// record found.
std::optional<std::uint64_t> find_record_slot(const LedgerState& state, std::string_view signature) {
    std::optional<std::uint64_t> slot;
    state.read_transaction(signature, [&](const TransactionRecord& r) { slot = r.slot; });
    return slot;
}

}  // namespace

// Appends the signature to `out` as a JSON string. Every refusal returns before the first append,
// so on an error `out` is as the caller left it.
RpcResult<void> write_send_transaction(LedgerState& state, const json::Value& params, std::string& out) {
    if (!params.is_array()) return invalid_params("Invalid params");
    const Params p(params);
    // The addresses are copied into strings this thread keeps, so that a transfer between
    // addresses of usual length allocates nothing for them.
    thread_local TransferRequest request;
    // A missing address becomes an empty view, and the ledger is left to judge it. The view points
    // into `params`, which outlives the assignments below.
    auto text = [&p](std::size_t i) {
        const std::string* s = p.text(i);
        return s ? std::string_view(*s) : std::string_view();
    };
    request.from.assign(text(0));
    request.to.assign(text(1));
    // The request outlives the call, so a field left unassigned would carry over the value of this
    // thread's previous transfer. The fee is always the base fee; the client has no say in it.
    request.amount = p.whole_or(2, 0);
    request.fee = base_fee_lamports;

    auto outcome = state.process_transaction(request);
    // Runs before the outcome is examined, so refused transfers are trimmed too. Swapping with an
    // empty string gives the memory back, whereas clear() would normally keep the capacity. An
    // address of 10000 bytes is thus released, and one of 44 keeps its buffer for the next call.
    for (std::string* address : {&request.from, &request.to}) {
        if (address->capacity() > kept_address_bytes) std::string().swap(*address);
    }
    if (!outcome) return server_error(describe(outcome.error()));
    // Base58 never needs escaping.
    out += '"';
    base58_append(out, outcome->signature);
    out += '"';
    return {};
}

// The parameters are not read, so the simulation part of the answer is the same for every call.
MethodResult simulate_transaction(LedgerState& state, const json::Value&) {
    json::Object simulation;
    simulation.set("err", nullptr);
    simulation.set("logs", json::Array{simulation_log_line});
    simulation.set("unitsConsumed", simulated_compute_units);
    return context_wrapped(state, std::move(simulation));
}

// An unknown signature is answered with a null result, not an error; only a missing or unusable
// parameter is refused.
MethodResult get_transaction(LedgerState& state, const json::Value& params) {
    const std::string* signature = Params(params).text(0);
    if (!signature) return invalid_params("Invalid signature");
    std::optional<RecordView> record = find_record(state, *signature);
    if (!record) return json::Value(nullptr);

    json::Object meta;
    meta.set("fee", record->fee);
    meta.set("postBalances", json::Array{});
    meta.set("preBalances", json::Array{});
    meta.set("status", ok_status());

    json::Object message;
    // The sender comes first and the recipient second. The strings are given up here, which is
    // fine because only the numbers and the signature are still needed afterwards.
    message.set("accountKeys", json::Array{std::move(record->from), std::move(record->to)});
    message.set("instructions", json::Array{});

    json::Object transaction;
    transaction.set("message", std::move(message));
    transaction.set("signatures", json::Array{std::move(record->signature)});

    json::Object result;
    result.set("blockTime", record->block_time);
    result.set("meta", std::move(meta));
    result.set("slot", record->slot);
    result.set("transaction", std::move(transaction));
    return json::Value(std::move(result));
}

MethodResult get_signature_statuses(LedgerState& state, const json::Value& params) {
    const json::Array* signatures = Params(params).array(0);
    if (!signatures) return invalid_params("Invalid signatures");
    // The callback must append exactly one JSON value for the signature it is given, null for an
    // unknown one, so that the list stays well formed. Each status is written as text at once, so
    // no tree of the whole list is held.
    return context_wrapped(state,
                           written_list_of_strings(*signatures, [&](std::string& out, std::string_view signature) {
                               std::optional<std::uint64_t> slot = find_record_slot(state, signature);
                               if (!slot) {
                                   out += "null";
                                   return;
                               }
                               json::Object status;
                               status.set("confirmationStatus", reported_confirmation_status);
                               status.set("confirmations", reported_confirmations);
                               status.set("slot", *slot);
                               status.set("status", ok_status());
                               json::write(out, status);
                           }));
}

// The message is not examined; the quote is the constant that write_send_transaction charges.
MethodResult get_fee_for_message(LedgerState& state, const json::Value&) {
    return context_wrapped(state, base_fee_lamports);
}

MethodResult request_airdrop(LedgerState& state, const json::Value& params) {
    const Params p(params);
    const std::string* address = p.text(0);
    if (!address) return invalid_params("Invalid address");
    // Without an amount the default is 10^12 lamports, which is 1000 whole coins.
    const std::uint64_t lamports = p.whole_or(1, default_airdrop_lamports);
    return json::Value(state.airdrop(*address, lamports));
}

}  // namespace quiven::methods
