#include "handlers/endpoints.hpp"

// Not built yet.

namespace quiven {

HttpResponse websocket_endpoint(const HttpRequest&) { return text_response(501, ""); }

}  // namespace quiven
