#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "handlers/http_types.hpp"
#include "net/connection_registry.hpp"
#include "net/http2_budget.hpp"
#include "net/limits.hpp"
#include "net/request_recorder.hpp"

namespace quiven {

// How long an HTTP/2 connection waits; the defaults are the server's, tests shorten them.
struct Http2Timeouts {
    // Without any stream making progress, before we send GOAWAY.
    std::chrono::steady_clock::duration idle = limits::idle_timeout;
    // After our GOAWAY, before the socket is closed, whatever the peer still sends.
    std::chrono::steady_clock::duration goaway_grace = limits::http2_goaway_grace;
    // After we ended our side, for the peer to read our last frames.
    std::chrono::steady_clock::duration linger = limits::http2_linger_time;
};

// Serves one cleartext HTTP/2 connection. `received` holds the bytes already read from
// the socket (the whole client connection preface, possibly more). With a `slot`, the
// connection is marked idle in it while no stream is open (stalled once none of its open
// streams moved for a while), and when it is chosen to make room for a new connection it
// sends GOAWAY and closes. With a `recorder`, each request's line goes to the request log.
// With a `budget`, what the connection holds for its peer counts against the one all the
// server's connections share.
boost::asio::awaitable<void> run_http2_session(boost::asio::ip::tcp::socket socket, std::string received, Handler app,
                                               Http2Timeouts timeouts = {}, ConnectionSlot* slot = nullptr,
                                               RequestRecorder* recorder = nullptr, Http2Budget* budget = nullptr);

}  // namespace quiven
