#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handlers/http_types.hpp"

namespace quiven {

// Adds one field of a request's header block: the pseudo-headers fill the method, the target
// and Host, every other field is kept as received.
void add_http2_request_field(HttpRequest& request, std::string_view name, std::string_view value);

// What the application's answer becomes on an HTTP/2 stream: a WebSocket upgrade cannot take
// over a stream, so it turns into a 426 refusal.
HttpResponse http2_response(HttpResponse response);

// The header block of a response: ":status" first, then the response's fields lower-cased
// without the connection-specific ones, then content-length unless the body is encoded.
std::vector<std::pair<std::string, std::string>> http2_response_fields(const HttpResponse& response);

// Whether a response to `method` with that status carries DATA frames.
bool http2_response_has_body(std::string_view method, const HttpResponse& response);

}  // namespace quiven
