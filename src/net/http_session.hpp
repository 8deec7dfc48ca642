#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "handlers/http_types.hpp"
#include "net/connection_registry.hpp"

namespace quiven {

class LedgerState;

// What every connection shares; built once and kept for the life of the process.
struct ServerContext {
    Handler app;
    std::shared_ptr<LedgerState> state;
};

// Serves one accepted connection: sniffs for the HTTP/2 preface, then runs the HTTP/2
// session or HTTP/1.1 with keep-alive (and hands /ws upgrades to the WebSocket session).
// The connection holds `slot` for its whole life, and is marked idle in it while nothing is
// in flight: between two HTTP/1.1 requests, or with no HTTP/2 stream open.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, const ServerContext& context,
                                              ConnectionSlot slot = {});

}  // namespace quiven
