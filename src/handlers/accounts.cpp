#include <sodium.h>

#include <string>
#include <string_view>

#include "handlers/methods.hpp"
#include "handlers/params.hpp"
#include "json/writer.hpp"
#include "state/ledger_state.hpp"

namespace quiven::methods {

namespace {

// RFC 4648 standard alphabet with "=" padding.
std::string base64(std::string_view bytes) {
    constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
    // The encoded length libsodium reports counts the terminating NUL.
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    out.pop_back();
    return out;
}

enum class AccountForm { full, without_data };

// The account object of `address`, or null. All values come from one read of the entry,
// so they describe a single state of the account.
json::Value account_object(const LedgerState& state, std::string_view address, AccountForm form) {
    json::Object object;
    bool found = state.read_account(address, [&](const Account& account) {
        if (form == AccountForm::full) object.set("data", base64(account.data));
        object.set("executable", account.executable);
        object.set("lamports", account.lamports);
        object.set("owner", account.owner);
        object.set("rentEpoch", account.rent_epoch);
    });
    if (!found) return nullptr;
    return object;
}

}  // namespace

RpcResult<void> write_balance(LedgerState& state, const json::Value& params, std::string& out) {
    const std::string* address = Params(params).text(0);
    if (!address) return invalid_params("Invalid address");
    const std::uint64_t lamports = state.get_balance(*address);
    write_context_wrapped(out, state.slot.load(std::memory_order_relaxed), lamports);
    return {};
}

MethodResult get_account_info(LedgerState& state, const json::Value& params) {
    const std::string* address = Params(params).text(0);
    if (!address) return invalid_params("Invalid address");
    json::Value account = account_object(state, *address, AccountForm::full);
    return context_wrapped(state, std::move(account));
}

MethodResult get_multiple_accounts(LedgerState& state, const json::Value& params) {
    const json::Array* addresses = Params(params).array(0);
    if (!addresses) return invalid_params("Invalid addresses array");
    // The list has no cap: a 2 MiB request can name half a million accounts.
    return context_wrapped(state, written_list_of_strings(*addresses, [&](std::string& out, std::string_view address) {
                               json::write(out, account_object(state, address, AccountForm::without_data));
                           }));
}

}  // namespace quiven::methods
