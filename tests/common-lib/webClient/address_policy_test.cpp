/*
 * Checks which upstream addresses and hosts the web client refuses to contact. The first tests
 * call the address and host judgements directly with tables of literals. The LocalUpstreamClient
 * tests then send real requests to servers on loopback and compare error texts with connection and
 * request counts, to show that a refusal came before any traffic. They cover direct requests, host
 * names, redirects and proxies. The fixture removes the proxy variables before each test, since an
 * inherited proxy could change the path a request takes.
 */
#include "webClient/address_policy.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored \
    "-Wmissing-field-initializers"  // designated initializers leave the rest default

#include <cstdlib>

#include "platform/net.h"
#include "support/upstream_server.h"
#include "webClient/webclient.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace {

using testsupport::Reply;
using testsupport::UpstreamServer;

// Builds the whole text of a refusal, so the tests fix its wording too. The address must be
// spelled as the client prints it.
std::string Refusal(const std::string& address) {
  return "upstream address " + address +
         " refused: loopback and link-local upstreams are not allowed";
}

TEST(LocalAddresses, LoopbackUnspecifiedAndLinkLocalInEveryForm) {
  struct Case {
    std::string address;
    bool local;
  };
  const std::vector<Case> cases = {
      // IPv4: 127.0.0.0/8, 0.0.0.0/8, 169.254.0.0/16 and their edges.
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.0.0.0", true},
      {"0.0.0.0", true},
      {"0.255.1.2", true},
      {"169.254.169.254", true},
      {"169.254.0.0", true},
      {"169.254.255.255", true},
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"1.0.0.0", false},
      {"169.253.255.255", false},
      {"169.255.0.0", false},
      {"168.254.1.1", false},
      {"10.0.0.1", false},
      {"192.168.1.1", false},
      {"8.8.8.8", false},
      {"255.255.255.255", false},
      // IPv6: ::1, ::, fe80::/10.
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"fe80::", true},
      {"::2", false},
      {"fec0::1", false},
      {"fe7f::1", false},
      {"fc00::1", false},
      {"2001:db8::1", false},
      {"ff02::1", false},
      {"1::", false},
      // IPv4-mapped IPv6 forms follow the IPv4 address.
      {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.169.254", true},
      {"::ffff:0.0.0.0", true},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", false},
      {"::fffe:127.0.0.1", false},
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
  // Only full numeric addresses parse: a name gives no value, and neither does 127.1, a short form
  // that some system parsers read as 127.0.0.1.
  EXPECT_FALSE(platform::ParseIPAddress("localhost").has_value());
  EXPECT_FALSE(platform::ParseIPAddress("127.1").has_value());
}

// Metadata service addresses in every form, the machine's own addresses, and their neighbours,
// which pass.
TEST(UpstreamAddresses, MetadataAndOwnAddressesAreRefused) {
  // The own addresses are passed in, so the expectations do not depend on the interfaces of the
  // machine that runs the test. They are dereferenced unchecked, which needs literals that parse.
  const std::vector<platform::IPAddress> own = {*platform::ParseIPAddress("192.0.2.7"),
                                                *platform::ParseIPAddress("2001:db8::7")};
  const std::string metadata = "metadata service addresses are not allowed";
  const std::string mine = "the gateway's own addresses are not allowed";
  const std::string local = "loopback and link-local upstreams are not allowed";
  struct Case {
    std::string address;
    std::string why;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"169.254.169.254", local},
      {"169.254.170.2", local},
      {"::ffff:169.254.169.254", local},
      {"100.100.100.200", metadata},
      {"168.63.129.16", metadata},
      {"192.0.0.192", metadata},
      {"fd00:ec2::254", metadata},
      {"fd20:ce::254", metadata},
      {"::ffff:100.100.100.200", metadata},
      {"64:ff9b::6464:64c8", metadata},
      {"64:ff9b::a9fe:a9fe", metadata},
      {"::ffff:168.63.129.16", metadata},
      {"192.0.2.7", mine},
      {"::ffff:192.0.2.7", mine},
      {"2001:db8::7", mine},
      {"100.100.100.201", ""},
      {"100.100.100.199", ""},
      {"168.63.129.17", ""},
      {"192.0.0.193", ""},
      {"fd00:ec2::255", ""},
      {"fd00:ec2::", ""},
      {"fd20:ce::253", ""},
      {"64:ff9b::808:808", ""},
      {"64:ff9b:1::6464:64c8", ""},
      {"192.0.2.8", ""},
      {"2001:db8::8", ""},
      {"::ffff:192.0.2.8", ""},
      {"8.8.8.8", ""},
      {"10.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto ip = platform::ParseIPAddress(c.address);
    ASSERT_TRUE(ip.has_value());
    const auto err = webClient::JudgeUpstreamAddress(*ip, own);
    if (c.why.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), "upstream address " + c.address + " refused: " + c.why);
    }
    // The link-local metadata addresses are refused as link-local first.
    const bool linkLocalMetadata = c.address.find("169.254.1") != std::string::npos;
    EXPECT_EQ(webClient::IsMetadataAddress(*ip), c.why == metadata || linkLocalMetadata);
  }
}

// The refusing client's policy knows the machine's interfaces: each of them is refused, without a
// connection being opened.
TEST(UpstreamAddresses, TheMachinesInterfaceAddressesAreRefused) {
  auto listed = platform::InterfaceAddresses();
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  ASSERT_FALSE(listed->empty()) << "a loopback interface at least";
  for (const auto& ip : *listed) {
    SCOPED_TRACE(platform::IPAddressText(ip));
    // RefuseLocalUpstreams is given no list of own addresses, so it has to know them itself: an
    // ordinary network address of this machine must be refused just like loopback.
    EXPECT_TRUE(webClient::RefuseLocalUpstreams(ip));
    EXPECT_TRUE(webClient::IsOwnAddress(ip, webClient::OwnAddresses()));
  }
}

TEST(UpstreamHosts, AllowListNamesHostsAndDomains) {
  // A plain entry matches that one host, and a leading dot matches the domain and its sub-domains.
  // Letter case and a final dot are ignored in entries and hosts alike, and an IPv6 entry in
  // brackets matches the bare address.
  const std::vector<std::string> allowed = {"downloads.example.com", ".cdn.example.net",
                                            "Mirror.Example.ORG.", "192.0.2.10", "[2001:db8::10]"};
  struct Case {
    std::string host;
    bool allowed;
  };
  // Matching must stop at a label border: a.cdn.example.net ends in .cdn.example.net and passes,
  // while xcdn.example.net merely ends in the same letters. The domain must also come last, so
  // cdn.example.net.evil.test fails.
  const std::vector<Case> cases = {
      {"downloads.example.com", true},
      {"DOWNLOADS.example.com", true},
      {"downloads.example.com.", true},
      {"cdn.example.net", true},
      {"a.cdn.example.net", true},
      {"a.b.cdn.example.net", true},
      {"mirror.example.org", true},
      {"192.0.2.10", true},
      {"2001:db8::10", true},
      {"example.com", false},
      {"x.downloads.example.com", false},
      {"evil-downloads.example.com", false},
      {"xcdn.example.net", false},
      {"cdn.example.net.evil.test", false},
      {"example.net", false},
      {"192.0.2.11", false},
      {"", false},
      {"mirror.example.org.evil", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(webClient::IsAllowedUpstreamHost(c.host, allowed), c.allowed);
    const auto err = webClient::RefuseUnlistedHost(c.host, allowed);
    if (c.allowed) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(),
                "upstream host " + c.host + " refused: it is not among the allowed upstream hosts");
    }
  }
  // An empty list means no restriction, not that nothing is allowed.
  EXPECT_TRUE(webClient::IsAllowedUpstreamHost("anything.test", {}));
}

// googletest builds a new fixture object for each test, so up_ starts with no connections or
// requests and the exact counts below hold whatever ran before.
class LocalUpstreamClient : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      const char* old = std::getenv(v);
      // getenv returns null for an unset variable; nullopt keeps that apart from a variable set to
      // an empty string.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      (void)platform::UnsetEnv(v);
    }
    up_.Serve("/pkg.msi", Reply{.body = "payload"});
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      (void)(v ? platform::SetEnv(k, *v) : platform::UnsetEnv(k));  // a test may have set it
    }
  }

  static webClient::ClientConfig Config(bool allowLocal) {
    webClient::ClientConfig c;
    c.TimeoutMinute = 1;
    c.DialTimeoutSecond = 30;
    c.AllowLocalUpstreams = allowLocal;
    return c;
  }

  // No OnResponse is set, so the body is dropped and the tests go by status, error text and
  // counts.
  static errors::Result<webClient::Response> Get(webClient::HTTPClientService& svc,
                                                 const std::string& url) {
    webClient::Request req;
    req.URL = url;
    return svc.Do(req);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  UpstreamServer up_;
};

// The address judged is the one resolved and about to be connected to, whatever the URL names.
TEST_F(LocalUpstreamClient, RefusedBeforeAnyConnectionUnlessAllowed) {
  for (const auto kind : {std::int64_t{0}, webClient::kTLSClientType}) {
    SCOPED_TRACE(kind);
    // The count is taken anew for each kind, because the allowing client at the end of the
    // previous round has already connected.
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
    // The resolver may offer the IPv4 or the IPv6 loopback address first, so either refusal is
    // right.
    EXPECT_TRUE(text == "Get \"" + byName + "\": " + Refusal("127.0.0.1") ||
                text == "Get \"" + byName + "\": " + Refusal("::1"))
        << text;
    EXPECT_EQ(up_.Connections(), connections) << "no connection was opened";

    auto allowing = webClient::NewClientService(Config(true), kind);
    // The same URL succeeds once local upstreams are allowed, so the refusal above was due to the
    // setting and not to a server that could not be reached.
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
  up_.Serve("/moved.msi",
            Reply{.status = 302, .headers = {{"Location", inner.URL("/latest/meta-data")}}});
  auto cfg = Config(false);
  cfg.LocalUpstreamCheck = [](const platform::IPAddress& ip) -> errors::Error {
    if (platform::IPAddressText(ip) == "127.0.0.1") return {};
    return webClient::RefuseLocalUpstreams(ip);
  };
  auto svc = webClient::NewClientService(cfg, webClient::kTLSClientType);
  // This request proves that the first host passes the check, so the later failure must come from
  // the redirect hop.
  auto direct = Get(*svc, up_.URL("/pkg.msi"));
  ASSERT_TRUE(direct.has_value()) << direct.error().Text();

  auto r = Get(*svc, up_.URL("/moved.msi"));
  ASSERT_FALSE(r.has_value());
  // The error names the URL of the refused hop, not the one the caller asked for.
  EXPECT_EQ(r.error().Text(),
            "Get \"" + inner.URL("/latest/meta-data") + "\": " + Refusal("127.0.0.2"));
  EXPECT_EQ(up_.RequestsFor("/moved.msi").size(), 1u);
  EXPECT_EQ(inner.Connections(), 0);
}

// Only the hosts of the allow-list are asked, on every hop of a redirect chain.
TEST_F(LocalUpstreamClient, OnlyAllowedHostsAreAsked) {
  const std::string named = "http://localhost:" + std::to_string(up_.Port());
  up_.Serve("/away.msi", Reply{.status = 302, .headers = {{"Location", up_.URL("/pkg.msi")}}});
  // Local addresses are allowed here so that only the host list can refuse.
  auto cfg = Config(true);
  cfg.AllowedUpstreamHosts = {"localhost"};
  auto svc = webClient::NewClientService(cfg, webClient::kTLSClientType);
  auto ok = Get(*svc, named + "/pkg.msi");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->StatusCode, 200);
  auto byAddress = Get(*svc, up_.URL("/pkg.msi"));
  ASSERT_FALSE(byAddress.has_value());
  EXPECT_NE(byAddress.error().Text().find(
                "upstream host 127.0.0.1 refused: it is not among the allowed upstream hosts"),
            std::string::npos)
      << byAddress.error().Text();
  auto hop = Get(*svc, named + "/away.msi");
  ASSERT_FALSE(hop.has_value());
  EXPECT_NE(hop.error().Text().find("upstream host 127.0.0.1 refused"), std::string::npos)
      << hop.error().Text();
  EXPECT_EQ(up_.RequestsFor("/away.msi").size(), 1u);
  // The one request is the successful one made by name.
  EXPECT_EQ(up_.RequestsFor("/pkg.msi").size(), 1u) << "the refused host was never asked";
}

// An environment proxy asked to carry a request to a refused address never sees it: the target is
// judged before the proxy is asked. A target the check lets through reaches the proxy, so the
// proxy is in use (it forwards to loopback only, so that request goes no further).
TEST_F(LocalUpstreamClient, AProxyNeverCarriesARequestToARefusedAddress) {
  testsupport::ForwardProxy proxy;
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.Port());
  // Both variables are needed, since the targets below use http and https. They are set before the
  // client is built, and SetEnv returns an error that tests false on success.
  ASSERT_FALSE(platform::SetEnv("HTTP_PROXY", proxyURL));
  ASSERT_FALSE(platform::SetEnv("HTTPS_PROXY", proxyURL));
  auto cfg = Config(false);
  cfg.LocalUpstreamCheck = [](const platform::IPAddress& ip) -> errors::Error {
    if (platform::IPAddressText(ip) == "192.0.2.1") return {};  // stands for an internet host
    return webClient::RefuseLocalUpstreams(ip);
  };
  for (const auto kind : {std::int64_t{0}, webClient::kTLSClientType}) {
    SCOPED_TRACE(kind);
    auto svc = webClient::NewClientService(cfg, kind);
    for (const std::string url :
         {"http://169.254.169.254/latest/meta-data/", "http://100.100.100.200/latest/meta-data/",
          "http://[fd00:ec2::254]/latest/meta-data/", "https://[::ffff:a9fe:a9fe]/",
          "http://168.63.129.16/machine?comp=goalstate"}) {
      SCOPED_TRACE(url);
      auto r = Get(*svc, url);
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Text().find(" refused: "), std::string::npos) << r.error().Text();
    }
    EXPECT_TRUE(proxy.Requests().empty());
  }
  auto svc = webClient::NewClientService(cfg, 0);
  (void)Get(*svc, "http://192.0.2.1/pkg.msi");
  // Only arrival at the proxy counts, so the outcome of the request itself was dropped.
  const auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].target.find("192.0.2.1"), std::string::npos) << seen[0].target;
}

// Through a proxy a name is resolved here and every address it resolves to is judged; the
// proxy's own address (the site's choice) is not.
TEST_F(LocalUpstreamClient, AProxiedNameIsJudgedByWhatItResolvesTo) {
  testsupport::ForwardProxy proxy;
  const std::string url = "http://localhost:" + std::to_string(up_.Port()) + "/pkg.msi";
  auto cfg = Config(false);
  cfg.ProxySetting = {.IP = "127.0.0.1", .Port = proxy.Port(), .Protocol = "http"};
  auto refusing = webClient::NewClientService(cfg, webClient::kTLSClientType);
  auto r = Get(*refusing, url);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("refused: loopback and link-local upstreams are not allowed"),
            std::string::npos)
      << r.error().Text();
  EXPECT_TRUE(proxy.Requests().empty());
  EXPECT_TRUE(up_.RequestsFor("/pkg.msi").empty());

  // A check that lets loopback through: the name passes and the proxy carries the request.
  cfg.LocalUpstreamCheck = [](const platform::IPAddress&) -> errors::Error { return {}; };
  auto allowing = webClient::NewClientService(cfg, webClient::kTLSClientType);
  auto ok = Get(*allowing, url);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->StatusCode, 200);
  // Both counts are exactly one, so the refused request before this one reached neither server.
  EXPECT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(up_.RequestsFor("/pkg.msi").size(), 1u);
}

}  // namespace
