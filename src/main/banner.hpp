#pragma once

#include <string_view>

namespace quiven {

// The start-up banner, UTF-8, every line ending in a line feed.
std::string_view banner_text();

// The lines logged right after the banner, before the listener's: what the node reports
// as ready. Logged here rather than by the ledger, which knows nothing of a logger.
void log_ready_services();

}  // namespace quiven
