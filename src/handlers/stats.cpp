#include "handlers/methods.hpp"

// Not built yet: these answer like an unknown method until their family lands.

namespace quiven::methods {

MethodResult get_network_stats(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getNetworkStats"};
}

MethodResult get_fee_comparison(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getFeeComparison"};
}

}  // namespace quiven::methods
