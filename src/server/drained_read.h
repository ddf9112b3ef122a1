// A connection's read of its next request that trusts the event loop's readiness edge.
//
// The event loop of the Linux build (edge-triggered epoll) tries a new read at once before it waits
// for the socket, and its read says "try again at once next time" after anything but the end of the
// stream. A keep-alive connection's next request comes only after the client has read the reply,
// so that first try finds nothing on nearly every request: one system call for nothing per
// request. The read here tells the loop that the socket is drained whenever it got less than it
// asked for (the edge of the next arrival wakes it), so the read of the next request waits for that
// edge without a system call. Where the loop works otherwise (Windows' completion ports), it is
// the library's read.
//
// The read reaches into the library's internals (its reactor, the operation type and its status
// values, the non-blocking receive), which change between releases without notice: it is built
// only for the Boost releases it was checked against (1.74, Debian 12's), and everywhere else, or
// when GATEWAY_LIBRARY_READ is defined, the library's own read is used.
#pragma once

#include <boost/asio.hpp>
#include <boost/version.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace server {

// A TCP socket whose descriptor state the read below reaches.
class StreamSocket : public boost::asio::ip::tcp::socket {
 public:
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING) && \
    BOOST_VERSION >= 107400 && BOOST_VERSION < 107500 && !defined(GATEWAY_LIBRARY_READ)
  // Whether the read below is this file's own (else the library's).
  static constexpr bool kDrained = true;

  explicit StreamSocket(boost::asio::ip::tcp::socket&& s)
      : boost::asio::ip::tcp::socket(std::move(s)),
        reactor_(boost::asio::use_service<boost::asio::detail::reactor>(get_executor().context())) {
  }

  // Reads what has arrived into `buf` (a non-blocking socket), then calls `handler(ec, bytes)` on
  // the socket's event loop as the library's read would.
  template <class Handler>
  void AsyncReadSomeDrained(boost::asio::mutable_buffer buf, Handler handler) {
    auto& impl = impl_.get_implementation();
    auto* op = new ReadOp<Handler>(impl.socket_, buf, std::move(handler));
    reactor_.start_op(boost::asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op,
                      false, true);
  }

 private:
  boost::asio::detail::reactor& reactor_;  // looked up once: the lookup takes the registry's lock

  template <class Handler>
  class ReadOp final : public boost::asio::detail::reactor_op {
   public:
    ReadOp(boost::asio::detail::socket_type s, boost::asio::mutable_buffer buf, Handler h)
        : reactor_op(boost::system::error_code(), &ReadOp::Perform, &ReadOp::Complete),
          socket_(s),
          buf_(buf),
          handler_(std::move(h)) {}

   private:
    static status Perform(reactor_op* base) {
      auto* o = static_cast<ReadOp*>(base);
      if (!boost::asio::detail::socket_ops::non_blocking_recv1(
              o->socket_, o->buf_.data(), o->buf_.size(), 0, true, o->ec_, o->bytes_transferred_)) {
        return not_done;  // nothing yet: wait for the edge
      }
      // Less than asked for, or the end of the stream: the socket is drained.
      return o->ec_ || o->bytes_transferred_ < o->buf_.size() ? done_and_exhausted : done;
    }
    // Called by the loop with `owner` set to run the handler, or without it when the loop is
    // destroyed with the read still waiting.
    static void Complete(void* owner, boost::asio::detail::operation* base,
                         const boost::system::error_code&, std::size_t) {
      std::unique_ptr<ReadOp> o(static_cast<ReadOp*>(base));
      if (owner == nullptr) return;
      Handler h = std::move(o->handler_);
      const boost::system::error_code ec = o->ec_;
      const std::size_t n = o->bytes_transferred_;
      o.reset();  // freed before the handler runs, so a handler that reads again may reuse it
      h(ec, n);
    }

    boost::asio::detail::socket_type socket_;
    boost::asio::mutable_buffer buf_;
    Handler handler_;
  };
#else
  static constexpr bool kDrained = false;

  explicit StreamSocket(boost::asio::ip::tcp::socket&& s)
      : boost::asio::ip::tcp::socket(std::move(s)) {}

  template <class Handler>
  void AsyncReadSomeDrained(boost::asio::mutable_buffer buf, Handler handler) {
    async_read_some(buf, std::move(handler));
  }
#endif
};

}  // namespace server
