#include "handlers/methods.hpp"

// Not built yet: these answer like an unknown method until their family lands.

namespace quiven::methods {

MethodResult send_transaction(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: sendTransaction"};
}

MethodResult simulate_transaction(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: simulateTransaction"};
}

MethodResult get_transaction(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getTransaction"};
}

MethodResult get_signature_statuses(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getSignatureStatuses"};
}

MethodResult get_fee_for_message(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getFeeForMessage"};
}

MethodResult request_airdrop(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: requestAirdrop"};
}

}  // namespace quiven::methods
