#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quiven {

// Decimals assumed for a token account whose mint is unknown.
inline constexpr std::uint8_t unknown_mint_decimals = 9;

// amount / 10^decimals in double precision, the amount first rounded to the nearest double.
double ui_amount(std::uint64_t amount, std::uint8_t decimals);

// The quotient in plain decimal notation with exactly nine digits after the point,
// correctly rounded from the double's exact binary value (ties to even).
std::string ui_amount_string(double quotient);

}  // namespace quiven
