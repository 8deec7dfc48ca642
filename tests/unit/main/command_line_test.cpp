/*
 * Checks how a list of arguments becomes a CommandLine: an action, the options and, on refusal, an
 * error text. Accepted input is checked through the parsed options, first the defaults, then both
 * spellings and the ends of the ranges. Refused input runs through a table of argument lists
 * paired with the exact message, so a changed wording in the parser has to be changed here too.
 * The usage text is checked last, so that an option cannot be dropped from it unnoticed.
 */
#include "main/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quiven;

namespace {

// Lets a test pass a braced list. The vector lives only for this call, but its views point at
// string literals, which outlive the result.
CommandLine parse_args(std::vector<std::string_view> args) { return parse_command_line(args); }

}  // namespace

TEST(CommandLine, NoArgumentsKeepTheFixedDefaults) {
    auto result = parse_args({});
    // The options are looked at after the action is known to be run; a failure here ends the test
    // before they are compared.
    ASSERT_EQ(result.action, CommandLine::Action::run);
    EXPECT_EQ(result.options.bind_address, "0.0.0.0");
    EXPECT_EQ(result.options.port, 8899);
    EXPECT_EQ(result.options.threads, 0u);
    // An absent file differs from an empty name, which is refused further down, so the option has
    // to be able to hold nothing.
    EXPECT_FALSE(result.options.state_file);
    EXPECT_EQ(result.options.state_interval_seconds, 0u);
    EXPECT_FALSE(result.options.dev);
    EXPECT_FALSE(result.options.seed);
}

// Both lists must give the same options. The second also swaps --dev and --seed, so the order of
// options does not matter, and --dev stands alone in both because it takes no value.
TEST(CommandLine, ReadsEveryOptionInBothSpellings) {
    for (const auto& args : std::vector<std::vector<std::string_view>>{
             {"--port", "0", "--bind", "::1", "--threads", "3", "--state", "ledger.qvs", "--state-interval", "7",
              "--dev", "--seed", "42"},
             {"--port=0", "--bind=::1", "--threads=3", "--state=ledger.qvs", "--state-interval=7", "--seed=42",
              "--dev"},
         }) {
        auto result = parse_args(args);
        ASSERT_EQ(result.action, CommandLine::Action::run) << result.error;
        // Port 0 is accepted and differs from the default 8899, so this cannot pass on an option
        // that was ignored.
        EXPECT_EQ(result.options.port, 0);
        EXPECT_EQ(result.options.bind_address, "::1");
        EXPECT_EQ(result.options.threads, 3u);
        EXPECT_EQ(result.options.state_file, "ledger.qvs");
        EXPECT_EQ(result.options.state_interval_seconds, 7u);
        EXPECT_TRUE(result.options.dev);
        EXPECT_EQ(result.options.seed, 42u);
    }
}

TEST(CommandLine, AcceptsTheEdgesOfEachRange) {
    EXPECT_EQ(parse_args({"--port", "65535"}).options.port, 65535);
    EXPECT_EQ(parse_args({"--threads", "1"}).options.threads, 1u);
    EXPECT_EQ(parse_args({"--threads", "1024"}).options.threads, 1024u);
    EXPECT_EQ(parse_args({"--bind", "127.0.0.1"}).options.bind_address, "127.0.0.1");
    EXPECT_EQ(parse_args({"--seed", "0"}).options.seed, 0u);
    // This is 2^64-1, beyond any signed 64-bit integer, so the seed must be parsed and stored as
    // unsigned.
    EXPECT_EQ(parse_args({"--seed", "18446744073709551615"}).options.seed, 18446744073709551615u);
    // A value that looks like an option is still the value: the file may be named so.
    EXPECT_EQ(parse_args({"--state", "--port"}).options.state_file, "--port");
    EXPECT_EQ(parse_args({"--slot-time", "1"}).options.slot_time_ms, 1u);
    // 86400000 milliseconds are 24 * 3600 * 1000, one whole day.
    EXPECT_EQ(parse_args({"--slot-time=86400000"}).options.slot_time_ms, 86400000u);
    EXPECT_EQ(parse_args({"--history", "1"}).options.history, 1u);
    // 4294967296 is 2^32, one more than 32 bits can hold; a narrower field would wrap it to 0.
    EXPECT_EQ(parse_args({"--history", "4294967296"}).options.history, 4294967296u);
}

// The position of the flag does not matter: --help wins after --port 1, and -V wins before
// --threads 2. The parser therefore cannot return at the first --help, since an unknown option
// behind it still has to turn the result into a refusal.
TEST(CommandLine, HelpAndVersionWinOverOtherValidOptions) {
    EXPECT_EQ(parse_args({"--help"}).action, CommandLine::Action::help);
    EXPECT_EQ(parse_args({"-h"}).action, CommandLine::Action::help);
    EXPECT_EQ(parse_args({"--port", "1", "--help"}).action, CommandLine::Action::help);
    EXPECT_EQ(parse_args({"--version"}).action, CommandLine::Action::version);
    EXPECT_EQ(parse_args({"-V", "--threads", "2"}).action, CommandLine::Action::version);
    // A wrong argument is reported even next to --help: the caller learns what is wrong.
    EXPECT_EQ(parse_args({"--help", "--bogus"}).action, CommandLine::Action::refuse);
}

// One rejected command line and the complete error it must give. The views refer to string
// literals, so they stay valid while the test framework holds the parameters.
struct Refusal {
    std::vector<std::string_view> args;
    std::string error;
};

class CommandLineRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(CommandLineRefuses, WithOneLineSayingWhatIsWrong) {
    auto result = parse_args(GetParam().args);
    ASSERT_EQ(result.action, CommandLine::Action::refuse);
    EXPECT_EQ(result.error, GetParam().error);
    // The message must fit on one line; a line break belongs to the caller that prints it.
    EXPECT_EQ(result.error.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineRefuses,
    ::testing::Values(
        Refusal{{"--bogus"}, "unknown option '--bogus'"}, Refusal{{"--bogus=1"}, "unknown option '--bogus'"},
        Refusal{{"-p", "1"}, "unexpected argument '-p'"}, Refusal{{"8899"}, "unexpected argument '8899'"},
        Refusal{{"--port"}, "option '--port' needs a value"},
        Refusal{{"--port", "65536"}, "invalid port '65536' for '--port': expected a number from 0 to 65535"},
        Refusal{{"--port", "-1"}, "invalid port '-1' for '--port': expected a number from 0 to 65535"},
        Refusal{{"--port", "+80"}, "invalid port '+80' for '--port': expected a number from 0 to 65535"},
        Refusal{{"--port=80x"}, "invalid port '80x' for '--port': expected a number from 0 to 65535"},
        Refusal{{"--port="}, "invalid port '' for '--port': expected a number from 0 to 65535"},
        Refusal{{"--port", "99999999999999999999999"},
                "invalid port '99999999999999999999999' for '--port': expected a number from 0 to 65535"},
        Refusal{{"--port", "1", "--port", "2"}, "option '--port' given more than once"},
        Refusal{{"--bind", "localhost"}, "invalid address 'localhost' for '--bind': expected an IPv4 or IPv6 address"},
        Refusal{{"--bind", "256.0.0.1"}, "invalid address '256.0.0.1' for '--bind': expected an IPv4 or IPv6 address"},
        Refusal{{"--threads", "0"}, "invalid thread count '0' for '--threads': expected a number from 1 to 1024"},
        Refusal{{"--threads", "1025"}, "invalid thread count '1025' for '--threads': expected a number from 1 to 1024"},
        Refusal{{"--state", ""}, "option '--state' needs a file name"},
        Refusal{{"--state", "f", "--state-interval", "0"},
                "invalid interval '0' for '--state-interval': expected seconds from 1 to 31536000"},
        Refusal{{"--state", "f", "--state-interval", "1.5"},
                "invalid interval '1.5' for '--state-interval': expected seconds from 1 to 31536000"},
        Refusal{{"--state-interval", "5"}, "option '--state-interval' needs '--state FILE'"},
        Refusal{{"--dev", "--dev"}, "option '--dev' given more than once"},
        Refusal{{"--dev=1"}, "option '--dev' takes no value"}, Refusal{{"--seed"}, "option '--seed' needs a value"},
        Refusal{{"--seed", "18446744073709551616"},
                "invalid seed '18446744073709551616' for '--seed': expected a number from 0 to 2^64-1"},
        Refusal{{"--seed", "-1"}, "invalid seed '-1' for '--seed': expected a number from 0 to 2^64-1"},
        Refusal{{"--seed", "1", "--seed=1"}, "option '--seed' given more than once"},
        Refusal{{"--slot-time", "0"},
                "invalid slot time '0' for '--slot-time': expected milliseconds from 1 to 86400000"},
        Refusal{{"--slot-time", "86400001"},
                "invalid slot time '86400001' for '--slot-time': expected milliseconds from 1 to 86400000"},
        Refusal{{"--history", "0"},
                "invalid history '0' for '--history': expected a number of transfers from 1 to 4294967296"},
        Refusal{{"--history", "-3"},
                "invalid history '-3' for '--history': expected a number of transfers from 1 to 4294967296"}));

TEST(CommandLine, UsageNamesEveryOption) {
    const std::string usage = usage_text();
    // The space after --state matters: without it the search would be satisfied by
    // --state-interval, even if --state itself were gone from the text.
    for (const char* option : {"--port", "--bind", "--threads", "--state ", "--state-interval", "--dev", "--seed",
                               "--slot-time", "--history", "--log-requests", "--help", "--version"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(usage.back(), '\n');
}

// A lone dash is accepted as the value in both spellings although it starts like an option, and it
// is stored as it stands. An empty name is refused with a message that mentions the dash, unlike
// the one for --state.
TEST(CommandLine, ReadsTheRequestLogFile) {
    EXPECT_FALSE(parse_args({}).options.request_log_file);
    EXPECT_EQ(parse_args({"--log-requests", "requests.log"}).options.request_log_file, "requests.log");
    EXPECT_EQ(parse_args({"--log-requests", "-"}).options.request_log_file, "-");
    EXPECT_EQ(parse_args({"--log-requests=-"}).options.request_log_file, "-");
    EXPECT_EQ(parse_args({"--log-requests", ""}).error, "option '--log-requests' needs a file name, or '-'");
    EXPECT_EQ(parse_args({"--log-requests", "a", "--log-requests", "b"}).error,
              "option '--log-requests' given more than once");
    EXPECT_NE(usage_text().find("--log-requests FILE"), std::string::npos);
}
