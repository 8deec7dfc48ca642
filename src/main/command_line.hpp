#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "state/constants.hpp"

namespace quiven {

// What the command line asked for. Every field left at its default gives the program's
// behaviour without arguments.
struct Options {
    std::string bind_address = listen_address;
    std::uint16_t port = listen_port;
    // 0: one worker per logical processor.
    unsigned threads = 0;
    std::optional<std::string> state_file;
    // 0: no periodic saves.
    std::uint64_t state_interval_seconds = 0;
    // 0: the slot never moves on its own.
    std::uint64_t slot_time_ms = 0;
    // 0: every stored transfer is kept.
    std::uint64_t history = 0;
    // --dev: the dev_ methods a test suite drives (snapshots, arranged balances, reset).
    bool dev = false;
    // --seed: signatures and mint addresses from a stream seeded by this number.
    std::optional<std::uint64_t> seed;
};

struct CommandLine {
    enum class Action { run, help, version, refuse };
    Action action = Action::run;
    Options options;
    // For `refuse`: what is wrong, one line without the trailing line feed.
    std::string error;
};

// Reads the arguments after the program name. Each option takes its value either as the
// next argument or after "=" ("--port 0", "--port=0"); an option given twice is refused.
CommandLine parse_command_line(std::span<const std::string_view> args);

// The usage text for --help, ending in a line feed.
std::string usage_text();

// "quiven-rpc-server <version>" and a line feed.
std::string version_text();

}  // namespace quiven
