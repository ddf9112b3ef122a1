/*
 * Checks the platform layer's socket helpers: sorting system error codes into a few kinds of
 * failure, turning IP addresses between text, bytes and socket records, and preparing sockets
 * before use. The first tests run through tables or hand-built records and open no socket; the
 * later ones ask the running system what it really does. Listeners are bound to loopback with port
 * 0, so the system picks a free port and the test reads it back before trying to bind it again.
 * Windows and POSIX differ in how a port is protected and reused, so each has a listener test of
 * its own.
 */
#include "platform/net.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using platform::SocketFailure;

TEST(SocketErrors, SystemCodesAreClassified) {
  struct Case {
    long code;
    SocketFailure want;
  };
#ifdef _WIN32
  // Several codes share a kind: a reset, a network reset and a send after shutdown are all kReset,
  // while an abort stays apart. Zero and would-block land in kOther, so that kind alone does not
  // prove that a connection failed.
  const std::vector<Case> cases = {
      {WSAECONNREFUSED, SocketFailure::kRefused},
      {WSAECONNRESET, SocketFailure::kReset},
      {WSAENETRESET, SocketFailure::kReset},
      {WSAESHUTDOWN, SocketFailure::kReset},
      {WSAECONNABORTED, SocketFailure::kAborted},
      {WSAETIMEDOUT, SocketFailure::kTimedOut},
      {WSAENETUNREACH, SocketFailure::kUnreachable},
      {WSAEHOSTUNREACH, SocketFailure::kUnreachable},
      {WSAEWOULDBLOCK, SocketFailure::kOther},
      {WSAEACCES, SocketFailure::kOther},
      {0, SocketFailure::kOther},
  };
#else
  // EPIPE, which a write gets once the connection can no longer be written to, counts as a reset
  // just like ECONNRESET.
  const std::vector<Case> cases = {
      {ECONNREFUSED, SocketFailure::kRefused},
      {ECONNRESET, SocketFailure::kReset},
      {EPIPE, SocketFailure::kReset},
      {ECONNABORTED, SocketFailure::kAborted},
      {ETIMEDOUT, SocketFailure::kTimedOut},
      {ENETUNREACH, SocketFailure::kUnreachable},
      {EHOSTUNREACH, SocketFailure::kUnreachable},
      {EAGAIN, SocketFailure::kOther},
      {EACCES, SocketFailure::kOther},
      {0, SocketFailure::kOther},
  };
#endif
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ClassifySocketError(c.code), c.want) << "code " << c.code;
  }
}

TEST(IPAddresses, TextAndBytesRoundTrip) {
  struct Case {
    std::string text;
    std::size_t size;
    std::string canonical;
  };
  // The canonical column is what comes back, not always what went in: FE80::0001 loses its
  // capitals and leading zeros, and the five zero groups of 2001:db8:0:0:0:0:0:1 shrink to "::".
  const std::vector<Case> cases = {
      {"127.0.0.1", 4, "127.0.0.1"},
      {"10.20.30.40", 4, "10.20.30.40"},
      {"::1", 16, "::1"},
      {"FE80::0001", 16, "fe80::1"},
      {"2001:db8:0:0:0:0:0:1", 16, "2001:db8::1"},
  };
  for (const auto& c : cases) {
    const auto ip = platform::ParseIPAddress(c.text);
    ASSERT_TRUE(ip.has_value()) << c.text;
    EXPECT_EQ(ip->size, c.size) << c.text;
    EXPECT_EQ(platform::IPAddressText(*ip), c.canonical) << c.text;
  }
  // Only full literals are accepted. The short form 127.1, which some system parsers expand, is
  // refused, and so are the brackets of a URL host, which a caller has to strip first.
  for (const std::string bad :
       {"", "localhost", "127.1", "1.2.3.4.5", "256.1.1.1", "::g", "[::1]"}) {
    EXPECT_FALSE(platform::ParseIPAddress(bad).has_value()) << bad;
  }
}

TEST(IPAddresses, SocketAddressRecordsAreRead) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // Socket records hold addresses in network order, so the bytes are copied as written and need no
  // swap on either kind of host.
  const std::uint8_t v4bytes[4] = {192, 0, 2, 7};
  std::memcpy(&v4.sin_addr, v4bytes, 4);
  auto ip = platform::SocketAddressIP(&v4, sizeof v4);
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(platform::IPAddressText(*ip), "192.0.2.7");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr.s6_addr[15] = 1;
  ip = platform::SocketAddressIP(&v6, sizeof v6);
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(platform::IPAddressText(*ip), "::1");

  // The family still says IPv6, but the length is a byte less than even an IPv4 record, so the
  // stated length has to be checked and not just the family.
  EXPECT_FALSE(platform::SocketAddressIP(&v6, sizeof v4 - 1).has_value()) << "cut short";
  EXPECT_FALSE(platform::SocketAddressIP(nullptr, sizeof v4).has_value());
  sockaddr other{};
  other.sa_family = AF_UNSPEC;
  EXPECT_FALSE(platform::SocketAddressIP(&other, sizeof other).has_value());
}

TEST(OpenSocket, TheSocketIsNotInheritedByChildren) {
  asio::io_context ioc;  // sets up the socket library where the system needs it
  const std::intptr_t s = platform::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, platform::kBadSocket);
#ifdef _WIN32
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  closesocket(static_cast<SOCKET>(s));
#else
  EXPECT_NE(::fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC, 0);
  ::close(static_cast<int>(s));
#endif
}

// The preparation comes between open and bind because address options only affect a later bind.
// Open, bind and listen failures come back in ec with the acceptor returned all the same, so
// callers check ec before using it; a failed preparation is recorded as a test failure and the
// setup goes on.
tcp::acceptor PreparedListener(asio::io_context& ioc, unsigned short port,
                               boost::system::error_code& ec) {
  tcp::acceptor a(ioc);
  a.open(tcp::v4(), ec);
  if (ec) return a;
  if (auto err = platform::PrepareListenSocket(a.native_handle())) {
    ADD_FAILURE() << err.Text();
  }
  a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  return a;
}

// Another socket, even one asking to share the address, must not take the port of a listener.
TEST(ListenSocket, AnActiveListenersPortCannotBeTaken) {
  asio::io_context ioc;
  boost::system::error_code ec;
  tcp::acceptor listener = PreparedListener(ioc, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  const unsigned short port = listener.local_endpoint().port();

  tcp::acceptor intruder(ioc);
  intruder.open(tcp::v4(), ec);
  ASSERT_FALSE(ec);
  // The result of setting the option is not examined: bind overwrites ec, and only its refusal
  // counts.
  intruder.set_option(asio::socket_base::reuse_address(true), ec);
  intruder.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec) << "a second socket was bound to the listener's port";
}

#ifdef _WIN32
TEST(ListenSocket, ExclusiveUseIsAskedForAndSharingIsNot) {
  asio::io_context ioc;
  tcp::acceptor a(ioc);
  a.open(tcp::v4());
  ASSERT_FALSE(platform::PrepareListenSocket(a.native_handle()));
  // Both start as the opposite of what is expected, so a query that wrote nothing could not pass.
  BOOL exclusive = FALSE, reuse = TRUE;
  int len = sizeof exclusive;
  ASSERT_EQ(getsockopt(a.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                       reinterpret_cast<char*>(&exclusive), &len),
            0);
  // getsockopt also writes the length, so it is set again before the second query.
  len = sizeof reuse;
  ASSERT_EQ(getsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&reuse),
                       &len),
            0);
  EXPECT_TRUE(exclusive);
  EXPECT_FALSE(reuse);
}
#else
// A restarted download service gets its port back while the previous one's connections linger.
TEST(ListenSocket, ThePortIsFreeAgainWhileOldConnectionsLinger) {
  asio::io_context ioc;
  boost::system::error_code ec;
  tcp::acceptor first = PreparedListener(ioc, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  const unsigned short port = first.local_endpoint().port();
  {
    tcp::socket client(ioc), served(ioc);
    client.connect(first.local_endpoint());
    first.accept(served);
    served.close();  // the server side closes first and so keeps the connection in TIME_WAIT
    char byte;
    // Nothing was sent, so this read ends with eof, and only once the server's close has arrived.
    // The client then closes at the end of the block, after the server.
    asio::read(client, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  // With the listener gone, only the lingering connection still holds the port, which is what
  // would make an unprepared bind fail.
  first.close();
  tcp::acceptor second = PreparedListener(ioc, port, ec);
  EXPECT_FALSE(ec) << "binding the port again: " << ec.message();
}
#endif

}  // namespace
