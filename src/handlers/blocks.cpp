#include "handlers/methods.hpp"

// Not built yet: these answer like an unknown method until their family lands.

namespace quiven::methods {

MethodResult get_slot(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getSlot"};
}

MethodResult get_block_height(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getBlockHeight"};
}

MethodResult get_block(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getBlock"};
}

MethodResult get_blocks(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getBlocks"};
}

MethodResult get_block_time(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getBlockTime"};
}

MethodResult get_recent_blockhash(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getRecentBlockhash"};
}

MethodResult get_latest_blockhash(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getLatestBlockhash"};
}

MethodResult get_epoch_info(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getEpochInfo"};
}

MethodResult get_version(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getVersion"};
}

MethodResult get_health(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getHealth"};
}

MethodResult get_genesis_hash(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getGenesisHash"};
}

MethodResult get_cluster_nodes(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getClusterNodes"};
}

MethodResult get_supply(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getSupply"};
}

MethodResult get_inflation_rate(LedgerState&, const json::Value&) {
    return RpcError{rpc_code::method_not_found, "Method not found: getInflationRate"};
}

}  // namespace quiven::methods
