#include "webClient/address_policy.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated initializers leave the rest default

#include <cstdlib>

#include "platform/net.h"
#include "support/upstream_server.h"
#include "webClient/webclient.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace {

using testsupport::Reply;
using testsupport::UpstreamServer;

// The whole message of RefuseLocalUpstreams, so the tests compare complete texts; the client puts
// Get and the quoted URL in front of it.
std::string Refusal(const std::string& address) {
  return "upstream address " + address + " refused: loopback and link-local upstreams are not allowed";
}

TEST(LocalAddresses, LoopbackUnspecifiedAndLinkLocalInEveryForm) {
  struct Case {
    std::string address;
    bool local;
  };
  // The range fe80::/10 fixes only the first ten bits, so febf still lies inside it, while fe7f
  // and fec0 are its neighbours on either side. The IPv4 rows likewise take the last address
  // inside a range and the first one outside.
  const std::vector<Case> cases = {
      // IPv4: 127.0.0.0/8, 0.0.0.0/8, 169.254.0.0/16 and their edges.
      {"127.0.0.1", true}, {"127.255.255.254", true}, {"127.0.0.0", true},
      {"0.0.0.0", true}, {"0.255.1.2", true},
      {"169.254.169.254", true}, {"169.254.0.0", true}, {"169.254.255.255", true},
      {"126.255.255.255", false}, {"128.0.0.1", false}, {"1.0.0.0", false},
      {"169.253.255.255", false}, {"169.255.0.0", false}, {"168.254.1.1", false},
      {"10.0.0.1", false}, {"192.168.1.1", false}, {"8.8.8.8", false}, {"255.255.255.255", false},
      // IPv6: ::1, ::, fe80::/10.
      {"::1", true}, {"::", true}, {"fe80::1", true}, {"febf:ffff::1", true}, {"fe80::", true},
      {"::2", false}, {"fec0::1", false}, {"fe7f::1", false}, {"fc00::1", false}, {"2001:db8::1", false},
      {"ff02::1", false}, {"1::", false},
      // IPv4-mapped IPv6 forms follow the IPv4 address.
      {"::ffff:127.0.0.1", true}, {"::ffff:169.254.169.254", true}, {"::ffff:0.0.0.0", true},
      {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", false}, {"::fffe:127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto ip = platform::ParseIPAddress(c.address);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(webClient::IsLocalAddress(*ip), c.local);
    const auto err = webClient::RefuseLocalUpstreams(*ip);
    if (c.local) {
      EXPECT_EQ(err.Text(), Refusal(c.address));
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
  EXPECT_FALSE(platform::ParseIPAddress("localhost").has_value());
  EXPECT_FALSE(platform::ParseIPAddress("127.1").has_value());
}

class LocalUpstreamClient : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      const char* old = std::getenv(v);
      // The value is copied before the variable is removed, since the pointer from getenv may not
      // outlive the change. An empty optional records that the variable was not set at all, which
      // differs from set but empty.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      (void)platform::UnsetEnv(v);
    }
    up_.Serve("/pkg.msi", Reply{.body = "payload"});
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      // Variables that were not set before need no step here: SetUp left them removed.
      if (v) (void)platform::SetEnv(k, *v);
    }
  }

  static webClient::ClientConfig Config(bool allowLocal) {
    webClient::ClientConfig c;
    c.TimeoutMinute = 1;
    c.DialTimeoutSecond = 30;
    c.AllowLocalUpstreams = allowLocal;
    return c;
  }

  // Sets no response handler, so the body is dropped; these tests need only the status or the
  // error.
  static errors::Result<webClient::Response> Get(webClient::HTTPClientService& svc, const std::string& url) {
    webClient::Request req;
    req.URL = url;
    return svc.Do(req);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  UpstreamServer up_;
};

// The address judged is the one resolved and about to be connected to, whatever the URL names.
TEST_F(LocalUpstreamClient, RefusedBeforeAnyConnectionUnlessAllowed) {
  // Both kinds of client have to apply the check, the plain one (0) and the TLS one.
  for (const auto kind : {std::int64_t{0}, webClient::kTLSClientType}) {
    SCOPED_TRACE(kind);
    // Read anew in each round, because the allowing client at the end of the previous round did
    // connect to this server.
    const int connections = up_.Connections();
    auto refusing = webClient::NewClientService(Config(false), kind);
    const std::string url = up_.URL("/pkg.msi");
    auto r = Get(*refusing, url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "Get \"" + url + "\": " + Refusal("127.0.0.1"));

    // A name is resolved first; every address it resolves to is local here.
    const std::string byName = "http://localhost:" + std::to_string(up_.Port()) + "/pkg.msi";
    auto named = Get(*refusing, byName);
    ASSERT_FALSE(named.has_value());
    const std::string text = named.error().Text();
    // The resolver may put the IPv4 or the IPv6 loopback address first, so either refusal is
    // right.
    EXPECT_TRUE(text == "Get \"" + byName + "\": " + Refusal("127.0.0.1") ||
                text == "Get \"" + byName + "\": " + Refusal("::1"))
        << text;
    EXPECT_EQ(up_.Connections(), connections) << "no connection was opened";

    auto allowing = webClient::NewClientService(Config(true), kind);
    auto ok = Get(*allowing, url);
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    EXPECT_EQ(ok->StatusCode, 200);
  }
  // A client built without saying anything allows them (library users keep their behaviour).
  EXPECT_TRUE(webClient::ClientConfig{}.AllowLocalUpstreams);
}

// Redirects are followed one hop at a time; each hop's connection is judged on its own. The check
// here treats 127.0.0.1 as a remote host and refuses the other local addresses as usual.
TEST_F(LocalUpstreamClient, EveryHopOfARedirectIsJudged) {
  UpstreamServer inner({.host = "127.0.0.2"});
  inner.Serve("/latest/meta-data", Reply{.body = "secret"});
  up_.Serve("/moved.msi", Reply{.status = 302, .headers = {{"Location", inner.URL("/latest/meta-data")}}});
  auto cfg = Config(false);
  cfg.LocalUpstreamCheck = [](const platform::IPAddress& ip) -> errors::Error {
    if (platform::IPAddressText(ip) == "127.0.0.1") return {};
    return webClient::RefuseLocalUpstreams(ip);
  };
  auto svc = webClient::NewClientService(cfg, webClient::kTLSClientType);
  auto direct = Get(*svc, up_.URL("/pkg.msi"));
  ASSERT_TRUE(direct.has_value()) << direct.error().Text();

  auto r = Get(*svc, up_.URL("/moved.msi"));
  ASSERT_FALSE(r.has_value());
  // The error names the hop that was refused, not the URL first asked for. The first server saw
  // its request, the second not even a connection.
  EXPECT_EQ(r.error().Text(), "Get \"" + inner.URL("/latest/meta-data") + "\": " + Refusal("127.0.0.2"));
  EXPECT_EQ(up_.RequestsFor("/moved.msi").size(), 1u);
  EXPECT_EQ(inner.Connections(), 0);
}

}  // namespace
