#pragma once

#include <string_view>

namespace quiven {

// The start-up banner, UTF-8, every line ending in a line feed.
std::string_view banner_text();

}  // namespace quiven
