#pragma once

#include <string_view>

#include "handlers/methods.hpp"

namespace quiven {

// The test-suite controls that --dev turns on (dev_snapshot, dev_revert, ...), or nullptr
// for any other name. Consulted only when the ledger has them on.
MethodWriter find_dev_method(std::string_view name);

}  // namespace quiven
