#pragma once

#include <tl/expected.hpp>

namespace quiven {

// The one result shape of the code base: a value, or an error of the caller's chosen type
// (an RpcError for methods, a description for readers, an enumeration for ledger
// operations). Errors are built with tl::unexpected; nothing throws across it.
template <class T, class E>
using Result = tl::expected<T, E>;

}  // namespace quiven
