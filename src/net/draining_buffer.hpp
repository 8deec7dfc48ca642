#pragma once

// A receive buffer for connections that wait for their peer between exchanges.
//
// Asio's reactor starts every read with a speculative receive, and only waits for epoll
// when that finds nothing. On a request/answer connection the read after an answer
// always finds nothing (the client is still reading the answer), so each request paid a
// second receive, failing with EAGAIN, before the one that got it: about a tenth of the
// server's time per keep-alive request here. A receive that returns fewer bytes than it
// asked for has emptied the socket's queue; reading into a `DrainingBuffer` tells the
// reactor so, and its next read waits for epoll's word instead of trying first. Epoll
// reports every arrival after that moment (the socket is registered edge-triggered), so
// nothing that arrives is missed; any later reader of the socket, with any buffer, sees
// the same rule.
//
// Asio decides this in a class of its detail namespace; the specialisation below is of
// that class for our own buffer type and follows its 1.81 shape. Anywhere else the
// buffer is a plain mutable buffer and reads behave as before.

#include <boost/asio/buffer.hpp>
#include <boost/version.hpp>

namespace quiven {

struct DrainingBuffer : boost::asio::mutable_buffer {
    explicit DrainingBuffer(boost::asio::mutable_buffer buffer) : boost::asio::mutable_buffer(buffer) {}
};

}  // namespace quiven

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<quiven::DrainingBuffer> : public reactor_op {
public:
    reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                                 socket_ops::state_type state, const quiven::DrainingBuffer& buffer,
                                 socket_base::message_flags flags, func_type complete_func)
        : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
          socket_(socket),
          state_(state),
          buffer_(buffer),
          flags_(flags) {}

    static status do_perform(reactor_op* base) {
        auto* o = static_cast<reactive_socket_recv_op_base*>(base);
        const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
        status result = socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), o->flags_,
                                                       stream, o->ec_, o->bytes_transferred_)
                            ? done
                            : not_done;
        // Asio's own rule marks only the end of the stream (nothing read) as exhausted;
        // a short read has emptied the queue as surely.
        if (result == done && stream && o->bytes_transferred_ < o->buffer_.size()) result = done_and_exhausted;
        return result;
    }

private:
    socket_type socket_;
    socket_ops::state_type state_;
    quiven::DrainingBuffer buffer_;
    socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail

namespace quiven {
inline constexpr bool draining_reads_skip_attempt = true;
}
#else
namespace quiven {
inline constexpr bool draining_reads_skip_attempt = false;
}
#endif
