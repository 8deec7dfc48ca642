#include "main/http2_session.hpp"

// Not built yet: the connection is closed.

namespace quiven {

boost::asio::awaitable<void> run_http2_session(boost::asio::ip::tcp::socket socket, std::string, Handler) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
}

}  // namespace quiven
