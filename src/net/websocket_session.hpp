#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/request_recorder.hpp"

namespace quiven {

class LedgerState;

// How long a client may stay silent before it is pinged (and, silent for as long again after
// the ping, dropped), and how long one write to it may take. Only tests pass other values.
struct WebSocketTimeouts {
    std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
    std::chrono::steady_clock::duration write = std::chrono::seconds(30);
};

// Takes over an HTTP/1.1 connection whose request on /ws passed the upgrade checks:
// completes the handshake and pushes notifications until the connection ends. With a
// `recorder`, the upgrade's line is finished with the status the handshake answered.
boost::asio::awaitable<void> run_websocket_session(boost::asio::ip::tcp::socket socket,
                                                   boost::beast::http::request<boost::beast::http::string_body> request,
                                                   std::shared_ptr<LedgerState> state, WebSocketTimeouts timeouts = {},
                                                   RequestRecorder* recorder = nullptr);

}  // namespace quiven
