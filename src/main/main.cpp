#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "main/banner.hpp"
#include "main/command_line.hpp"
#include "main/logger.hpp"
#include "main/state_keeper.hpp"
#include "net/log.hpp"
#include "net/request_log.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "state/constants.hpp"
#include "state/identifiers.hpp"
#include "state/ledger_state.hpp"
#include "state/state_file.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void write_banner() {
    auto text = quiven::banner_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// How serving ended: a stop signal (only with --state or --log-requests), or an error that
// ends the process.
struct Ending {
    bool signalled = false;
    std::string error;
};

// The first ending wins; the main thread waits for it.
class EndingLatch {
public:
    void finish(Ending ending) {
        if (!finished_.exchange(true)) promise_.set_value(std::move(ending));
    }
    Ending wait() { return promise_.get_future().get(); }

private:
    std::atomic<bool> finished_{false};
    std::promise<Ending> promise_;
};

// Moves the slot on every `period`, held to the steady clock: a late wake-up seals the
// slots it missed at once rather than letting the chain drift behind.
asio::awaitable<void> produce_slots(std::shared_ptr<quiven::LedgerState> state, std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t produced = 0;
    for (;;) {
        timer.expires_at(start + period * (produced + 1));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const auto due = static_cast<std::uint64_t>((std::chrono::steady_clock::now() - start) / period);
        if (due > produced) {
            state->advance_slots(due - produced);
            produced = due;
        }
    }
}

asio::awaitable<void> wait_for_stop_signal(std::shared_ptr<asio::signal_set> signals, EndingLatch& latch) {
    auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled only when the process is ending anyway.
    if (!ec) latch.finish(Ending{true, {}});
}

// SIGHUP reopens the request log's file, for as long as the process runs.
asio::awaitable<void> reopen_on_hangup(std::shared_ptr<asio::signal_set> signals, quiven::RequestLog& log) {
    for (;;) {
        auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // cancelled: the process is ending
        log.reopen();
    }
}

// Start-up from the logger to the listener, then serving for ever. Returns only when
// the listener cannot be bound, with that error.
asio::awaitable<boost::system::error_code> start_and_serve(quiven::Runtime& runtime, quiven::Options options,
                                                           const quiven::ServerContext& context, std::string state_line,
                                                           std::string limit_problem, EndingLatch& latch) {
    quiven::install_logger();
    write_banner();
    quiven::log_ready_services();

    quiven::RequestLog* const request_log = context.request_log;

    // Bound before the lines are logged so that the first line names the port actually
    // taken (--port 0); when binding fails the lines name the address asked for, then the
    // error follows, as it always has. Clients can connect only once the lines are out, so
    // a harness that waits for the port finds them written.
    tcp::acceptor acceptor(runtime.acceptor_context());
    if (options.state_file || request_log != nullptr) {
        // Registered before the port is announced, so a harness that stops the server as
        // soon as it has read the port always gets a save, and every line of the request log
        // (the writer may still hold lines when the signal comes; the default action would
        // drop them with the process).
        auto signals = std::make_shared<asio::signal_set>(runtime.acceptor_context(), SIGINT, SIGTERM);
        asio::co_spawn(runtime.acceptor_context(), wait_for_stop_signal(signals, latch), asio::detached);
    }
    if (request_log != nullptr) {
        // Like the stop signals: in place before a harness can know the port.
        auto hangup = std::make_shared<asio::signal_set>(runtime.acceptor_context(), SIGHUP);
        asio::co_spawn(runtime.acceptor_context(), reopen_on_hangup(hangup, *request_log), asio::detached);
    }
    const tcp::endpoint requested(asio::ip::make_address(options.bind_address), options.port);
    // Bound now, listening only once the lines are out: a client that sees the port open
    // finds them written.
    const auto bind_error = quiven::open_listener(acceptor, requested, false);
    boost::system::error_code ignored;
    const tcp::endpoint bound = bind_error ? requested : acceptor.local_endpoint(ignored);

    spdlog::info("🚀 Quiven RPC Server starting on {}", quiven::endpoint_text(bound));
    spdlog::info("📊 Target TPS: {} | Base Fee: {} lamports", quiven::target_tps, quiven::base_fee_lamports);
    spdlog::info("💰 5% cheaper than Solana! (Solana: 5,000 | Quiven: 4,750)");
    if (bind_error) co_return bind_error;
    if (!state_line.empty()) spdlog::info("{}", state_line);
    if (!limit_problem.empty()) spdlog::warn("{}", limit_problem);
    boost::system::error_code listen_error;
    acceptor.listen(asio::socket_base::max_listen_connections, listen_error);
    if (listen_error) co_return listen_error;

    if (options.slot_time_ms != 0) {
        asio::co_spawn(runtime.acceptor_context(),
                       produce_slots(context.state, std::chrono::milliseconds(options.slot_time_ms)), asio::detached);
    }
    // Counted across every worker, and kept below the descriptors the process may open.
    const auto connections =
        quiven::ConnectionRegistry::create(quiven::connection_cap(quiven::open_file_limit(), runtime.workers()));
    co_await quiven::accept_loop(acceptor, runtime, context, *connections);
    co_return boost::system::error_code{};
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const quiven::CommandLine command_line = quiven::parse_command_line(args);
    switch (command_line.action) {
        case quiven::CommandLine::Action::help: std::fputs(quiven::usage_text().c_str(), stdout); return 0;
        case quiven::CommandLine::Action::version: std::fputs(quiven::version_text().c_str(), stdout); return 0;
        case quiven::CommandLine::Action::refuse:
            std::fprintf(stderr, "quiven-rpc-server: %s (see --help)\n", command_line.error.c_str());
            return 2;
        case quiven::CommandLine::Action::run: break;
    }
    const quiven::Options& options = command_line.options;
    if (options.seed) quiven::seed_identifiers(*options.seed);

    // With --state the ledger comes from the file, checked whole before anything is printed.
    std::shared_ptr<quiven::LedgerState> state;
    std::string state_line;
    if (options.state_file) {
        const std::string& path = *options.state_file;
        auto loaded = quiven::load_state_file(path, options.history);
        if (!loaded) {
            std::fprintf(stderr, "quiven-rpc-server: cannot load state file '%s': %s\n", path.c_str(),
                         loaded.error().c_str());
            return 2;
        }
        state = std::move(*loaded);
        if (state) {
            state_line = fmt::format("📂 Ledger loaded from {} ({} accounts, {} transactions)", path,
                                     state->account_count(), state->transaction_record_count());
        } else {
            state = quiven::LedgerState::new_state();
            state_line = fmt::format("📂 No state file at {} yet: starting from genesis", path);
        }
    }

    // Opened before anything is printed: a file that cannot be opened is a bad argument.
    std::unique_ptr<quiven::RequestLog> request_log;
    if (options.request_log_file) {
        auto opened = quiven::RequestLog::open(*options.request_log_file);
        if (!opened) {
            std::fprintf(stderr, "quiven-rpc-server: cannot open request log '%s': %s\n",
                         options.request_log_file->c_str(), opened.error().c_str());
            return 2;
        }
        request_log = std::move(*opened);
    }

    // A closed standard output must not kill the server; the logger reports the failed write.
    std::signal(SIGPIPE, SIG_IGN);
    // Every client connection costs a descriptor: take all the system grants. Logged only
    // when it fails.
    std::string limit_problem = quiven::raise_open_file_limit().value_or(std::string());

    if (!state) state = quiven::LedgerState::new_state();
    // --dev can advance slots on demand, so it keeps blocks too.
    // A ledger loaded under --history keeps blocks already.
    if ((options.slot_time_ms != 0 || options.history != 0 || options.dev) && !state->keeps_blocks()) {
        state->keep_blocks(options.history);
    }
    if (options.dev) state->enable_dev();
    // Every connection borrows this (and the ledger and request log it points to), also
    // while it is destroyed: a connection still open at exit is destroyed with its worker's
    // context when the Runtime goes. So it is declared before the Runtime, and outlives it.
    const quiven::ServerContext context{quiven::make_app(state), state, request_log.get()};
    // Borrowed by the acceptor's tasks, likewise.
    EndingLatch latch;

    std::unique_ptr<quiven::Runtime> runtime;
    try {
        const unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
        runtime = std::make_unique<quiven::Runtime>(threads);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", quiven::os_error_text(e.code()).c_str());
        return 101;
    } catch (const boost::system::system_error& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", quiven::os_error_text(e.code()).c_str());
        return 101;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }

    asio::co_spawn(runtime->acceptor_context(),
                   start_and_serve(*runtime, options, context, state_line, limit_problem, latch),
                   [&latch](std::exception_ptr failure, boost::system::error_code ec) {
                       if (failure) {
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                               latch.finish(Ending{false, e.what()});
                           } catch (...) {
                               latch.finish(Ending{false, "unknown error"});
                           }
                           return;
                       }
                       latch.finish(Ending{false, quiven::os_error_text(ec)});
                   });
    std::optional<quiven::StateKeeper> keeper;
    if (options.state_file) {
        keeper.emplace(state, *options.state_file, std::chrono::seconds(options.state_interval_seconds));
    }

    const Ending ending = latch.wait();
    // Once the workers are joined no request can change the ledger any more: the final
    // save holds every write that was answered.
    runtime->stop_and_join();
    if (keeper) keeper->stop();
    if (ending.signalled) {
        if (!keeper) return 0;  // the request log writes what it holds as it closes
        if (auto error = keeper->save_and_log()) {
            std::fprintf(stderr, "Error: cannot save the ledger: %s\n", error->c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "Error: %s\n", ending.error.c_str());
    return 1;
}
