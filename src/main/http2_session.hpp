#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "handlers/http_types.hpp"

namespace quiven {

// Serves one cleartext HTTP/2 connection. `received` holds the bytes already read from
// the socket (the whole client connection preface, possibly more).
boost::asio::awaitable<void> run_http2_session(boost::asio::ip::tcp::socket socket, std::string received, Handler app);

}  // namespace quiven
