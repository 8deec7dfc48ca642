#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "json/value.hpp"
#include "types/result.hpp"

namespace quiven {

struct RpcRequest {
    std::string jsonrpc;
    json::Value id;
    std::string method;
    json::Value params;  // null when absent
};

namespace rpc_code {
inline constexpr std::int32_t method_not_found = -32601;
inline constexpr std::int32_t invalid_params = -32602;
inline constexpr std::int32_t server_error = -32000;
}  // namespace rpc_code

struct RpcError {
    std::int32_t code = 0;
    std::string message;

    bool operator==(const RpcError&) const = default;
};

// What every method handler returns. Nothing throws across it.
template <class T>
using RpcResult = Result<T, RpcError>;

// The failure of a method, ready to return from any RpcResult.
inline tl::unexpected<RpcError> invalid_params(std::string message) {
    return tl::unexpected(RpcError{rpc_code::invalid_params, std::move(message)});
}
inline tl::unexpected<RpcError> server_error(std::string message) {
    return tl::unexpected(RpcError{rpc_code::server_error, std::move(message)});
}

}  // namespace quiven
