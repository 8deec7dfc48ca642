#include "net/server.hpp"

#include <cerrno>
#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/log.hpp"
#include "net/nothrow_awaitable.hpp"

namespace quiven {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Errors that concern only the connection being accepted (it went away before we took
// it, or its route broke); the next accept is unaffected.
bool is_per_connection_error(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case ECONNABORTED:
        case ECONNRESET:
        case ECONNREFUSED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:
        case EINTR:
        case EAGAIN: return true;
        default: return false;
    }
}

bool is_out_of_descriptors(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

}  // namespace

Runtime::Runtime(std::size_t workers) {
    if (workers == 0) workers = 1;
    try {
        acceptor_ = std::make_unique<asio::io_context>(1);
        guards_.push_back(asio::make_work_guard(*acceptor_));
        for (std::size_t i = 0; i < workers; ++i) {
            workers_.push_back(std::make_unique<asio::io_context>(1));
            guards_.push_back(asio::make_work_guard(*workers_.back()));
        }
        // Each context opens its own descriptors (epoll, eventfd, timerfd) here rather than
        // with its first socket, where running out of descriptors could not be reported.
        asio::steady_timer{*acceptor_};
        for (auto& context : workers_) asio::steady_timer{*context};
        threads_.emplace_back([ctx = acceptor_.get()] { ctx->run(); });
        for (auto& context : workers_) {
            threads_.emplace_back([ctx = context.get()] { ctx->run(); });
        }
    } catch (...) {
        stop_and_join();
        throw;
    }
}

Runtime::~Runtime() {
    stop_and_join();
    // The listener's context goes first: an accept still pending there holds a socket of
    // a worker's context.
    acceptor_.reset();
    workers_.clear();
}

asio::io_context& Runtime::next_worker() {
    auto& context = *workers_[next_];
    next_ = (next_ + 1) % workers_.size();
    return context;
}

void Runtime::stop_and_join() {
    guards_.clear();
    if (acceptor_) acceptor_->stop();
    for (auto& context : workers_) context->stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

std::string os_error_text(const boost::system::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

boost::system::error_code open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool listen) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec && listen) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Runtime& runtime, const ServerContext& context,
                                  ConnectionRegistry& connections) {
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        auto& worker = runtime.next_worker();
        auto [ec, accepted] = co_await acceptor.async_accept(worker, nothrow_awaitable);
        if (ec) {
            if (is_per_connection_error(ec)) continue;
            // Out of descriptors although the cap keeps a reserve (something else holds
            // them): an idle or stalled connection makes room and the next accept comes soon
            // after; with none, wait a second rather than fail in a loop.
            if (is_out_of_descriptors(ec) && connections.close_one()) {
                pause.expires_after(std::chrono::milliseconds(20));
                co_await pause.async_wait(nothrow_awaitable);
                continue;
            }
            spdlog::error("accept error: {}", os_error_text(ec));
            pause.expires_after(std::chrono::seconds(1));
            co_await pause.async_wait(nothrow_awaitable);
            continue;
        }
        tcp::socket socket(std::move(accepted));
        ConnectionSlot slot = connections.admit();
        boost::system::error_code ignored;
        if (!slot) {
            // At the cap with nothing idle or stalled to close: refused at once, so the client learns
            // it now instead of waiting in the backlog.
            socket.close(ignored);
            continue;
        }
        // A connection without TCP_NODELAY still works, only slower; serve it anyway.
        socket.set_option(tcp::no_delay(true), ignored);
        // Errors end the connection inside the session; what still escapes (a bug, or memory
        // running out) ends that connection only, and is logged.
        asio::co_spawn(worker, serve_connection(std::move(socket), context, std::move(slot)),
                       [](std::exception_ptr failure) {
                           if (!failure) return;
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                               spdlog::error("connection failed: {}", e.what());
                           } catch (...) {
                               spdlog::error("connection failed with an unknown exception");
                           }
                       });
    }
}

}  // namespace quiven
