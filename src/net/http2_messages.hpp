#pragma once

#include <array>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handlers/http_types.hpp"
#include "state/function_ref.hpp"

namespace quiven {

// Adds one field of a request's header block: the pseudo-headers fill the method, the target
// and Host, every other field is kept as received.
void add_http2_request_field(HttpRequest& request, std::string_view name, std::string_view value);

// What the application's answer becomes on an HTTP/2 stream: a WebSocket upgrade cannot take
// over a stream, so it turns into a 426 refusal.
HttpResponse http2_response(HttpResponse response);

// What a header block needs beyond the response itself: the digits of the status and of the
// length, and names lower-cased from the response's.
struct Http2FieldStorage {
    std::array<char, 20> status{};
    std::array<char, 20> length{};
    std::deque<std::string> lowered;
};

// The header block of a response, field by field, without building it: ":status" first,
// then the response's fields lower-cased without the connection-specific ones, then
// content-length unless the body is encoded. `emit` gets each name and value in order, as
// views into `response` and `storage` that stay valid while neither changes.
void visit_http2_response_fields(const HttpResponse& response, Http2FieldStorage& storage,
                                 FunctionRef<void(std::string_view name, std::string_view value)> emit);

// Whether a response to `method` with that status carries DATA frames.
bool http2_response_has_body(std::string_view method, const HttpResponse& response);

}  // namespace quiven
