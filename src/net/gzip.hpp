#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "handlers/http_types.hpp"

namespace quiven {

inline constexpr std::size_t gzip_min_body_bytes = 32;

// Whether the request's Accept-Encoding takes gzip: an explicit gzip entry decides by
// its quality value; otherwise `*` does; q=0 refuses.
bool accepts_gzip(const HeaderList& request_headers);

// What the decision reads from a response's fields, for a layer that gathers it in the
// one walk over them it makes anyway.
struct GzipFields {
    bool encoded = false;                          // a Content-Encoding field
    bool ranged = false;                           // a Content-Range field
    std::optional<std::string_view> content_type;  // the first Content-Type field
};
GzipFields gzip_fields(const HeaderList& response_headers);

// Whether the response may be compressed at all (size, status, content type, an
// existing encoding), whatever the client accepts.
bool gzip_eligible(const HttpResponse& response);
bool gzip_eligible(const HttpResponse& response, const GzipFields& fields);

// What the layer does to an answer of its inner handler, judged `eligible` as above: an
// eligible response gets `Vary: accept-encoding`, and a compressed body when the client
// takes gzip.
void apply_gzip(const HttpRequest& request, HttpResponse& response, bool eligible);

// The gzip member for `data` at zlib's default level, or nothing if zlib fails.
std::optional<std::string> gzip_compress(std::string_view data);

// Compresses eligible responses for clients that accept gzip.
Handler gzip_layer(Handler inner);

}  // namespace quiven
