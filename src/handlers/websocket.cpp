/*
 * Handles the text side of the WebSocket service: it checks an upgrade request, answers subscribe
 * messages, and words the notifications for transactions and slots. Nothing here holds a
 * connection or a list of subscribers; each function turns its input into a response or a text,
 * and sending is left to the caller.
 */
#include "handlers/websocket.hpp"

#include <type_traits>

#include "handlers/endpoints.hpp"
#include "handlers/params.hpp"
#include "handlers/rpc.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace quiven {

namespace {

// True when any field called `name` lists `token` among its comma-separated values.
// A header may be repeated; every copy counts, as if they were joined with commas.
bool header_has_token(const HeaderList& headers, std::string_view name, std::string_view token) {
    // For "keep-alive, Upgrade" the pieces are "keep-alive" and " Upgrade"; the second matches
    // "upgrade" once trimmed and compared without regard to case. When no comma is left, substr
    // takes the whole rest, which is tested before the loop ends.
    for (const auto& [field, value] : headers) {
        if (!iequals(field, name)) continue;
        std::string_view rest(value);
        while (true) {
            auto comma = rest.find(',');
            if (iequals(trim_ows(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

// "Confirmed" and the like, or {"Failed": reason}.
json::Value transaction_status_json(const TransactionStatus& status) {
    return std::visit(
        [](const auto& s) -> json::Value {
            using S = std::decay_t<decltype(s)>;
            // The alternatives are told apart at compile time. The last branch takes whatever is
            // left and reads its `reason`, so a new alternative without that member fails to
            // compile instead of being reported wrongly.
            if constexpr (std::is_same_v<S, StatusPending>)
                return "Pending";
            else if constexpr (std::is_same_v<S, StatusProcessing>)
                return "Processing";
            else if constexpr (std::is_same_v<S, StatusConfirmed>)
                return "Confirmed";
            else if constexpr (std::is_same_v<S, StatusFinalized>)
                return "Finalized";
            else {
                json::Object failed;
                failed.set("Failed", s.reason);
                return failed;
            }
        },
        status);
}

}  // namespace

// The checks run in a fixed order and the first failure words the answer, so a request with
// several faults reports one. Success is only a 101 status and a flag: no handshake header is set
// here, so the code acting on the flag must complete the handshake.
HttpResponse websocket_endpoint(const HttpRequest& request) {
    if (request.method != "GET") return text_response(405, "Request method must be `GET`");
    if (!header_has_token(request.headers, "connection", "upgrade")) {
        return text_response(400, "Connection header did not include 'upgrade'");
    }
    if (!header_has_token(request.headers, "upgrade", "websocket")) {
        return text_response(400, "`Upgrade` header did not include 'websocket'");
    }
    auto version = request.headers.get("sec-websocket-version");
    // Compared as a whole after trimming, not as a list: "13, 8" is refused.
    if (!version || trim_ows(*version) != "13") {
        return text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
    }
    // Only the presence of the key is tested, not its form.
    if (!request.headers.contains("sec-websocket-key")) {
        return text_response(400, "`Sec-WebSocket-Key` header missing");
    }
    HttpResponse upgrade;
    upgrade.status = 101;
    upgrade.websocket_upgrade = true;
    return upgrade;
}

// Text that does not parse, a malformed request and any other method all give no reply, not a
// JSON-RPC error. The params of a subscribe are not consulted, so the acknowledgement differs only
// in the id it returns.
std::optional<std::string> websocket_reply(std::string_view text) {
    auto body = json::parse_request(text, params_reach());
    if (!body) return std::nullopt;
    auto request = read_rpc_request(*body);
    if (!request || request->method != "subscribe") return std::nullopt;

    return json::to_string(success_envelope(std::move(request->id), "subscribed"));
}

// Carries no id, which in JSON-RPC marks a notification: the client is not expected to answer. A
// failed transaction has an object as its status, the others a plain string, so clients must
// accept both.
std::string transaction_notification(const TransactionRecord& record) {
    json::Object params;
    params.set("signature", record.signature);
    params.set("slot", record.slot);
    params.set("status", transaction_status_json(record.status));
    json::Object message;
    message.set("jsonrpc", "2.0");
    message.set("method", "transactionNotification");
    message.set("params", std::move(params));
    return json::to_string(message);
}

// The same envelope as above, with the block's hash, slot and transaction count as params.
std::string slot_notification(const Block& block) {
    json::Object params;
    params.set("blockhash", block.blockhash);
    params.set("slot", block.slot);
    params.set("txCount", block.tx_count);
    json::Object message;
    message.set("jsonrpc", "2.0");
    message.set("method", "slotNotification");
    message.set("params", std::move(params));
    return json::to_string(message);
}

}  // namespace quiven
