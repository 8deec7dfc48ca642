#pragma once

#include "handlers/http_types.hpp"

namespace quiven {

// Any origin, methods GET,POST,OPTIONS, any request header, no credentials. Every
// OPTIONS request is treated as a preflight and answered here (granting private
// network access when the preflight asks for it); every other response
// gets the allow-origin and `Vary` headers.
Handler cors_layer(Handler inner);

// The two halves of that layer, for a layer that also does other work: the answer to a
// preflight (any OPTIONS request), and the fields added to every other answer, where
// `has_allow_origin` says whether the response holds an allow-origin field already, which
// the new one replaces.
void answer_preflight(const HttpRequest& request, HttpResponse& response);
void add_cors_fields(HttpResponse& response, bool has_allow_origin);

}  // namespace quiven
