#pragma once

#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "types/ledger_records.hpp"
#include "types/result.hpp"

namespace quiven {

// Reads the parameter record of createToken from a JSON object (keys matched exactly,
// unknown keys ignored, a key given twice refused) or from an array of five to seven
// elements in field order. On failure returns the description of the first problem,
// e.g. "missing field `symbol`" or "invalid value: integer `300`, expected u8".
Result<CreateTokenRequest, std::string> read_create_token_request(json::Value value);

// The keys of that record, in field order; in its array form it has as many elements.
std::span<const std::string_view> create_token_keys();

}  // namespace quiven
