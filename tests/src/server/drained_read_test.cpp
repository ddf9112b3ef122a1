// The keep-alive read of a connection on real loopback sockets: whatever read the build uses (the
// connection's own on Linux, the library's elsewhere), every byte arrives once and in order, a
// read that filled its buffer is followed by the rest without a new arrival, a read with nothing
// to read waits for the next arrival, the end of the stream is reported, and a waiting read ends
// with its socket or is freed with the event loop.
#include "server/drained_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Pair {
  asio::io_context io;
  tcp::socket client{io};
  std::unique_ptr<server::StreamSocket> served;

  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted(io);
    acceptor.accept(accepted);
    accepted.non_blocking(true);
    served = std::make_unique<server::StreamSocket>(std::move(accepted));
  }

  struct Got {
    boost::system::error_code ec;
    std::size_t n = 0;
  };
  // One read into `buf`; runs the loop until its handler has run or `limit` has passed.
  std::optional<Got> Read(char* buf, std::size_t size,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::optional<Got> got;
    served->AsyncReadSomeDrained(asio::buffer(buf, size),
                                 [&](boost::system::error_code ec, std::size_t n) {
                                   got = Got{ec, n};
                                 });
    io.restart();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!got && std::chrono::steady_clock::now() < end)
      io.run_one_for(std::chrono::milliseconds(20));
    return got;
  }
  void Send(const std::string& s) { asio::write(client, asio::buffer(s)); }
};

TEST(DrainedRead, BytesArriveOnceInOrderAndAFullBufferIsFollowedByTheRest) {
  Pair p;
  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  p.Send(request + request);
  // A small buffer: the first reads fill it and the rest follows without anything new arriving.
  std::string seen;
  char buf[10];
  while (seen.size() < 2 * request.size()) {
    auto got = p.Read(buf, sizeof buf);
    ASSERT_TRUE(got.has_value()) << "stuck after " << seen.size() << " bytes";
    ASSERT_FALSE(got->ec) << got->ec.message();
    ASSERT_GT(got->n, 0u);
    seen.append(buf, got->n);
  }
  EXPECT_EQ(seen, request + request);
}

TEST(DrainedRead, AReadWithNothingToReadWaitsForTheNextArrival) {
  Pair p;
  char buf[4096];
  p.Send("first");
  auto first = p.Read(buf, sizeof buf);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(buf, first->n), "first");

  // The keep-alive wait: nothing comes for a while, so the handler does not run.
  std::optional<Pair::Got> got;
  p.served->AsyncReadSomeDrained(asio::buffer(buf),
                                 [&](boost::system::error_code ec, std::size_t n) {
                                   got = Pair::Got{ec, n};
                                 });
  p.io.restart();
  p.io.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.has_value());
  // The next request wakes it.
  p.Send("second");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!got && std::chrono::steady_clock::now() < end)
    p.io.run_one_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ec);
  EXPECT_EQ(std::string(buf, got->n), "second");

  // The peer's close is the end of the stream.
  p.client.close();
  auto end_of_stream = p.Read(buf, sizeof buf);
  ASSERT_TRUE(end_of_stream.has_value());
  EXPECT_EQ(end_of_stream->ec, asio::error::eof);
}

TEST(DrainedRead, AWaitingReadEndsWithItsSocketOrGoesWithTheLoop) {
  // The connection closed while its read waits (a timeout, a shutdown): the read ends cancelled.
  std::optional<boost::system::error_code> cancelled;
  {
    Pair p;
    char buf[64];
    p.served->AsyncReadSomeDrained(
        asio::buffer(buf), [&](boost::system::error_code ec, std::size_t) { cancelled = ec; });
    p.io.run_for(std::chrono::milliseconds(20));
    p.served->close();
    p.io.restart();
    p.io.run_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(*cancelled)
      << "ended without an error";  // operation_aborted; under Wine a system code

  // The loop destroyed with the read still queued: the read is freed (the test build's address
  // checks report a leak otherwise) and its handler never runs.
  bool ran = false;
  {
    Pair p;
    char buf[64];
    p.served->AsyncReadSomeDrained(asio::buffer(buf),
                                   [&](boost::system::error_code, std::size_t) { ran = true; });
    p.io.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(ran);
}

}  // namespace
