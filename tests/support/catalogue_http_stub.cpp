/*
 * Answers each connection once, on a single background thread that runs the io_context. An
 * accepted socket goes to serve, which reads to the blank line ending the head, asks the
 * responder, then either writes the reply and closes or parks the socket. Once started, that
 * thread alone touches the acceptor and the parked sockets, so they need no lock; the destructor
 * posts its cleanup there and then joins.
 */
#include "support/catalogue_http_stub.h"

#include <boost/asio.hpp>

#include <thread>
#include <vector>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;

struct StubHTTPServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Responder respond;
  std::vector<std::shared_ptr<tcp::socket>> held;  // connections left unanswered
  std::thread thread;
  unsigned short port = 0;

  // Each accept queues the next one; an error, such as the acceptor being closed, ends the chain.
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      serve(std::make_shared<tcp::socket>(std::move(s)));
      accept();
    });
  }

  void serve(std::shared_ptr<tcp::socket> sock) {
    auto buf = std::make_shared<std::string>();
    asio::async_read_until(*sock, asio::dynamic_buffer(*buf), "\r\n\r\n",
                           [this, sock, buf](boost::system::error_code ec, std::size_t n) {
                             if (ec) return;
                             // The read may run past the blank line, so only the first n bytes,
                             // the head, are passed on.
                             auto reply = respond(buf->substr(0, n));
                             if (!reply) {
                               held.push_back(sock);
                               return;
                             }
                             // The completion handler shares ownership of the text, which must
                             // outlive the asynchronous write.
                             auto out = std::make_shared<std::string>(std::move(*reply));
                             asio::async_write(*sock, asio::buffer(*out), [sock, out](boost::system::error_code, std::size_t) {
                               boost::system::error_code ignored;
                               sock->shutdown(tcp::socket::shutdown_both, ignored);
                               sock->close(ignored);
                             });
                           });
  }
};

StubHTTPServer::StubHTTPServer(Responder respond) : impl_(std::make_unique<Impl>()) {
  impl_->respond = std::move(respond);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts: run returns at once when the io_context has no work.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

StubHTTPServer::~StubHTTPServer() {
  asio::post(impl_->ioc, [this] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& s : impl_->held) s->close(ignored);
    impl_->ioc.stop();
  });
  impl_->thread.join();
}

unsigned short StubHTTPServer::Port() const { return impl_->port; }

std::string StubHTTPServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

}  // namespace testsupport
