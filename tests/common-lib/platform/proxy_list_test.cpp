#include "platform/proxy_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  std::string url;
  std::string proxies;
  std::string bypass;
  std::string want;
};

TEST(ProxySettingsLists, ProxyIsPickedPerSchemeAndBypassed) {
  const std::vector<Case> cases = {
      // The proxy list.
      {"one server for every scheme", "http://example.test/x", "p.test:3128", "",
       "http://p.test:3128"},
      {"one server serves https too", "https://example.test/x", "p.test:3128", "",
       "http://p.test:3128"},
      {"http entry for http", "http://example.test/x", "http=a.test:1;https=b.test:2", "",
       "http://a.test:1"},
      {"https entry for https", "https://example.test/x", "http=a.test:1;https=b.test:2", "",
       "http://b.test:2"},
      {"keys in any case", "https://example.test/x", "HTTP=a.test:1;HTTPS=b.test:2", "",
       "http://b.test:2"},
      {"no entry for the scheme", "https://example.test/x", "http=a.test:1;ftp=f.test:3", "", ""},
      {"scheme entry before the common one", "https://example.test/x", "c.test:9;https=b.test:2",
       "", "http://b.test:2"},
      {"common entry when the scheme has none", "https://example.test/x", "http=a.test:1;c.test:9",
       "", "http://c.test:9"},
      {"socks as the last resort", "https://example.test/x", "http=a.test:1;socks=s.test:1080", "",
       "socks4://s.test:1080"},
      {"first of several servers", "http://example.test/x", "a.test:1;b.test:2", "",
       "http://a.test:1"},
      {"blanks separate too", "http://example.test/x", "  a.test:1   b.test:2 ", "",
       "http://a.test:1"},
      {"no port means 80", "http://example.test/x", "p.test", "", "http://p.test:80"},
      {"scheme kept when given", "https://example.test/x", "https=https://b.test:8443", "",
       "https://b.test:8443"},
      {"scheme without port", "http://example.test/x", "http://p.test", "", "http://p.test:80"},
      {"https scheme without port", "http://example.test/x", "HTTPS://p.test/", "",
       "https://p.test:443"},
      {"IPv6 server", "http://example.test/x", "[fd00::1]:3128", "", "http://[fd00::1]:3128"},
      {"empty list", "http://example.test/x", "", "", ""},
      // The bypass list.
      {"exact host", "http://intranet.test/x", "p.test:1", "intranet.test", ""},
      {"exact host does not cover sub-domains", "http://a.intranet.test/x", "p.test:1",
       "intranet.test", "http://p.test:1"},
      {"wildcard sub-domains", "http://a.intranet.test/x", "p.test:1", "*.intranet.test", ""},
      {"wildcard needs the dot", "http://badintranet.test/x", "p.test:1", "*.intranet.test",
       "http://p.test:1"},
      {"address prefix", "http://10.1.2.3/x", "p.test:1", "192.168.*;10.*", ""},
      {"address prefix other network", "http://11.1.2.3/x", "p.test:1", "10.*", "http://p.test:1"},
      {"host case ignored", "http://Intranet.Test/x", "p.test:1", "INTRANET.test", ""},
      {"local covers dotless names", "http://fileserver/x", "p.test:1", "<local>", ""},
      {"local leaves dotted names", "http://example.test/x", "p.test:1", "<local>",
       "http://p.test:1"},
      {"local leaves IPv6 literals", "http://[fd00::2]/x", "p.test:1", "<local>",
       "http://p.test:1"},
      {"matching port", "http://example.test:8080/x", "p.test:1", "example.test:8080", ""},
      {"other port", "http://example.test/x", "p.test:1", "example.test:8080", "http://p.test:1"},
      {"matching scheme", "https://example.test/x", "p.test:1", "https://example.test", ""},
      {"other scheme", "http://example.test/x", "p.test:1", "https://example.test",
       "http://p.test:1"},
      {"star bypasses everything", "http://example.test/x", "p.test:1", "*", ""},
      {"commas and blanks separate", "http://b.test/x", "p.test:1", "a.test, b.test", ""},
      {"IPv6 host in brackets", "http://[fd00::2]:81/x", "p.test:1", "[fd00::2]:81", ""},
      // Always direct.
      {"loopback address", "http://127.0.0.1:8080/x", "p.test:1", "", ""},
      {"loopback name", "http://localhost/x", "p.test:1", "", ""},
      {"IPv6 loopback", "http://[::1]/x", "p.test:1", "", ""},
      {"not a URL", "no url", "p.test:1", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ProxyFromSettingsLists(c.url, c.proxies, c.bypass), c.want) << c.name;
  }
}

}  // namespace
