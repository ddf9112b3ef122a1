/*
 * Runs the size probe against servers on this machine and checks the size or the error text it
 * returns. Probe builds a new client for each call, so nothing carries over between probes. The
 * raw-reply stub serves the cases that hinge on a status line, a header or silence; the fuller
 * upstream server serves those that need its header checks or its connection count.
 */
#include "utils/size_probe.h"

#include <gtest/gtest.h>

#include <mutex>

#include "support/catalogue_http_stub.h"
#include "support/upstream_server.h"

namespace {

using namespace std::chrono_literals;

// The probes here go to servers on this machine, so local upstreams are allowed unless a test
// says otherwise.
class DownloadSize : public ::testing::Test {
 protected:
  errors::Result<std::uint64_t> Probe(const std::string& url, bool allowLocal = true,
                                      std::chrono::milliseconds limit = utils::kDownloadSizeTimeout) {
    return utils::NewSizeProbe(utils::SizeProbeClientConfig(allowLocal, limit))->DownloadSize(url);
  }
};

// Headers passed in must each end with their own CRLF, because the Connection line follows
// directly. No body is added, so a Content-Length here is only a claim.
std::string Reply(const std::string& statusLine, const std::string& headers) {
  return "HTTP/1.1 " + statusLine + "\r\n" + headers + "Connection: close\r\n\r\n";
}

TEST_F(DownloadSize, HeadAnswers) {
  // The server's thread appends here, hence the mutex. Both locals precede the server, whose
  // destructor joins that thread before they are destroyed.
  std::vector<std::string> methods;
  std::mutex m;
  testsupport::StubHTTPServer server([&](const std::string& head) -> std::optional<std::string> {
    {
      std::lock_guard lock(m);
      methods.push_back(head.substr(0, head.find(' ')));
    }
    // Takes the text between the first two spaces: in "HEAD /sized HTTP/1.1" they sit at 4 and 11,
    // so 6 characters from 5 give "/sized".
    const std::string path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    if (path == "/sized") return Reply("200 OK", "Content-Length: 123456789\r\n");
    if (path == "/zero") return Reply("200 OK", "Content-Length: 0\r\n");
    if (path == "/unsized") return Reply("200 OK", "");
    // The redirect itself states a length of 0, so getting 123456789 shows that the size came from
    // the target's reply.
    if (path == "/moved") return Reply("302 Found", "Location: /sized\r\nContent-Length: 0\r\n");
    if (path == "/to-file") return Reply("302 Found", "Location: file:///etc/passwd\r\nContent-Length: 0\r\n");
    if (path == "/teapot") return Reply("418 I'm a teapot", "Content-Length: 0\r\n");
    return Reply("404 Not Found", "Content-Length: 0\r\n");
  });
  auto sized = Probe(server.URL("/sized"));
  ASSERT_TRUE(sized) << sized.error().Text();
  EXPECT_EQ(*sized, 123456789u);
  auto moved = Probe(server.URL("/moved"));
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(*moved, 123456789u);
  for (auto p : {"/zero", "/unsized"}) {
    auto r = Probe(server.URL(p));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Text(), "Could not determine download size") << p;
  }
  auto missing = Probe(server.URL("/missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Status 404 Not Found");
  EXPECT_EQ(Probe(server.URL("/teapot")).error().Text(), "Status 418 I'm a teapot");
  // Only HTTP and HTTPS, also after a redirect.
  auto toFile = Probe(server.URL("/to-file"));
  ASSERT_FALSE(toFile);
  EXPECT_TRUE(toFile.error().Text().starts_with("Head \"")) << toFile.error().Text();
  EXPECT_FALSE(Probe("file:///etc/passwd"));
  std::lock_guard lock(m);
  for (const auto& method : methods) EXPECT_EQ(method, "HEAD");
}

TEST_F(DownloadSize, AnUpstreamThatNeverAnswersIsAFailedProbe) {
  // The stub keeps the connection open without a reply, so the 300 ms limit is what has to end
  // this probe.
  testsupport::StubHTTPServer silent([](const std::string&) { return std::nullopt; });
  auto r = Probe(silent.URL("/slow"), true, 300ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("Head \"" + silent.URL("/slow") + "\": "), std::string::npos) << r.error().Text();
}

TEST_F(DownloadSize, RefusedConnectionIsATransportError) {
  unsigned short port = 0;
  {
    // Borrows a port the system picked; the end of the block closes the listener, so the probe
    // connects where nothing listens any more.
    testsupport::StubHTTPServer gone([](const std::string&) { return std::nullopt; });
    port = gone.Port();
  }
  auto r = Probe("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("Head \"http://127.0.0.1:"), std::string::npos) << r.error().Text();
}

// The probe asks for the identity bytes' size, as a virtual host or CDN sees it: with its own
// Host and no content coding (a coded answer would report the coded length).
TEST_F(DownloadSize, ProbeCarriesTheUpstreamsHostAndNoContentCoding) {
  testsupport::UpstreamServer up;
  // 5000 equal bytes shrink to far fewer under gzip, so a coded length could not pass for this
  // one. A wrong Host would get a 421 instead of a size.
  const std::string body(5000, 'x');
  up.ServeStrict("/cdn.msi", body);
  auto r = Probe(up.URL("/cdn.msi"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, body.size());
}

// Unless local upstreams are allowed, the probe connects to no local address; the refusal names
// the address.
TEST_F(DownloadSize, LocalUpstreamsOnlyWhenAllowed) {
  testsupport::UpstreamServer up;
  up.Serve("/pkg.msi", {.body = "12345"});
  const std::string url = up.URL("/pkg.msi");
  auto denied = Probe(url, false);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(),
            "Head \"" + url + "\": upstream address 127.0.0.1 refused: loopback and link-local upstreams are not allowed");
  EXPECT_TRUE(up.Requests().empty()) << "no connection was made";
  // Counts accepted sockets, so even a connection that sent no request would fail this.
  EXPECT_EQ(up.Connections(), 0);

  auto allowed = Probe(url, true);
  ASSERT_TRUE(allowed) << allowed.error().Text();
  EXPECT_EQ(*allowed, 5u);
}

}  // namespace
