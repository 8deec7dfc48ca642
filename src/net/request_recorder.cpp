#include "net/request_recorder.hpp"

#include "net/http2_messages.hpp"
#include "net/router.hpp"

namespace quiven {

namespace {

std::uint64_t micros_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// Each worker keeps one record for the requests it answers, so its strings keep their storage.
RpcCallRecord& thread_record() {
    thread_local RpcCallRecord record;
    return record;
}

}  // namespace

void RequestRecorder::call(const Handler& app, const HttpRequest& request, HttpResponse& response,
                           RequestProtocol protocol) {
    const auto start = std::chrono::steady_clock::now();
    RpcCallRecord& rpc = thread_record();
    {
        const RpcCallCapture capture(rpc);
        call_app(app, request, response);
    }
    if (response.websocket_upgrade) {
        if (protocol != RequestProtocol::h2c) {
            upgrade_ = Upgrade{start, request.method, std::string(request.path())};
            return;
        }
        // What the HTTP/2 codec would make of it a moment later; done here so that the line
        // shows the answer the client gets. The codec leaves a refusal as it is.
        response = http2_response(std::move(response));
    }
    log_.record(RequestFacts{std::chrono::system_clock::now(), peer_, protocol, request.method, request.path(),
                             response.status, &rpc, micros_since(start)});
}

void RequestRecorder::finish_upgrade(unsigned status) {
    if (!upgrade_) return;
    log_.record(RequestFacts{std::chrono::system_clock::now(), peer_, RequestProtocol::ws, upgrade_->http_method,
                             upgrade_->route, status, nullptr, micros_since(upgrade_->start)});
    upgrade_.reset();
}

}  // namespace quiven
