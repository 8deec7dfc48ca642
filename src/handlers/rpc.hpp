#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/http_types.hpp"
#include "json/value.hpp"
#include "types/rpc.hpp"

namespace quiven {

class LedgerState;

// Reads an RpcRequest from a parsed body (as json::parse_request reads it; an id read
// as a tree is made canonical): an object with the four members (others skipped,
// duplicates refused) or a 3- or 4-element array. On failure returns the description
// that follows the 422 prefix. Members are moved out of `body`.
Result<RpcRequest, std::string> read_rpc_request(json::Value& body);

// Reads the usual request straight from its text: an object of "jsonrpc", "id", "method"
// and "params" (which may be absent), each once, in any order, holding plain values (see
// json::PlainCursor), not many for its size, "jsonrpc" and "method" strings and an id that
// is neither an array nor an object. For such a body `out` becomes exactly what parsing and
// read_rpc_request give; for any other it returns false and the body is read that way.
bool read_plain_rpc_request(std::string_view body, RpcRequest& out);

// {"id":id,"jsonrpc":"2.0","result":result}
json::Value success_envelope(json::Value id, json::Value result);

// Dispatches by exact method name and appends the response envelope, as compact JSON,
// to `out`. Returns the code of the error answered, if the answer is one.
std::optional<std::int32_t> handle_rpc(LedgerState& state, const RpcRequest& request, std::string& out);

// POST /: content type, body size, JSON, RpcRequest, then handle_rpc; the refusals come
// back as plain-text HTTP answers, into `response`, which comes in reset (see Handler).
void rpc_endpoint(LedgerState& state, const HttpRequest& request, HttpResponse& response);

// A JSON media type: application/json or application/<anything>+json, parameters allowed.
bool is_json_content_type(std::string_view content_type);

}  // namespace quiven
