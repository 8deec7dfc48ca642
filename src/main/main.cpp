#include <csignal>
#include <cstdio>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "main/banner.hpp"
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

// Start-up from the logger to the listener, then serving for ever. Returns only when
// the listener cannot be bound, with that error.
asio::awaitable<boost::system::error_code> start_and_serve(quiven::Runtime& runtime) {
    quiven::install_logger();
    write_banner();

    auto state = quiven::LedgerState::new_state();
    state->start_background_services();

    const quiven::ServerContext context{quiven::make_app(state), state};

    spdlog::info("🚀 Quiven RPC Server starting on {}:{}", quiven::listen_address, quiven::listen_port);
    spdlog::info("📊 Target TPS: {} | Base Fee: {} lamports", quiven::target_tps, quiven::base_fee_lamports);
    spdlog::info("💰 5% cheaper than Solana! (Solana: 5,000 | Quiven: 4,750)");

    tcp::acceptor acceptor(runtime.acceptor_context());
    const tcp::endpoint endpoint(asio::ip::make_address_v4(quiven::listen_address), quiven::listen_port);
    if (auto ec = quiven::open_listener(acceptor, endpoint)) co_return ec;

    co_await quiven::accept_loop(acceptor, runtime, context);
    co_return boost::system::error_code{};
}

}  // namespace

int main() {
    // A closed standard output must not kill the server; the logger reports the failed write.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<quiven::Runtime> runtime;
    try {
        runtime = std::make_unique<quiven::Runtime>(std::thread::hardware_concurrency());
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", quiven::os_error_text(e.code()).c_str());
        return 101;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }

    std::promise<std::string> outcome;
    asio::co_spawn(runtime->acceptor_context(), start_and_serve(*runtime),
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
