#include "utils/size_probe.h"

#include <gtest/gtest.h>

#include "support/upstream_server.h"

namespace {

using namespace std::chrono_literals;

// The probes here go to servers on this machine, so local upstreams are allowed unless a test
// says otherwise.
class DownloadSize : public ::testing::Test {
 protected:
  errors::Result<std::uint64_t> Probe(
      const std::string& url, bool allowLocal = true,
      std::chrono::milliseconds limit = utils::kDownloadSizeTimeout) {
    return utils::NewSizeProbe(utils::SizeProbeClientConfig(allowLocal, limit))->DownloadSize(url);
  }
};

// A size answered in the Content-Length of a reply without a body, as to a HEAD.
testsupport::Reply Sized(const std::string& length) {
  return {.headers = {{"Content-Length", length}}};
}

TEST_F(DownloadSize, HeadAnswers) {
  testsupport::UpstreamServer server;
  server.Serve("/sized", Sized("123456789"));
  server.Serve("/zero", Sized("0"));
  server.Serve("/unsized", {.noLength = true});
  server.Serve("/moved", {.status = 302, .headers = {{"Location", "/sized"}}});
  server.Serve("/to-file", {.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
  server.Serve("/teapot", {.status = 418, .reason = "I'm a teapot"});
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
  for (const auto& r : server.Requests()) EXPECT_EQ(r.method, "HEAD");
}

TEST_F(DownloadSize, AnUpstreamThatNeverAnswersIsAFailedProbe) {
  testsupport::UpstreamServer silent;
  silent.Serve("/slow", {.headerDelay = std::chrono::hours(1)});  // until the server stops
  auto r = Probe(silent.URL("/slow"), true, 300ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("Head \"" + silent.URL("/slow") + "\": "), std::string::npos)
      << r.error().Text();
}

TEST_F(DownloadSize, RefusedConnectionIsATransportError) {
  unsigned short port = 0;
  {
    testsupport::UpstreamServer gone;
    port = static_cast<unsigned short>(gone.Port());
  }
  auto r = Probe("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("Head \"http://127.0.0.1:"), std::string::npos)
      << r.error().Text();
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
  EXPECT_EQ(denied.error().Text(), "Head \"" + url +
                                       "\": upstream address 127.0.0.1 refused: loopback and "
                                       "link-local upstreams are not allowed");
  EXPECT_TRUE(up.Requests().empty()) << "no connection was made";
  EXPECT_EQ(up.Connections(), 0);

  auto allowed = Probe(url, true);
  ASSERT_TRUE(allowed) << allowed.error().Text();
  EXPECT_EQ(*allowed, 5u);
}

}  // namespace
