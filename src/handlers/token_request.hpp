#pragma once

#include <string>

#include "json/value.hpp"
#include "types/ledger_records.hpp"
#include "types/result.hpp"

namespace quiven {

// Reads the parameter record of createToken from a JSON object (keys matched exactly,
// unknown keys ignored, a key given twice refused) or from an array of five to seven
// elements in field order. On failure returns the description of the first problem,
// e.g. "missing field `symbol`" or "invalid value: integer `300`, expected u8".
Result<CreateTokenRequest, std::string> read_create_token_request(json::Value value);

}  // namespace quiven
