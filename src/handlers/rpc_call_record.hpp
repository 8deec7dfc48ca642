#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "types/rpc.hpp"

namespace quiven {

// What the JSON-RPC endpoint read from one request, for the request log. The endpoint fills
// it only while a capture is active on its thread (RpcCallCapture), so without the log it
// costs the endpoint one test of a thread-local pointer.
struct RpcCallRecord {
    // A JSON-RPC request was read (its method and id below); false for a body refused first.
    bool read = false;
    // The method name, cut at max_method_bytes (and then ending in "…").
    std::string method;
    // The id as compact JSON when its text fits max_id_bytes; otherwise a JSON string of its
    // text's first max_id_bytes bytes followed by "…". A client's id may be up to 2 MiB: the
    // log copies no more than this of it.
    std::string id_json;
    // The code of the JSON-RPC error answered, when the answer is an error.
    std::optional<std::int32_t> error_code;

    static constexpr std::size_t max_method_bytes = 64;
    static constexpr std::size_t max_id_bytes = 64;

    void clear() {
        read = false;
        method.clear();
        id_json.clear();
        error_code.reset();
    }
};

// The record the endpoint fills on this thread, or null. Requests are answered synchronously
// on one thread, so a capture covers exactly the request it was opened for.
RpcCallRecord* active_rpc_call_record();

class RpcCallCapture {
public:
    explicit RpcCallCapture(RpcCallRecord& record);
    ~RpcCallCapture();
    RpcCallCapture(const RpcCallCapture&) = delete;
    RpcCallCapture& operator=(const RpcCallCapture&) = delete;

private:
    RpcCallRecord* previous_;
};

// Fills `record` from a request that was read and the error code of its answer, copying no
// more of the method and the id than their bounds.
void note_rpc_call(RpcCallRecord& record, const RpcRequest& request, std::optional<std::int32_t> error_code);

}  // namespace quiven
