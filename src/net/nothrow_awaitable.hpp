#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quiven {

// The completion token of every session: the error code comes back as a value, since end of
// stream, reset, timeout and cancellation are normal endings of a connection.
inline constexpr auto nothrow_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace quiven
