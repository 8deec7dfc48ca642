#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "json/value.hpp"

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

// A value or an RpcError: what every method handler returns. Nothing throws across it.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(RpcError error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const RpcError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, RpcError> v_;
};

inline RpcError invalid_params(std::string message) { return RpcError{rpc_code::invalid_params, std::move(message)}; }
inline RpcError server_error(std::string message) { return RpcError{rpc_code::server_error, std::move(message)}; }

}  // namespace quiven
