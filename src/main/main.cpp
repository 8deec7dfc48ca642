#include <csignal>
#include <cstdio>
#include <future>
#include <string>
#include <system_error>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "main/banner.hpp"
#include "main/command_line.hpp"
#include "main/logger.hpp"
#include "main/router.hpp"
#include "main/server.hpp"
#include "state/constants.hpp"
#include "state/ledger_state.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void write_banner() {
    auto text = quiven::banner_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// "address:port", with an IPv6 address in brackets.
std::string endpoint_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Start-up from the logger to the listener, then serving for ever. Returns only when
// the listener cannot be bound, with that error.
asio::awaitable<boost::system::error_code> start_and_serve(quiven::Runtime& runtime, quiven::Options options) {
    quiven::install_logger();
    write_banner();

    auto state = quiven::LedgerState::new_state();
    state->start_background_services();

    const quiven::ServerContext context{quiven::make_app(state), state};

    // Bound before the lines are logged so that the first line names the port actually
    // taken (--port 0); when binding fails the lines name the address asked for, then the
    // error follows, as it always has.
    tcp::acceptor acceptor(runtime.acceptor_context());
    const tcp::endpoint requested(asio::ip::make_address(options.bind_address), options.port);
    const auto bind_error = quiven::open_listener(acceptor, requested);
    boost::system::error_code ignored;
    const tcp::endpoint bound = bind_error ? requested : acceptor.local_endpoint(ignored);

    spdlog::info("🚀 Quiven RPC Server starting on {}", endpoint_text(bound));
    spdlog::info("📊 Target TPS: {} | Base Fee: {} lamports", quiven::target_tps, quiven::base_fee_lamports);
    spdlog::info("💰 5% cheaper than Solana! (Solana: 5,000 | Quiven: 4,750)");
    if (bind_error) co_return bind_error;

    co_await quiven::accept_loop(acceptor, runtime, context);
    co_return boost::system::error_code{};
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const quiven::CommandLine command_line = quiven::parse_command_line(args);
    switch (command_line.action) {
        case quiven::CommandLine::Action::help:
            std::fputs(quiven::usage_text().c_str(), stdout);
            return 0;
        case quiven::CommandLine::Action::version:
            std::fputs(quiven::version_text().c_str(), stdout);
            return 0;
        case quiven::CommandLine::Action::refuse:
            std::fprintf(stderr, "quiven-rpc-server: %s (see --help)\n", command_line.error.c_str());
            return 2;
        case quiven::CommandLine::Action::run:
            break;
    }
    const quiven::Options& options = command_line.options;

    // A closed standard output must not kill the server; the logger reports the failed write.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<quiven::Runtime> runtime;
    try {
        const unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
        runtime = std::make_unique<quiven::Runtime>(threads);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", quiven::os_error_text(e.code()).c_str());
        return 101;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }

    std::promise<std::string> outcome;
    asio::co_spawn(runtime->acceptor_context(), start_and_serve(*runtime, options),
                   [&outcome](std::exception_ptr failure, boost::system::error_code ec) {
                       if (failure) {
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                               outcome.set_value(e.what());
                           } catch (...) {
                               outcome.set_value("unknown error");
                           }
                           return;
                       }
                       outcome.set_value(quiven::os_error_text(ec));
                   });
    const std::string error = outcome.get_future().get();
    runtime->stop_and_join();
    std::fprintf(stderr, "Error: %s\n", error.c_str());
    return 1;
}
