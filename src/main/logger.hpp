#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace quiven {

// One log line, line feed included: UTC timestamp, level name, message.
std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view message, bool colour);

// Colours are on unless NO_COLOR holds a non-empty value.
bool log_colour_enabled();

// Installs the process-wide logger: standard output, threshold INFO.
void install_logger();

}  // namespace quiven
