#include "handlers/methods.hpp"

// Not built yet: these answer like an unknown method until their family lands.

namespace quiven::methods {

MethodResult create_token(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: createToken"};
}

MethodResult mint_tokens(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: mintTokens"};
}

MethodResult transfer_token(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: transferToken"};
}

MethodResult get_token_accounts_by_owner(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getTokenAccountsByOwner"};
}

MethodResult get_token_account_balance(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getTokenAccountBalance"};
}

MethodResult get_wallet_tokens(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getWalletTokens"};
}

}  // namespace quiven::methods
