#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "types/ledger_records.hpp"

namespace quiven {

// The upgrade checks of GET /ws live in `websocket_endpoint` (handlers/endpoints.hpp).

// The answer to a text message from a WebSocket client: the acknowledgement for a
// JSON-RPC request whose method is exactly "subscribe", nothing for anything else.
std::optional<std::string> websocket_reply(std::string_view text);

// The notification texts sent to every WebSocket client.
std::string transaction_notification(const TransactionRecord& record);
std::string slot_notification(const Block& block);

}  // namespace quiven
