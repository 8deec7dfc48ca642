#pragma once

// spdlog, with fmt's formatting engine taken from the shared fmt library. spdlog formats
// through fmt::detail::vformat_to<char>, which fmt 9's headers leave for every file that
// logs to instantiate for itself, with the whole formatter for every argument type: 2–6 s of
// a clean build in each such file. The shared library instantiates and exports exactly this
// function (fmt 10's own header declares it the same way). Logging is never on a request's
// path, so a call into the library instead of an inlined copy costs nothing that shows.
// Files that log include this instead of <spdlog/spdlog.h>.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>, basic_format_args<buffer_context<char>>,
                                      locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
