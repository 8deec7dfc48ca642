#include "handlers/methods.hpp"

// Not built yet: these answer like an unknown method until their family lands.

namespace quiven::methods {

MethodResult get_balance(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getBalance"};
}

MethodResult get_account_info(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getAccountInfo"};
}

MethodResult get_multiple_accounts(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getMultipleAccounts"};
}

}  // namespace quiven::methods
