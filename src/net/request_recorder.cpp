#include "net/request_recorder.hpp"

#include "net/http2_messages.hpp"
#include "net/router.hpp"

namespace quiven {

namespace {

std::uint64_t micros_between(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count());
}

// Each worker keeps one record for the requests it answers, so its strings keep their storage.
RpcCallRecord& thread_record() {
    thread_local RpcCallRecord record;
    return record;
}

}  // namespace

void RequestRecorder::call(const Handler& app, const HttpRequest& request, HttpResponse& response,
                           RequestProtocol protocol, std::optional<std::chrono::steady_clock::time_point> received) {
    const auto start = received ? *received : std::chrono::steady_clock::now();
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
    // One clock read for the line's time and its duration: the writer makes the time of day of it.
    const auto answered = std::chrono::steady_clock::now();
    log_.record(RequestFacts{
        answered,
        {peer_, protocol, request.method, request.path(), response.status, micros_between(start, answered)},
        &rpc});
}

void RequestRecorder::finish_upgrade(unsigned status) {
    if (!upgrade_) return;
    const auto answered = std::chrono::steady_clock::now();
    log_.record(RequestFacts{answered,
                             {peer_, RequestProtocol::ws, upgrade_->http_method, upgrade_->route, status,
                              micros_between(upgrade_->start, answered)},
                             nullptr});
    upgrade_.reset();
}

}  // namespace quiven
