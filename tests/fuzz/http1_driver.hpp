#pragma once

// Drives the HTTP/1.1 session with arbitrary bytes from a client, over Beast's in-memory
// stream and with the server's own application on a fresh ledger, then checks what the
// session wrote back. Shared by the libFuzzer target and the corpus replay, so that both
// check the same rules.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/http1_session.hpp"
#include "net/router.hpp"
#include "state/ledger_state.hpp"

namespace quiven::fuzz {

namespace http1_driver_detail {

namespace beast = boost::beast;
namespace http = beast::http;

// Reads the answers the session wrote, one for each request the application answered (a
// HEAD answer has no body), each possibly after "100 Continue", then at most one refusal
// of the HTTP layer itself, and nothing else.
inline const char* check_answers(std::string_view out, const std::vector<bool>& answered_heads) {
    std::size_t answer = 0;
    bool refused = false;
    while (!out.empty()) {
        if (refused) return "bytes after a refusal of the HTTP layer";
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        parser.header_limit(64 * 1024);
        parser.body_limit(16 * 1024 * 1024);
        const bool head = answer < answered_heads.size() && answered_heads[answer];
        parser.skip(head);
        boost::system::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(out.data(), out.size()), ec);
        if (ec || !parser.is_done()) return "the session wrote something that is not a whole HTTP/1.1 response";
        out.remove_prefix(used);
        const unsigned status = parser.get().result_int();
        if (parser.get().version() != 11 && parser.get().version() != 10) return "an answer that is not HTTP/1.x";
        if (status == 100) continue;
        if (answer < answered_heads.size()) {
            ++answer;
            continue;
        }
        if (status != 400 && status != 431) return "more answers than requests the application answered";
        if (!parser.get().body().empty() || parser.get().keep_alive()) return "a refusal with a body or kept alive";
        refused = true;
    }
    if (answer != answered_heads.size()) return "a request the application answered got no answer on the wire";
    return nullptr;
}

}  // namespace http1_driver_detail

// What one input broke, or nullptr. The first byte sets the size of each read the session
// gets, so requests also arrive in pieces; the client's side is closed after the rest.
inline const char* drive_http1_session(std::string_view input) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;

    const std::size_t piece = input.empty() ? 1 : 1 + static_cast<std::uint8_t>(input[0]) * 8;
    if (!input.empty()) input.remove_prefix(1);

    asio::io_context ioc;
    beast::test::stream server(ioc);
    beast::test::stream client(ioc);
    server.connect(client);
    server.read_size(piece);
    server.append(input);
    client.close();

    const Handler app = make_app(LedgerState::new_state());
    std::vector<bool> answered_heads;  // one per request the application answered: was it HEAD?
    std::vector<std::string> upgrade_paths;
    const Handler watched = [&](const HttpRequest& request, HttpResponse& response) {
        app(request, response);
        if (response.websocket_upgrade) {
            upgrade_paths.push_back(request.method + " " + std::string(request.path()));
        } else {
            answered_heads.push_back(request.method == "HEAD");
        }
    };

    auto session = std::make_unique<Http1Session<beast::test::stream>>(server, watched);
    bool finished = false;
    std::optional<Http1Upgrade> upgrade;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            upgrade = co_await session->run({});
            finished = true;
        },
        asio::detached);
    // With the client's side closed every read ends at once: only the deadline timer can
    // still be pending, and the session must not need it to finish.
    while (!finished && ioc.poll() > 0) {
    }
    if (!finished) return "the session still waits after the client's stream ended";
    session.reset();
    ioc.restart();
    ioc.poll();

    if (upgrade_paths.size() > 1) return "the application saw a request after an upgrade";
    if (upgrade.has_value() != (upgrade_paths.size() == 1)) return "an upgrade the session did not hand back";
    if (upgrade && upgrade_paths.front() != "GET /ws") return "an upgrade of something other than GET /ws";
    return http1_driver_detail::check_answers(client.str(), answered_heads);
}

}  // namespace quiven::fuzz
