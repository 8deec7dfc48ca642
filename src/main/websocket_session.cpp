#include "main/websocket_session.hpp"

// Not built yet: the connection is closed.

namespace quiven {

boost::asio::awaitable<void> run_websocket_session(boost::asio::ip::tcp::socket socket,
                                                   boost::beast::http::request<boost::beast::http::string_body>,
                                                   std::shared_ptr<LedgerState>) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
}

}  // namespace quiven
