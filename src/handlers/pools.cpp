#include "handlers/methods.hpp"

// Not built yet: these answer like an unknown method until their family lands.

namespace quiven::methods {

MethodResult get_pools(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getPools"};
}

MethodResult get_pool_info(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getPoolInfo"};
}

MethodResult add_liquidity(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: addLiquidity"};
}

MethodResult remove_liquidity(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: removeLiquidity"};
}

MethodResult get_swap_quote(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getSwapQuote"};
}

MethodResult swap(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: swap"};
}

}  // namespace quiven::methods
