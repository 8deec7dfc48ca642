/*
 * Answers the JSON-RPC methods that create, mint, transfer and list tokens, and converts raw
 * amounts to the units shown to users. The methods follow one path: take the positional
 * parameters, call the ledger, then build an object from what it returned. Refused parameters
 * become invalid-params errors, while refusals by the ledger when minting or transferring become
 * server errors. The views that show scaled amounts get a mint's decimals through mint_facts,
 * which supplies defaults for an unknown mint.
 */
#include "handlers/tokens.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "handlers/methods.hpp"
#include "handlers/params.hpp"
#include "handlers/token_request.hpp"
#include "state/constants.hpp"
#include "state/identifiers.hpp"
#include "state/ledger_state.hpp"

namespace quiven {

namespace {

// Fixed for every token, whatever the decimals of its mint.
constexpr int ui_amount_string_digits = 9;
constexpr std::string_view mint_signature_prefix = "mint_";
constexpr std::string_view transfer_status = "confirmed";

struct MintFacts {
    std::string name;
    std::string symbol;
    std::uint8_t decimals = unknown_mint_decimals;
};

// What the token views need of a mint; texts stay empty and decimals 9 when it is unknown.
MintFacts mint_facts(const LedgerState& state, std::string_view mint) {
    // The callback copies what is needed, so the result does not refer to the ledger's own record.
    // If the callback never runs, the defaults stand.
    MintFacts facts;
    state.read_mint(mint, [&](const TokenMint& m) {
        facts.name = m.name;
        facts.symbol = m.symbol;
        facts.decimals = m.decimals;
    });
    return facts;
}

}  // namespace

// An amount of 1500000 with 6 decimals gives 1.5; with 0 decimals the divisor is 1. Amounts above
// 2^53 may lose their last digits, so the exact figure has to travel separately.
double ui_amount(std::uint64_t amount, std::uint8_t decimals) {
    return static_cast<double>(amount) / std::pow(10.0, static_cast<double>(decimals));
}

std::string ui_amount_string(double quotient) {
    // std::to_chars expands the double's exact binary value before rounding to nine places;
    // going through the shortest round-trip text first would round twice (1.0000000015 is
    // held as 1.00000000149999990..., which must give 1.000000001, not 1.000000002).
    char buffer[std::numeric_limits<double>::max_exponent10 + 2 + 1 + ui_amount_string_digits];
    // The buffer holds 308 + 2 + 1 + 9 = 320 characters: a sign, up to 309 digits before the
    // point, the point and nine after it. No terminating zero is written, so the string is built
    // from the range that ends at `end`.
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, quotient, std::chars_format::fixed, ui_amount_string_digits);
    if (ec != std::errc{}) return "0.000000000";  // cannot happen: the buffer fits any finite double
    return std::string(buffer, end);
}

namespace methods {

MethodResult create_token(LedgerState& state, const json::Value& params) {
    static const json::Value null_value;
    const json::Value* description = Params(params).at(0);
    // A missing first parameter is read as null, so the record reader words that error too. The
    // value is copied because the reader takes its argument apart and `params` is const.
    auto request = read_create_token_request(description ? *description : null_value);
    if (!request) return invalid_params("Invalid params: " + request.error());

    TokenMint mint = state.create_token(*request);
    json::Object result;
    // Widened from its eight-bit type, which C++ treats as a character type, to a plain number.
    result.set("decimals", static_cast<unsigned>(mint.decimals));
    result.set("mint_address", std::move(mint.mint));
    result.set("name", std::move(mint.name));
    result.set("supply", mint.supply);
    result.set("symbol", std::move(mint.symbol));
    return json::Value(std::move(result));
}

MethodResult mint_tokens(LedgerState& state, const json::Value& params) {
    Params p(params);
    const std::string* mint = p.text(0);
    if (!mint) return invalid_params("Invalid mint");
    // The amount is checked before the lookup: a bad amount is reported even for an unknown mint.
    auto amount = p.whole(1);
    if (!amount) return invalid_params("Invalid amount");

    // The ledger returns either the supply after minting or the reason it refused; the answer
    // reports the former beside the amount added.
    auto new_supply = state.mint_tokens(*mint, *amount);
    if (!new_supply) return server_error(std::string(describe(new_supply.error())));

    json::Object result;
    result.set("amount", *amount);
    result.set("new_supply", *new_supply);
    // Made from the mint address alone: for "abc" it is "mint_abc", the same at each minting of
    // that token, so it does not identify one call.
    result.set("signature", std::string(mint_signature_prefix) + *mint);
    return json::Value(std::move(result));
}

// Unlike mint_tokens, this refuses no parameter itself: a missing text becomes empty and a missing
// amount 0, and the ledger decides whether to accept them. A failure therefore comes back as a
// server error, not as invalid params.
MethodResult transfer_token(LedgerState& state, const json::Value& params) {
    Params p(params);
    const std::string from = p.text_or(0, "");
    const std::string to = p.text_or(1, "");
    const std::string mint = p.text_or(2, "");
    const std::uint64_t amount = p.whole_or(3, 0);

    auto moved = state.transfer_token(from, to, mint, amount);
    if (!moved) return server_error(std::string(describe(moved.error())));

    json::Object result;
    result.set("amount", amount);
    result.set("from", from);
    result.set("mint", mint);
    // Generated only once the move has succeeded, and not passed to the ledger, so it cannot be
    // used to look up this transfer there.
    result.set("signature", generate_signature());
    result.set("status", transfer_status);
    result.set("to", to);
    return json::Value(std::move(result));
}

MethodResult get_token_accounts_by_owner(LedgerState& state, const json::Value& params) {
    const std::string* owner = Params(params).text(0);
    if (!owner) return invalid_params("Invalid owner");

    json::Array entries;
    // The loop moves strings out of the accounts, so the range must be the caller's own copy and
    // not the ledger's storage.
    for (TokenAccount& account : state.token_accounts_of(*owner)) {
        json::Object details;
        // Sent as decimal text, since clients that read JSON numbers as doubles lose precision
        // above 2^53.
        details.set("amount", std::to_string(account.amount));
        details.set("mint", std::move(account.mint));
        details.set("owner", std::move(account.owner));
        json::Object entry;
        entry.set("account", std::move(details));
        entry.set("pubkey", std::move(account.address));
        entries.emplace_back(std::move(entry));
    }
    return context_wrapped(state, std::move(entries));
}

// The account is read first and its amount and mint copied out; the mint is looked up only after
// that read has ended, so the two reads are not nested. An amount of 2500000000 for an unknown
// mint is scaled by the default 9 decimals, giving 2.5 and "2.500000000".
MethodResult get_token_account_balance(LedgerState& state, const json::Value& params) {
    const std::string* address = Params(params).text(0);
    if (!address) return invalid_params("Invalid address");

    std::uint64_t amount = 0;
    std::string mint;
    bool found = state.read_token_account(*address, [&](const TokenAccount& account) {
        amount = account.amount;
        mint = account.mint;
    });
    // Reported with -32602 here, unlike the same text from transferToken.
    if (!found) return invalid_params("Token account not found");

    const std::uint8_t decimals = mint_facts(state, mint).decimals;
    const double quotient = ui_amount(amount, decimals);
    json::Object balance;
    balance.set("amount", std::to_string(amount));
    balance.set("decimals", static_cast<unsigned>(decimals));
    balance.set("uiAmount", quotient);
    balance.set("uiAmountString", ui_amount_string(quotient));
    return context_wrapped(state, std::move(balance));
}

MethodResult get_wallet_tokens(LedgerState& state, const json::Value& params) {
    const std::string* wallet = Params(params).text(0);
    if (!wallet) return invalid_params("Invalid address");

    const std::uint64_t lamports = state.get_balance(*wallet);
    json::Array tokens;
    for (TokenAccount& account : state.token_accounts_of(*wallet)) {
        // Must come before account.mint is moved into the entry below, or the lookup would use a
        // moved-from string.
        MintFacts facts = mint_facts(state, account.mint);
        json::Object token;
        token.set("decimals", static_cast<unsigned>(facts.decimals));
        token.set("name", std::move(facts.name));
        token.set("symbol", std::move(facts.symbol));
        json::Object entry;
        entry.set("address", std::move(account.address));
        // A JSON number here, while getTokenAccountsByOwner sends the same amount as text.
        entry.set("amount", account.amount);
        entry.set("mint", std::move(account.mint));
        entry.set("token", std::move(token));
        entry.set("ui_amount", ui_amount(account.amount, facts.decimals));
        tokens.emplace_back(std::move(entry));
    }

    json::Object result;
    result.set("native_balance", lamports);
    // The native coin is scaled by its own constant, not by a mint's decimals: 1500000000 lamports
    // show as 1.5.
    result.set("native_ui_balance", static_cast<double>(lamports) / static_cast<double>(lamports_per_quiven));
    result.set("tokens", std::move(tokens));
    return json::Value(std::move(result));
}

}  // namespace methods

}  // namespace quiven
