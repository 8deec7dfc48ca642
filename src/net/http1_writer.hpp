#pragma once

// The HTTP/1.1 answer writer: bytes only, no sockets, so the session and the tests share it.

#include <string>

#include "handlers/http_types.hpp"

namespace quiven {

// Appends the bytes of `response` to `out`, exactly as Beast's serializer writes them:
// status line, fields (a repeated name kept beside its first occurrence), Content-Length
// or chunked framing for gzip, Connection for the keep-alive decision; no body for HEAD
// or for statuses that carry none.
void append_response(std::string& out, const HttpResponse& response, unsigned version, bool head, bool keep_alive);

// An answer of the HTTP layer itself, to a request it could not read.
void append_refusal(std::string& out, unsigned status);

}  // namespace quiven
