#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quiven {

class LedgerState;

// Takes over an HTTP/1.1 connection whose request on /ws passed the upgrade checks:
// completes the handshake and pushes notifications until the connection ends.
boost::asio::awaitable<void> run_websocket_session(boost::asio::ip::tcp::socket socket,
                                                   boost::beast::http::request<boost::beast::http::string_body> request,
                                                   std::shared_ptr<LedgerState> state);

}  // namespace quiven
