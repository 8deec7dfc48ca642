#pragma once

#include "handlers/http_types.hpp"

namespace quiven {

class LedgerState;

// GET /health, /status, /metrics.
HttpResponse health_endpoint(const HttpRequest& request);
HttpResponse status_endpoint(LedgerState& state, const HttpRequest& request);
HttpResponse metrics_endpoint(LedgerState& state, const HttpRequest& request);

// GET /ws: a plain-text refusal, or a response with `websocket_upgrade` set.
HttpResponse websocket_endpoint(const HttpRequest& request);

}  // namespace quiven
