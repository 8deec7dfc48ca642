#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "handlers/http_types.hpp"
#include "net/request_log.hpp"
#include "net/router.hpp"

namespace quiven {

// One connection's link to the request log (--log-requests): runs the application for each
// request and records its line. Sessions hold a null pointer instead when there is no log,
// and call the application as before: a test of that pointer is all the log costs then.
class RequestRecorder {
public:
    // `peer` is the client's address and port as the line shows it.
    RequestRecorder(RequestLog& log, std::string peer) : log_(log), peer_(std::move(peer)) {}

    // call_app, timed, with the line recorded once the answer is ready. `received`: when the
    // whole request was there, if the session read the clock then anyway; else the clock is
    // read here before the application runs. A WebSocket upgrade
    // accepted by the route is not recorded here: HTTP/1.1 hands it to the WebSocket session,
    // which finishes its line (finish_upgrade); on h2c it is answered with the refusal an
    // HTTP/2 stream gets, and that refusal is recorded.
    void call(const Handler& app, const HttpRequest& request, HttpResponse& response, RequestProtocol protocol,
              std::optional<std::chrono::steady_clock::time_point> received = std::nullopt);

    // The line of the upgrade held back by `call`, with the status the handshake answered.
    void finish_upgrade(unsigned status);

private:
    struct Upgrade {
        std::chrono::steady_clock::time_point start;
        std::string http_method;
        std::string route;
    };

    RequestLog& log_;
    const std::string peer_;
    std::optional<Upgrade> upgrade_;
};

// The application for one request: through the recorder when there is one.
inline void call_app(const Handler& app, const HttpRequest& request, HttpResponse& response, RequestRecorder* recorder,
                     RequestProtocol protocol,
                     std::optional<std::chrono::steady_clock::time_point> received = std::nullopt) {
    if (recorder == nullptr) [[likely]] {
        call_app(app, request, response);
        return;
    }
    recorder->call(app, request, response, protocol, received);
}

}  // namespace quiven
