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

#include "net/connection_registry.hpp"
#include "net/http_session.hpp"

namespace quiven {

// One io_context per worker thread, and one more on a thread of its own for the listener,
// so that a worker busy with a request never holds up accepting. Throws std::system_error
// when a thread cannot be created, boost::system::system_error when an io_context cannot
// open its descriptors.
class Runtime {
public:
    explicit Runtime(std::size_t workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& acceptor_context() { return *acceptor_; }
    // Round-robin over all workers; only the accept loop calls it.
    boost::asio::io_context& next_worker();
    std::size_t workers() const { return workers_.size(); }
    void stop_and_join();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::unique_ptr<boost::asio::io_context> acceptor_;
    std::vector<std::unique_ptr<boost::asio::io_context>> workers_;
    std::vector<WorkGuard> guards_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

// An operating-system error as "<description> (os error <code>)".
std::string os_error_text(const boost::system::error_code& ec);
std::string os_error_text(const std::error_code& ec);

// Opens, binds (SO_REUSEADDR, never SO_REUSEPORT) and, unless told not to, listens.
boost::system::error_code open_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                        const boost::asio::ip::tcp::endpoint& endpoint, bool listen = true);

// Accepts for ever, each connection served by its own task on the next worker and counted
// in `connections`; a connection the registry refuses is closed at once.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor, Runtime& runtime,
                                         const ServerContext& context, ConnectionRegistry& connections);

}  // namespace quiven
