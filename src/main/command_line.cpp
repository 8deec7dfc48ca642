/*
 * Turns the program's arguments into a set of options and an action, or into a refusal carrying
 * one message. Arguments are read left to right and the first bad one ends the reading; rules that
 * span several options are checked after the loop, so their order does not matter. Nothing is
 * printed and no file is opened here: the caller acts on the result. The usage and version texts
 * are built here too.
 */
#include "main/command_line.hpp"

#include <charconv>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#ifndef QUIVEN_VERSION
// Used when the build does not define the macro. A definition must be a string, since
// `version_text` joins it to other text.
#define QUIVEN_VERSION "unknown"
#endif

namespace quiven {

namespace {

// The usage text repeats this limit as plain text, so change both together.
constexpr unsigned max_threads = 1024;
constexpr std::uint64_t max_interval_seconds = 365ULL * 24 * 3600;
// One day, 86,400,000 milliseconds.
constexpr std::uint64_t max_slot_time_ms = 24ULL * 3600 * 1000;
// Transfer numbers within a store shard are 32 bits wide.
constexpr std::uint64_t max_history = 1ULL << 32;

// Only plain decimal digits: no sign, no spaces, no hex, nothing after the number.
std::optional<std::uint64_t> read_whole(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Leading zeros are accepted, so "0080" reads as 80. A number past 2^64-1, such as
    // 18446744073709551616, is reported by `from_chars` as out of range and refused, even where
    // `max` is the largest 64-bit value.
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// Starts from a fresh result, so options read before the error are not passed on with the refusal.
CommandLine refuse(std::string error) {
    CommandLine result;
    result.action = CommandLine::Action::refuse;
    result.error = std::move(error);
    return result;
}

}  // namespace

// `args` must not include the program's own name, which would be read as an argument like the
// others.
CommandLine parse_command_line(std::span<const std::string_view> args) {
    CommandLine result;
    Options& options = result.options;
    std::set<std::string_view> seen;
    bool help = false;
    bool version = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Help and version only set a flag and reading goes on, so a bad argument after them is
        // still refused. Unlike the other options, they may be repeated.
        if (arg == "--help" || arg == "-h") {
            help = true;
            continue;
        }
        if (arg == "--version" || arg == "-V") {
            version = true;
            continue;
        }
        // Matched whole, because it takes no value: "--dev=1" falls through and is refused as an
        // unknown option.
        if (arg == "--dev") {
            if (options.dev) return refuse("option '--dev' given more than once");
            options.dev = true;
            continue;
        }
        if (!arg.starts_with("--")) return refuse(fmt::format("unexpected argument '{}'", arg));

        std::string_view name = arg;
        std::optional<std::string_view> inline_value;
        // Only the first '=' splits, so "--state=a=b" names the file "a=b". "--state=" gives a
        // value that is present but empty, and does not take the next argument instead.
        if (auto eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        // A new option that takes a value needs its name here and a branch of its own below;
        // without the branch it would be handled as '--state-interval', which the last `else`
        // takes.
        if (name != "--port" && name != "--bind" && name != "--threads" && name != "--state" &&
            name != "--state-interval" && name != "--slot-time" && name != "--history" && name != "--seed") {
            return refuse(fmt::format("unknown option '{}'", name));
        }
        // The bare name is what is remembered, so "--port 1 --port=2" counts as a repeat.
        if (!seen.insert(name).second) return refuse(fmt::format("option '{}' given more than once", name));

        std::string_view value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < args.size()) {
            // Takes the next argument whatever it looks like and steps past it: in "--port --dev"
            // the text "--dev" is the port value and is refused as such.
            value = args[++i];
        } else {
            return refuse(fmt::format("option '{}' needs a value", name));
        }

        if (name == "--port") {
            auto port = read_whole(value, 65535);
            if (!port)
                return refuse(fmt::format("invalid port '{}' for '--port': expected a number from 0 to 65535", value));
            // The bound of 65535 makes this narrowing lossless. Zero is let through, as it asks
            // for a free port.
            options.port = static_cast<std::uint16_t>(*port);
        } else if (name == "--bind") {
            boost::system::error_code ec;
            // The overload with an error code reports bad text without throwing. It reads numeric
            // addresses and looks up no names, so "localhost" is refused. The address is stored as
            // printed back, so "0:0:0:0:0:0:0:1" becomes "::1".
            auto address = boost::asio::ip::make_address(std::string(value), ec);
            if (ec)
                return refuse(
                    fmt::format("invalid address '{}' for '--bind': expected an IPv4 or IPv6 address", value));
            options.bind_address = address.to_string();
        } else if (name == "--threads") {
            auto threads = read_whole(value, max_threads);
            // The empty result is tested first, so the dereference happens only when there is a
            // number.
            if (!threads || *threads == 0) {
                return refuse(fmt::format("invalid thread count '{}' for '--threads': expected a number from 1 to {}",
                                          value, max_threads));
            }
            options.threads = static_cast<unsigned>(*threads);
        } else if (name == "--state") {
            // An empty name can come from "--state=" or from an empty argument.
            if (value.empty()) return refuse("option '--state' needs a file name");
            options.state_file = std::string(value);
        } else if (name == "--slot-time") {
            auto ms = read_whole(value, max_slot_time_ms);
            if (!ms || *ms == 0) {
                return refuse(
                    fmt::format("invalid slot time '{}' for '--slot-time': expected milliseconds from 1 to {}", value,
                                max_slot_time_ms));
            }
            options.slot_time_ms = *ms;
        } else if (name == "--history") {
            auto n = read_whole(value, max_history);
            if (!n || *n == 0) {
                return refuse(
                    fmt::format("invalid history '{}' for '--history': expected a number of transfers from 1 to {}",
                                value, max_history));
            }
            options.history = *n;
        } else if (name == "--seed") {
            // Every 64-bit value is a valid seed, zero included, so only text that is not such a
            // number is refused.
            auto seed = read_whole(value, std::numeric_limits<std::uint64_t>::max());
            if (!seed) {
                return refuse(fmt::format("invalid seed '{}' for '--seed': expected a number from 0 to 2^64-1", value));
            }
            options.seed = *seed;
        } else {
            // The one name left from the list above is '--state-interval'.
            auto seconds = read_whole(value, max_interval_seconds);
            if (!seconds || *seconds == 0) {
                return refuse(fmt::format("invalid interval '{}' for '--state-interval': expected seconds from 1 to {}",
                                          value, max_interval_seconds));
            }
            options.state_interval_seconds = *seconds;
        }
    }

    // An interval of 0 was refused in the loop, so a given one is never 0 here. Checking now lets
    // '--state' come after '--state-interval'.
    if (options.state_interval_seconds != 0 && !options.state_file) {
        return refuse("option '--state-interval' needs '--state FILE'");
    }
    // Asking for help or the version wins over everything else that was valid.
    if (help) {
        result.action = CommandLine::Action::help;
    } else if (version) {
        result.action = CommandLine::Action::version;
    }
    return result;
}

// Defaults and ranges are written out by hand in this text, so a change to an option's limits or
// meaning must be repeated here.
std::string usage_text() {
    return "Usage: quiven-rpc-server [OPTIONS]\n"
           "\n"
           "Serves an in-memory ledger over JSON-RPC 2.0 (HTTP/1.1 and h2c) and WebSocket.\n"
           "Without options it listens on 0.0.0.0:8899 and starts from the genesis ledger.\n"
           "\n"
           "Options:\n"
           "  --port N                 TCP port to listen on (default 8899; 0 picks a free port,\n"
           "                           printed on the \"starting on\" line)\n"
           "  --bind ADDRESS           IPv4 or IPv6 address to listen on (default 0.0.0.0; e.g. ::1)\n"
           "  --threads N              worker threads, 1 to 1024 (default: one per logical processor)\n"
           "  --state FILE             load the ledger from FILE when it exists; save it to FILE on\n"
           "                           SIGINT or SIGTERM, then exit with status 0\n"
           "  --state-interval SECONDS also save to the state file every SECONDS while serving\n"
           "  --slot-time MS           seal a block and move to the next slot every MS milliseconds\n"
           "                           (default: the slot stays where it is)\n"
           "  --history N              keep only the newest N stored transfers; older ones are\n"
           "                           forgotten (default: all are kept)\n"
           "  --dev                    serve the dev_ methods a test suite drives: snapshots and\n"
           "                           revert, arranged balances, reset\n"
           "  --seed N                 signatures and mint addresses from a stream seeded by N, so\n"
           "                           the same requests get the same answers in every run\n"
           "  -h, --help               print this help and exit\n"
           "  -V, --version            print the version and exit\n"
           "\n"
           "Exit status: 0 after --help, --version or a save on a signal; 1 when the address\n"
           "cannot be bound; 2 for a bad argument or a state file that cannot be loaded.\n";
}

std::string version_text() { return std::string("quiven-rpc-server ") + QUIVEN_VERSION + "\n"; }

}  // namespace quiven
