#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "handlers/http_types.hpp"
#include "net/connection_registry.hpp"
#include "net/http2_budget.hpp"
#include "net/request_log.hpp"

namespace quiven {

class LedgerState;

// What every connection shares; built once by `main`, which keeps it until the Runtime and
// its workers' contexts are gone. Connections borrow it, and what it points to, for their
// whole life, their destruction at exit included.
struct ServerContext {
    Handler app;
    std::shared_ptr<LedgerState> state;
    // --log-requests, or null.
    RequestLog* request_log = nullptr;
    // What all HTTP/2 connections hold for their peers together; a count the connections
    // keep through the context they all see as const.
    mutable Http2Budget http2_budget;
};

// "address:port", with an IPv6 address in brackets.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Serves one accepted connection: sniffs for the HTTP/2 preface, then runs the HTTP/2
// session or HTTP/1.1 with keep-alive (and hands /ws upgrades to the WebSocket session).
// The connection holds `slot` for its whole life, and is marked idle in it while nothing is
// in flight: between two HTTP/1.1 requests, or with no HTTP/2 stream open; until the protocol
// is known, and then in each session, it also records when its peer last moved it.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, const ServerContext& context,
                                              ConnectionSlot slot = {});

}  // namespace quiven
