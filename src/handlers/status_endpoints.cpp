#include "handlers/endpoints.hpp"

// Not built yet.

namespace quiven {

HttpResponse health_endpoint(const HttpRequest&) { return text_response(200, "ok"); }
HttpResponse status_endpoint(LedgerState&, const HttpRequest&) { return text_response(501, ""); }
HttpResponse metrics_endpoint(LedgerState&, const HttpRequest&) { return text_response(501, ""); }

}  // namespace quiven
