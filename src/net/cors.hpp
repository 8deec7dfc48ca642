#pragma once

#include "handlers/http_types.hpp"

namespace quiven {

// CORS for any origin: methods GET,POST,OPTIONS, any request header, no credentials. The
// application's one CORS+gzip layer (`cors_gzip_layer`) is built from these two halves: the
// answer to a preflight (any OPTIONS request, granting private network access when the
// preflight asks for it), and the allow-origin and `Vary` fields added to every other answer,
// where `has_allow_origin` says whether the response holds an allow-origin field already,
// which the new one replaces.
void answer_preflight(const HttpRequest& request, HttpResponse& response);
void add_cors_fields(HttpResponse& response, bool has_allow_origin);

}  // namespace quiven
