#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "main/http_session.hpp"

namespace quiven {

// One io_context per worker thread. Throws std::system_error when a thread or an
// io_context cannot be created.
class Runtime {
public:
    explicit Runtime(std::size_t threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& acceptor_context() { return *contexts_.front(); }
    // Round-robin over all workers; only the accept loop calls it.
    boost::asio::io_context& next_worker();
    void stop_and_join();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<WorkGuard> guards_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

// An operating-system error as "<description> (os error <code>)".
std::string os_error_text(const boost::system::error_code& ec);
std::string os_error_text(const std::error_code& ec);

// Opens and binds (SO_REUSEADDR, never SO_REUSEPORT); the port is taken, but no client can
// connect until start_listening.
boost::system::error_code bind_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                        const boost::asio::ip::tcp::endpoint& endpoint);

// Lets clients connect to a bound acceptor.
boost::system::error_code start_listening(boost::asio::ip::tcp::acceptor& acceptor);

// Accepts for ever, each connection served by its own task on the next worker.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor, Runtime& runtime,
                                         const ServerContext& context);

}  // namespace quiven
