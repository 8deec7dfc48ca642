#pragma once

#include "handlers/http_types.hpp"

namespace quiven {

// Any origin, methods GET,POST,OPTIONS, any request header, no credentials. Every
// OPTIONS request is treated as a preflight and answered here (granting private
// network access when the preflight asks for it); every other response
// gets the allow-origin and `Vary` headers.
Handler cors_layer(Handler inner);

}  // namespace quiven
