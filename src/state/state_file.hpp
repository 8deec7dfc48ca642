#pragma once

#include <memory>
#include <optional>
#include <string>

#include "state/ledger_snapshot.hpp"
#include "state/ledger_state.hpp"
#include "types/result.hpp"

namespace quiven {

// Saves a consistent cut of the ledger to `path` without ever leaving a half-written file
// there: the bytes go to "<path>.tmp" beside it, are flushed to disk, renamed over `path`,
// and the directory entry is flushed too. Returns what went wrong, or nothing.
std::optional<std::string> save_state_file(const LedgerState& state, const std::string& path,
                                           SnapshotSummary* summary = nullptr);

// The ledger held by `path`; a null pointer when there is no such file (the caller starts
// from genesis and the first save creates it). Otherwise a one-line description of the
// problem. The file is only read, never changed. `history_limit` as for
// LedgerSnapshot::decode.
Result<std::shared_ptr<LedgerState>, std::string> load_state_file(const std::string& path,
                                                                  std::uint64_t history_limit = 0);

}  // namespace quiven
