/*
 * Exercises the HTTP client against real servers and proxies on loopback. Most tests follow one
 * path: ScopedEnv clears the proxy variables, an UpstreamServer is given its replies, TestConfig
 * is adjusted and handed to NewClientService, and Get fetches a URL into memory. The result is
 * then compared with what the server recorded. Covered are statuses, time limits, cancelling,
 * bandwidth, redirects, credentials, schemes, proxies, certificates and connection reuse. A few
 * tests call helpers for redaction, origins and header names without any server.
 */
#include "webClient/webclient.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored \
    "-Wmissing-field-initializers"  // designated initializers leave the rest default

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <ranges>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/util/redact.h"
#include "webClient/url.h"
#include "platform/platform.h"
#include "support/upstream_server.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace {

using testsupport::Reply;
using testsupport::UpstreamServer;

// Collects a response body in memory. Write reports the full size as taken, so the client never
// sees a short write here.
class StringWriter final : public io::Writer {
 public:
  errors::Result<std::size_t> Write(std::span<const char> d) override {
    text.append(d.data(), d.size());
    return d.size();
  }
  std::string text;
};

// Settings like the package downloads use, with a shorter overall limit for tests.
webClient::ClientConfig TestConfig() {
  // StallTimeoutSecond, TimeoutMillisecond and ReceiveCap keep their defaults; a test that needs
  // one sets it on the copy returned here.
  webClient::ClientConfig c;
  c.MaxIdleConns = 100;
  c.MaxIdleConnsPerHost = 10;
  c.IdleConnTimeoutMinute = 1;
  c.TimeoutMinute = 1;
  c.DialTimeoutSecond = 30;
  c.DialKeepAliveSecond = 100;
  c.TLSHandshakeTimeoutSecond = 30;
  c.ExpectContinueTimeoutSecond = 1;
  c.ValidateSSLCertificate = true;
  return c;
}

// The body is held apart from the response because it is filled in on failure too, with whatever
// arrived before the error.
struct Fetched {
  errors::Result<webClient::Response> resp;
  std::string body;
};

// Runs one request and gathers its body. The handler hands the client a raw pointer to the sink,
// so the sink must live as long as the client may write to it; the shared pointer captured in the
// handler sees to that. The "not run" error only lets the result be built before Do replaces it.
// With no redirect policy set on the request, the client's own policy applies.
Fetched Get(webClient::HTTPClientService& svc, const std::string& url, webClient::Header h = {}) {
  Fetched f{errors::Fail("not run"), {}};
  auto sink = std::make_shared<StringWriter>();
  webClient::Request req;
  req.URL = url;
  req.Header = std::move(h);
  req.OnResponse = [sink](const webClient::Response&) -> errors::Result<io::Writer*> {
    return sink.get();
  };
  f.resp = svc.Do(req);
  f.body = sink->text;
  return f;
}

// Keeps the environment's proxy variables out of the way and puts them back afterwards.
class ScopedEnv {
 public:
  // Removals first: on Windows "http_proxy" and "HTTP_PROXY" are one variable, and removing one
  // spelling must not undo the value set under the other.
  ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    std::stable_partition(vars.begin(), vars.end(),
                          [](const auto& kv) { return kv.second.empty(); });
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      // The old value is read just before the variable is changed, and nullopt records that it was
      // not set at all.
      saved_.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
      if (v.empty()) {
        (void)platform::UnsetEnv(k);
      } else {
        (void)platform::SetEnv(k, v);
      }
    }
  }
  ~ScopedEnv() {
    // Undone newest first, because where two spellings are one variable the second save sees the
    // effect of the first. Suppose the value was a: http_proxy saves a and is removed, then
    // HTTP_PROXY saves nothing. In reverse, HTTP_PROXY is unset first and a is put back last; in
    // forward order the value would be lost.
    for (auto& [k, v] : std::ranges::reverse_view(saved_)) {
      if (v) {
        (void)platform::SetEnv(k, *v);
      } else {
        (void)platform::UnsetEnv(k);
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An empty value makes ScopedEnv remove the variable, so this list clears both spellings of the
// three proxy variables, whatever the machine has set.
const std::vector<std::pair<std::string, std::string>> kNoProxyEnv = {
    {"HTTP_PROXY", ""},  {"http_proxy", ""}, {"HTTPS_PROXY", ""},
    {"https_proxy", ""}, {"NO_PROXY", ""},   {"no_proxy", ""}};

TEST(WebClient, EveryStatusIsAResponseWithoutError) {
  ScopedEnv env(kNoProxyEnv);
  UpstreamServer up;
  struct Case {
    int status;
    std::string body;
  };
  // A 4xx or 5xx answer is still a completed exchange, so callers must look at StatusCode; an
  // error means that no complete response was obtained. 204 is the case with no body at all.
  const std::vector<Case> cases = {{200, "two hundred"}, {201, "created"}, {204, ""},
                                   {403, "no"},          {404, "missing"}, {429, "slow down"},
                                   {503, "busy"}};
  auto svc = webClient::NewClientService(TestConfig(), webClient::kTLSClientType);
  for (const auto& c : cases) {
    const std::string path = "/s" + std::to_string(c.status);
    up.Serve(path, Reply{.status = c.status, .headers = {{"X-Kind", "test"}}, .body = c.body});
    auto f = Get(*svc, up.URL(path));
    ASSERT_TRUE(f.resp) << c.status << ": " << f.resp.error().Text();
    EXPECT_EQ(f.resp->StatusCode, c.status);
    // Only the code at the start of Status is fixed; the reason phrase after it is left open.
    EXPECT_EQ(f.resp->Status.substr(0, 3), std::to_string(c.status));
    // The server sent X-Kind, so this also shows that header lookup ignores case.
    EXPECT_EQ(f.resp->Header.Get("x-kind"), "test");
    EXPECT_EQ(f.body, c.body);
    // Without a redirect the response carries the requested URL; after redirects it carries the
    // last one, as the redirect test checks.
    EXPECT_EQ(f.resp->URL, up.URL(path));
  }
  EXPECT_EQ(up.RequestsFor("/s200").at(0).Header("user-agent"), "") << "no user agent of our own";
}

TEST(WebClient, OfflineFailuresAreClassified) {
  ScopedEnv env(kNoProxyEnv);
  UpstreamServer up;
  // Five seconds outlast both the 500 ms limit of quick and the 1 s stall limit, so one path
  // serves both cases.
  up.Serve("/slow-head", Reply{.body = "late", .headerDelay = std::chrono::milliseconds(5000)});
  // 64 bytes in chunks of 4 are 16 chunks; at 300 ms apart they need more than 4 s, so the 500 ms
  // limit strikes in the middle of the body.
  up.Serve("/slow-body", Reply{.body = std::string(64, 'x'),
                               .chunkSize = 4,
                               .chunkDelay = std::chrono::milliseconds(300)});
  // The first 32 bytes come and then nothing for 20 s, so the 1 s stall limit strikes after the
  // body has begun.
  up.Serve("/stalled-body", Reply{.body = std::string(64, 'x'),
                                  .chunkSize = 32,
                                  .chunkDelay = std::chrono::milliseconds(20000)});
  // A server that hangs up without answering gives EOF. That case expects no ErrClientOffline
  // prefix, since the upstream was reached.
  up.Handle("/reset", [](const testsupport::RecordedRequest&) { return Reply{.hangUp = true}; });
  const int closed = testsupport::ClosedPort();
  auto quick = TestConfig();
  quick.TimeoutMillisecond = 500;  // wins over TimeoutMinute
  quick.TimeoutMinute = 5;
  // No limit on the whole request, only on a wait without any byte.
  auto stall = TestConfig();
  stall.TimeoutMinute = 0;
  stall.StallTimeoutSecond = 1;
  struct Case {
    std::string name;
    std::string url;
    webClient::ClientConfig cfg;
    std::string wantPrefix;
    std::string wantPart;
  };
  // %zz is not a valid percent escape. The URL must come back in the error as given, neither
  // decoded nor rewritten.
  const std::string refusedURL = "http://127.0.0.1:" + std::to_string(closed) + "/a%20b%zz";
  const std::vector<Case> cases = {
      // The percent signs of the URL stay as they are behind the prefix.
      {"refused", refusedURL, TestConfig(),
       "ErrClientOffline : Get \"" + refusedURL + "\": ", "connection refused"},
      // A name with an empty label fails in the local resolver without any query leaving the
      // machine.
      {"no such host", "http://a..b/x", TestConfig(), "ErrClientOffline : Get \"http://a..b/x\"",
       "no such host"},
      {"time limit before the head", up.URL("/slow-head"), quick, "ErrClientOffline : ", "timeout"},
      {"time limit in the body", up.URL("/slow-body"), quick, "ErrClientOffline : ", "timeout"},
      {"stall before the head", up.URL("/slow-head"), stall,
       "ErrClientOffline : ", "stalled: nothing received for 1 s"},
      {"stall in the body", up.URL("/stalled-body"), stall,
       "ErrClientOffline : ", "stalled: nothing received for 1 s"},
      {"empty reply", up.URL("/reset"), TestConfig(), "Get \"" + up.URL("/reset") + "\": EOF",
       "EOF"},
  };
  for (const auto& c : cases) {
    auto svc = webClient::NewClientService(c.cfg, 0);
    auto f = Get(*svc, c.url);
    ASSERT_FALSE(f.resp) << c.name;
    const std::string text = f.resp.error().Text();
    // The prefix must stand at the very start of the text, where it marks the failure as an
    // offline one, while the cause may stand anywhere in it.
    EXPECT_EQ(text.rfind(c.wantPrefix, 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find(c.wantPart), std::string::npos) << c.name << ": " << text;
  }
}

// A body that keeps moving is never cut: not by a whole-request limit it fits in, and never by a
// stall limit however long it takes in all.
TEST(WebClient, ASlowButSteadyBodyIsNeverCut) {
  ScopedEnv env(kNoProxyEnv);
  UpstreamServer up;
  // 40 bytes in chunks of 10 are 4 chunks, a little over a second in all, far below the one minute
  // limit.
  up.Serve("/steady", Reply{.body = std::string(40, 'y'),
                            .chunkSize = 10,
                            .chunkDelay = std::chrono::milliseconds(300)});
  // 24 bytes in chunks of 2 are 12 chunks at 250 ms, close to 3 s in all. That is well over the 1
  // s stall limit, but no single gap comes near it.
  up.Serve("/moving", Reply{.body = std::string(24, 'y'),
                            .chunkSize = 2,
                            .chunkDelay = std::chrono::milliseconds(250)});
  auto minute = TestConfig();
  // A zero here leaves TimeoutMinute in force; a positive value would take its place.
  minute.TimeoutMillisecond = 0;
  minute.TimeoutMinute = 1;
  auto stall = TestConfig();  // longer than the stall limit in all, never that long without a byte
  stall.TimeoutMinute = 0;
  stall.StallTimeoutSecond = 1;
  for (const auto& [path, cfg, size] :
       {std::tuple{"/steady", minute, 40}, std::tuple{"/moving", stall, 24}}) {
    auto svc = webClient::NewClientService(cfg, webClient::kTLSClientType);
    auto f = Get(*svc, up.URL(path));
    ASSERT_TRUE(f.resp) << path << ": " << f.resp.error().Text();
    EXPECT_EQ(f.body, std::string(size, 'y')) << path;
  }
}

// The caller's cancel check ends an exchange with a silent peer, or one whose body trickles, with
// the caller's own error, as soon as it says so: no stall limit is waited for.
TEST(WebClient, ACancelCheckEndsTheExchangeWithItsError) {
  ScopedEnv env(kNoProxyEnv);
  // The error is kept in a variable so that it can be recognised by identity after it has been
  // wrapped and has passed through the client.
  const errors::Error given = errors::Error::New("given up by the caller");
  std::promise<void> open;  // the silent upstream answers only when the test ends
  std::shared_future<void> opened = open.get_future().share();
  UpstreamServer up;
  up.Handle("/silent", [opened](const testsupport::RecordedRequest&) {
    // The wait has a bound, so the handler ends even if the promise is not fulfilled.
    opened.wait_for(std::chrono::seconds(120));
    return Reply{.body = "late"};
  });
  // 4000 bytes in chunks of 2 are 2000 chunks at 500 ms, over a quarter of an hour, so the body
  // cannot finish before the cancel check is heard.
  up.Serve("/trickle", Reply{.body = std::string(4000, 't'),
                             .chunkSize = 2,
                             .chunkDelay = std::chrono::milliseconds(500)});
  auto cfg = TestConfig();
  cfg.TimeoutMinute = 0;
  // With no overall limit and a stall limit of ten minutes, neither can be what ends these
  // requests early.
  cfg.StallTimeoutSecond = 600;
  auto svc = webClient::NewClientService(cfg, webClient::kTLSClientType);
  for (const std::string path : {"/silent", "/trickle"}) {
    SCOPED_TRACE(path);
    auto sink = std::make_shared<StringWriter>();
    webClient::Request req;
    req.URL = up.URL(path);
    req.OnResponse = [sink](const webClient::Response&) -> errors::Result<io::Writer*> {
      return sink.get();
    };
    // Silent: cancelled once the upstream has the request; trickling: once a few bytes are in.
    req.Cancel = [&, path] {
      // Four bytes are two chunks, so the trickling body is stopped after it has begun. The silent
      // one is stopped only when the upstream has recorded the request, which shows that a wait
      // for the response head can be interrupted.
      const bool stop = path == "/silent" ? !up.RequestsFor(path).empty() : sink->text.size() >= 4;
      // Wrap changes the text but keeps the given error inside, which is what Is looks for below.
      // An empty Error means carry on.
      return stop ? errors::Error::Wrap("stop: " + given.Text(), given) : errors::Error{};
    };
    auto resp = svc->Do(req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(given)) << resp.error().Text();
    EXPECT_LT(sink->text.size(), 4000u);
  }
  // Releases the handler of /silent, which otherwise would wait out its two minutes.
  open.set_value();
}

// Two transfers under one cap: together they take the time the cap gives their bytes, and each
// gets its share (one served first would end in half the time).
TEST(WebClient, ConcurrentBodiesShareTheReceiveCapEvenly) {
  ScopedEnv env(kNoProxyEnv);
  UpstreamServer up;
  // Two bodies of 2 MiB under a common cap of 1 MiB per second need 4 s together.
  constexpr std::int64_t kSize = 2 << 20;
  constexpr std::int64_t kRate = 1 << 20;  // bytes per second for both together
  up.Serve("/a", Reply{.generatedSize = kSize});
  up.Serve("/b", Reply{.generatedSize = kSize});
  auto cfg = TestConfig();
  // The cap is a shared object, so the transfers of this client draw on one allowance instead of
  // getting the full rate each.
  cfg.ReceiveCap = std::make_shared<webClient::BandwidthCap>();
  cfg.ReceiveCap->SetRate(kRate);
  auto svc = webClient::NewClientService(cfg, webClient::kTLSClientType);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Both vectors get their full size beforehand, so each thread writes an element of its own and
  // nothing is moved while the other runs.
  std::vector<double> took(2);
  std::vector<std::size_t> got(2);
  {
    // The jthreads join when this scope ends, so the results are complete before they are read.
    std::vector<std::jthread> fetches;
    for (int i = 0; i < 2; ++i) {
      fetches.emplace_back([&, i] {
        auto f = Get(*svc, up.URL(i == 0 ? "/a" : "/b"));
        took[i] = std::chrono::duration<double>(Clock::now() - start).count();
        // A failed fetch counts as zero bytes and fails the size check below.
        got[i] = f.resp ? f.body.size() : 0;
      });
    }
  }
  // 2 * 2 MiB / 1 MiB per second is 4 s, so each transfer must end between 3.6 s and 4.4 s. Served
  // one after the other, the first would end after about 2 s and miss the lower bound.
  const double implied = 2.0 * kSize / kRate;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i], static_cast<std::size_t>(kSize)) << i;
    EXPECT_GE(took[i], 0.9 * implied) << i;
    EXPECT_LE(took[i], 1.1 * implied) << i;
  }
}

TEST(WebClient, ANewReceiveRateAppliesToTransfersAlreadyRunning) {
  ScopedEnv env(kNoProxyEnv);
  UpstreamServer up;
  // At 64 KiB per second these 4 MiB would take 64 s.
  constexpr std::int64_t kSize = 4 << 20;
  up.Serve("/big", Reply{.generatedSize = kSize});
  auto cfg = TestConfig();
  cfg.ReceiveCap = std::make_shared<webClient::BandwidthCap>();
  cfg.ReceiveCap->SetRate(64 * 1024);  // a minute for the whole body
  auto svc = webClient::NewClientService(cfg, webClient::kTLSClientType);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // The rate is changed from a second thread because Get blocks until the body is complete. A rate
  // of 0 lifts the cap.
  std::jthread lift([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cfg.ReceiveCap->SetRate(0);
  });
  auto f = Get(*svc, up.URL("/big"));
  ASSERT_TRUE(f.resp) << f.resp.error().Text();
  EXPECT_EQ(f.body.size(), static_cast<std::size_t>(kSize));
  // 30 s lies far from both outcomes: about half a second if the running transfer picks up the new
  // rate, about a minute if it keeps the old one.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30))
      << "the lifted cap was not applied to the running transfer";
}

TEST(WebClient, RedactedURLHidesPasswordsAndQueryValues) {
  // User names and parameter names stay readable and only the values go. A parameter without an
  // equals sign is hidden whole, as it may itself be the value, and a fragment is dropped. An @ in
  // the path does not start user information: /mail@host/pkg stays as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://up/pkg.msi", "http://up/pkg.msi"},
      {"https://user:secret@up:8443/a/pkg.msi", "https://user:<redacted>@up:8443/a/pkg.msi"},
      {"https://user@up/pkg.msi", "https://user@up/pkg.msi"},
      {"https://up/pkg.msi?sig=abc&exp=1700&x",
       "https://up/pkg.msi?sig=<redacted>&exp=<redacted>&<redacted>"},
      {"http://u:p@up/p?token=t#frag", "http://u:<redacted>@up/p?token=<redacted>"},
      {"http://up/mail@host/pkg", "http://up/mail@host/pkg"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(util::RedactedURL(in), want) << in;
}

// URLs and paths with a query are redacted wherever a text quotes them; a second pass changes
// nothing, and text without them is left alone.
TEST(WebClient, RedactedTextHidesTheURLsItQuotes) {
  // A quoted URL ends at a blank or a quote, so the words behind it must survive. A bare path with
  // a query is treated like a URL, Windows paths included, but a question mark followed by a blank
  // is ordinary text, as in "is it? yes=no".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Get \"https://u:pw@up/p.msi?sig=abc\": EOF",
       "Get \"https://u:<redacted>@up/p.msi?sig=<redacted>\": EOF"},
      {"url: http://up/a?x=1&y=2 endpointID: ep",
       "url: http://up/a?x=<redacted>&y=<redacted> endpointID: ep"},
      {"two http://a/?t=1 and https://b/?t=2",
       "two http://a/?t=<redacted> and https://b/?t=<redacted>"},
      {"absPath /dl/SHA256/ab/p.msi?sig=s3cret&e=1",
       "absPath /dl/SHA256/ab/p.msi?sig=<redacted>&e=<redacted>"},
      {"at C:\\dl\\p.msi?sig=s3cret", "at C:\\dl\\p.msi?sig=<redacted>"},
      {"map[Url:http://u:pw@up/x Cookie:<redacted>]",
       "map[Url:http://u:<redacted>@up/x Cookie:<redacted>]"},
      {"is it? yes=no", "is it? yes=no"},
      {"no URL here: a://", "no URL here: a://"},
      {"plain http://up/pkg.msi stays", "plain http://up/pkg.msi stays"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    const std::string once = util::RedactedText(in);
    EXPECT_EQ(once, want) << in;
    EXPECT_EQ(util::RedactedText(once), once) << in;
  }
}

TEST(WebClient, RedirectsFollowThePolicy) {
  ScopedEnv env(kNoProxyEnv);
  UpstreamServer up;
  // RedirectChain numbers its steps: /nine/0 to /nine/8 redirect and /nine/9 gives the final
  // reply, ten requests for nine redirects.
  up.RedirectChain("/nine", 9, Reply{.body = "end of nine"});
  up.RedirectChain("/ten", 10, Reply{.body = "end of ten"});
  up.RedirectChain("/see", 2, Reply{.body = "see other"}, 303);
  auto svc = webClient::NewClientService(TestConfig(), webClient::kTLSClientType);

  // Ten requests in a chain are allowed: nine redirects.
  auto nine = Get(*svc, up.URL("/nine/0"));
  ASSERT_TRUE(nine.resp) << nine.resp.error().Text();
  EXPECT_EQ(nine.body, "end of nine");
  EXPECT_EQ(nine.resp->URL, up.URL("/nine/9"));
  EXPECT_EQ(up.Requests().size(), 10u);

  // The tenth redirect would make an eleventh request.
  auto ten = Get(*svc, up.URL("/ten/0"));
  ASSERT_FALSE(ten.resp);
  // The error names the URL that would have been next, and the server's record confirms that it
  // was never asked for.
  EXPECT_EQ(ten.resp.error().Text(),
            "Get \"" + up.URL("/ten/10") + "\": stopped after 10 redirects");
  EXPECT_TRUE(up.RequestsFor("/ten/10").empty());

  auto see = Get(*svc, up.URL("/see/0"));
  ASSERT_TRUE(see.resp);
  EXPECT_EQ(see.body, "see other");

  // A client-wide policy, and a request's own policy taking precedence over it.
  svc->SetCheckRedirect(
      [](webClient::Request& next, std::span<const webClient::Request> via) -> errors::Error {
        // via holds the requests already made. At the first redirect its size is 1, so the hop
        // gets x-hop 1; at the second it is 2 and the chain ends.
        if (via.size() >= 2) return errors::Error::New("two is enough");
        next.Header.Set("x-hop", std::to_string(via.size()));
        return {};
      });
  auto limited = Get(*svc, up.URL("/nine/0"));
  ASSERT_FALSE(limited.resp);
  EXPECT_NE(limited.resp.error().Text().find("two is enough"), std::string::npos);
  // /nine/1 was also asked for in the first part of the test, so the latest request is the one to
  // look at.
  EXPECT_EQ(up.RequestsFor("/nine/1").back().Header("X-Hop"), "1");

  webClient::Request own;
  own.URL = up.URL("/see/0");
  // /see has two redirects, so the client-wide policy would stop it at the second. Success shows
  // that the request's own policy ran instead.
  own.CheckRedirect = [](webClient::Request&, std::span<const webClient::Request>) {
    return errors::Error{};
  };
  auto r = svc->Do(own);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
}

// An endpoint's credential headers as the downloads forward them, and one header that is not one.
const std::vector<std::pair<std::string, std::string>> kCredentials = {
    {"Authorization", "Bearer secret"},
    {"Cookie", "session=c00kie"},
    {"Proxy-Authorization", "Basic cHJveHk="},
    {"X-Api-Key", "k3y"},
    {"X-Auth-Token", "t0ken"}};

webClient::Header WithCredentials() {
  webClient::Header h;
  for (const auto& [name, value] : kCredentials) h.Set(name, value);
  h.Set("X-Other", "kept");
  return h;
}

// Whether `r` carries every one of kCredentials (true) or none of them (false); the other header
// follows either way.
void ExpectCredentials(const testsupport::RecordedRequest& r, bool present,
                       const std::string& what) {
  for (const auto& [name, value] : kCredentials)
    EXPECT_EQ(r.Header(name), present ? value : "") << what << ": " << name;
  EXPECT_EQ(r.Header("X-Other"), "kept") << what;
}

TEST(WebClient, CredentialsStayWithTheirOrigin) {
  ScopedEnv env(kNoProxyEnv);
  UpstreamServer up, otherPort;
  // Another loopback address serves as another host, whereas otherPort differs from up in its port
  // alone.
  UpstreamServer otherHost({.host = "127.0.0.2"});
  auto redirect = [](UpstreamServer& on, const std::string& path, const std::string& to) {
    on.Serve(path, Reply{.status = 302, .headers = {{"Location", to}}});
  };
  for (auto* s : {&up, &otherPort, &otherHost}) s->Serve("/landing", Reply{.body = "here"});
  redirect(up, "/stay", "/landing");
  redirect(up, "/stay-absolute", up.URL("/landing"));
  redirect(up, "/by-name", "http://localhost:" + std::to_string(up.Port()) + "/landing");
  redirect(up, "/to-port", otherPort.URL("/landing"));
  redirect(up, "/to-host", otherHost.URL("/landing"));
  // Sent away and back: the way back was chosen by the other host, and goes without them too.
  redirect(up, "/out-and-back", otherPort.URL("/back"));
  redirect(otherPort, "/back", up.URL("/landing"));

  // lands is the server that must receive the final request, and credentials tells whether the
  // headers may arrive there.
  struct Case {
    std::string path;
    UpstreamServer* lands;
    bool credentials;
  };
  const std::vector<Case> cases = {
      {"/stay", &up, true},
      {"/stay-absolute", &up, true},
      {"/by-name", &up, false},
      {"/to-port", &otherPort, false},
      {"/to-host", &otherHost, false},
      {"/out-and-back", &up, false},
  };
  auto svc = webClient::NewClientService(TestConfig(), webClient::kTLSClientType);
  for (const auto& c : cases) {
    auto f = Get(*svc, up.URL(c.path), WithCredentials());
    ASSERT_TRUE(f.resp) << c.path << ": " << f.resp.error().Text();
    EXPECT_EQ(f.body, "here") << c.path;
    // The first request must carry the headers in each case, so their absence after a redirect is
    // due to the redirect. Several cases share /landing, hence the latest record.
    ExpectCredentials(up.RequestsFor(c.path).back(), true, c.path + " (first request)");
    ExpectCredentials(c.lands->RequestsFor("/landing").back(), c.credentials, c.path);
  }

  // A redirect policy cannot put them back on a request to another origin.
  svc->SetCheckRedirect(
      [](webClient::Request& next, std::span<const webClient::Request>) -> errors::Error {
        // The policy puts the credentials on the next request for every hop, so they have to be
        // taken off again after it has run.
        for (const auto& [name, value] : kCredentials) next.Header.Set(name, value);
        next.Header.Set("X-Hop", "policy");
        return {};
      });
  ASSERT_TRUE(Get(*svc, up.URL("/to-host"), WithCredentials()).resp);
  ExpectCredentials(otherHost.RequestsFor("/landing").back(), false, "policy");
  // The policy's harmless header does arrive, which proves that the policy ran and that only the
  // credentials were taken away.
  EXPECT_EQ(otherHost.RequestsFor("/landing").back().Header("X-Hop"), "policy");
}

TEST(WebClient, CredentialsNeverGoFromHttpsDownToHttp) {
  SKIP_WITHOUT_TLS_UPSTREAM();
  ScopedEnv env(kNoProxyEnv);
  UpstreamServer plain;
  UpstreamServer tls(UpstreamServer::Options{.tls = true});
  plain.Serve("/landing", Reply{.body = "plain"});
  tls.Serve("/landing", Reply{.body = "tls"});
  tls.Serve("/stay", Reply{.status = 302, .headers = {{"Location", "/landing"}}});
  tls.Serve("/down", Reply{.status = 302, .headers = {{"Location", plain.URL("/landing")}}});
  auto cfg = TestConfig();
  // The test server's certificate does not pass verification, and this test is about headers, so
  // the check is turned off.
  cfg.ValidateSSLCertificate = false;
  auto svc = webClient::NewClientService(cfg, webClient::kTLSClientType);
  ASSERT_TRUE(Get(*svc, tls.URL("/stay"), WithCredentials()).resp);
  // A redirect within the https origin keeps the headers, so their loss in the second request
  // comes from the change of origin.
  ExpectCredentials(tls.RequestsFor("/landing").back(), true, "https to itself");
  auto down = Get(*svc, tls.URL("/down"), WithCredentials());
  ASSERT_TRUE(down.resp) << down.resp.error().Text();
  EXPECT_EQ(down.body, "plain");
  ExpectCredentials(plain.RequestsFor("/landing").back(), false, "https to http");
}

TEST(WebClient, OriginsAndCredentialHeaderNames) {
  struct Origins {
    std::string a, b;
    bool same;
  };
  const std::vector<Origins> origins = {
      {"http://up/a", "http://up:80/b?q", true},
      {"https://up/a", "https://up:443/b", true},
      {"http://UP.example/a", "http://up.EXAMPLE/b", true},
      {"http://[::1]/a", "http://[::1]:80/b", true},
      {"https://up/a", "http://up/a", false},
      {"http://up/a", "https://up/a", false},
      {"http://up:8080/a", "http://up:8081/a", false},
      {"http://up/a", "http://other/a", false},
      {"http://example.com/a", "http://cdn.example.com/a", false},
      {"not a url", "not a url", false},
  };
  for (const auto& o : origins)
    EXPECT_EQ(webClient::SameOrigin(o.a, o.b), o.same) << o.a << " / " << o.b;

  // Names are judged without regard to case, and many vendor spellings must be caught, not just
  // the standard ones.
  const std::vector<std::string> credentials = {"Authorization",
                                                "authorization",
                                                "Proxy-Authorization",
                                                "Cookie",
                                                "Cookie2",
                                                "X-Api-Key",
                                                "X-API-KEY",
                                                "Api-Key",
                                                "X-Auth-Token",
                                                "X-Access-Token",
                                                "X-Amz-Security-Token",
                                                "X-Csrf-Token",
                                                "Ocp-Apim-Subscription-Key",
                                                "X-Goog-Api-Key",
                                                "X-Client-Secret",
                                                "X-Session-Id",
                                                "X-Signature",
                                                "X-Password",
                                                "X-Upstream-Credential",
                                                "Www-Authenticate"};
  for (const auto& name : credentials) EXPECT_TRUE(webClient::IsCredentialHeader(name)) << name;
  // These pin the other side of the judgement: X-Session-Id above is a credential but X-Request-Id
  // is not, so an Id at the end is not enough. Range and If-Range must not be mistaken for
  // credentials either.
  const std::vector<std::string> others = {
      "X-Other", "User-Agent",   "Accept", "Accept-Language", "Range", "If-Range", "X-Request-Id",
      "X-Trace", "Content-Type", "Url",    "Checksumvalue"};
  for (const auto& name : others) EXPECT_FALSE(webClient::IsCredentialHeader(name)) << name;
}

TEST(WebClient, OnlyWebSchemesAreFetched) {
  ScopedEnv env(kNoProxyEnv);
  UpstreamServer up;
  // These are schemes that a general transfer library may support by itself, so the client has to
  // turn them down on purpose.
  const std::vector<std::string> targets = {"file:///etc/passwd", "ftp://127.0.0.1/x",
                                            "gopher://127.0.0.1/x", "dict://127.0.0.1/x",
                                            "scp://127.0.0.1/x"};
  auto svc = webClient::NewClientService(TestConfig(), webClient::kTLSClientType);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string scheme = targets[i].substr(0, targets[i].find(':'));
    // Asked for directly.
    auto direct = Get(*svc, targets[i]);
    ASSERT_FALSE(direct.resp) << targets[i];
    EXPECT_NE(direct.resp.error().Text().find("unsupported protocol scheme \"" + scheme + "\""),
              std::string::npos)
        << direct.resp.error().Text();
    EXPECT_TRUE(direct.body.empty());
    // Reached through a redirect.
    const std::string path = "/to-" + scheme;
    up.Serve(path, Reply{.status = 302, .headers = {{"Location", targets[i]}}, .body = ""});
    // A server chooses the redirect target, so the scheme must be checked again on each hop and
    // not just for the caller's URL.
    auto redirected = Get(*svc, up.URL(path));
    ASSERT_FALSE(redirected.resp) << targets[i];
    EXPECT_NE(redirected.resp.error().Text().find("unsupported protocol scheme"),
              std::string::npos);
    EXPECT_TRUE(redirected.body.empty()) << redirected.body;
  }
}

TEST(WebClient, ResponseHandlerChoosesTheSinkAndItsErrorsComeBackUnchanged) {
  ScopedEnv env(kNoProxyEnv);
  UpstreamServer up;
  up.Serve("/file", Reply{.headers = {{"Content-Disposition", "attachment; filename=a.bin"}},
                          .body = "0123456789"});
  auto svc = webClient::NewClientService(TestConfig(), webClient::kTLSClientType);

  const errors::Error refused = errors::Error::New("disk full");
  webClient::Request req;
  req.URL = up.URL("/file");
  // The handler runs once the head is known and before any of the body is stored, so it can judge
  // the length and headers and turn the body away.
  req.OnResponse = [&](const webClient::Response& head) -> errors::Result<io::Writer*> {
    EXPECT_EQ(head.ContentLength, 10);
    EXPECT_EQ(head.Header.Get("Content-Disposition"), "attachment; filename=a.bin");
    return errors::Fail(refused);
  };
  auto r = svc->Do(req);
  ASSERT_FALSE(r);
  // Compared for equality, not by text: the handler's error must come back as it is, without the
  // Get prefix that transport errors carry.
  EXPECT_EQ(r.error(), refused);

  class FailingWriter final : public io::Writer {
   public:
    // Fails at the first write, which puts the error in the middle of the transfer instead of in
    // the handler.
    errors::Result<std::size_t> Write(std::span<const char>) override { return errors::Fail(err); }
    errors::Error err = errors::Error::New("write failed");
  } failing;
  req.OnResponse = [&](const webClient::Response&) -> errors::Result<io::Writer*> {
    return &failing;
  };
  r = svc->Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), failing.err);

  // Without a handler the body is dropped and the response still comes back.
  webClient::Request plain;
  plain.URL = up.URL("/file");
  r = svc->Do(plain);
  ASSERT_TRUE(r);
  // BodyBytes stays 0 although the server sent ten bytes, because no sink took them.
  EXPECT_EQ(r->BodyBytes, 0);
}

TEST(WebClient, ExplicitProxyCarriesUserInformation) {
  SKIP_WITHOUT_TLS_UPSTREAM();
  ScopedEnv env(kNoProxyEnv);
  UpstreamServer up;
  UpstreamServer tlsUp(UpstreamServer::Options{.tls = true});
  up.Serve("/via", Reply{.body = "through the proxy"});
  tlsUp.Serve("/via", Reply{.body = "through the tunnel"});
  testsupport::ForwardProxy proxy;

  struct Case {
    std::string name;
    std::string user, password;
    std::string wantAuth;
  };
  // Basic authentication joins user and password with a colon and encodes the result in base64.
  // Two empty values therefore still give a header, the encoding of a lone colon, and the client
  // must send it.
  const std::vector<Case> cases = {
      {"empty credentials", "", "", "Basic Og=="},
      {"user and password", "user", "pass", "Basic dXNlcjpwYXNz"},
  };
  for (const auto& c : cases) {
    auto cfg = TestConfig();
    cfg.ValidateSSLCertificate = false;
    cfg.ProxySetting = {.IP = "127.0.0.1",
                        .Port = proxy.Port(),
                        .UserName = c.user,
                        .Password = c.password,
                        .Protocol = "http"};
    auto svc = webClient::NewClientService(cfg, webClient::kTLSClientType);
    // One proxy serves both cases, so the records of this round start at the current count.
    const std::size_t before = proxy.Requests().size();

    auto f = Get(*svc, up.URL("/via"));
    ASSERT_TRUE(f.resp) << c.name << ": " << f.resp.error().Text();
    EXPECT_EQ(f.body, "through the proxy");
    auto tunnelled = Get(*svc, tlsUp.URL("/via"));
    ASSERT_TRUE(tunnelled.resp) << c.name << ": " << tunnelled.resp.error().Text();
    EXPECT_EQ(tunnelled.body, "through the tunnel");

    const auto seen = proxy.Requests();
    ASSERT_EQ(seen.size(), before + 2) << c.name;
    EXPECT_EQ(seen[before].method, "GET");
    // A plain request goes to a proxy with the full URL as its target. For https the proxy gets
    // only host and port in a CONNECT, and the request itself travels inside the tunnel.
    EXPECT_EQ(seen[before].target, up.URL("/via"));
    EXPECT_EQ(seen[before].proxyAuthorization, c.wantAuth);
    EXPECT_EQ(seen[before + 1].method, "CONNECT");
    EXPECT_EQ(seen[before + 1].target, "127.0.0.1:" + std::to_string(tlsUp.Port()));
    EXPECT_EQ(seen[before + 1].proxyAuthorization, c.wantAuth);
    // The proxy's credentials never reach the upstream.
    EXPECT_EQ(up.RequestsFor("/via").back().Header("Proxy-Authorization"), "");
    EXPECT_EQ(tlsUp.RequestsFor("/via").back().Header("Proxy-Authorization"), "");
  }
}

TEST(WebClient, ProxyFailuresNameTheProxy) {
  SKIP_WITHOUT_TLS_UPSTREAM();
  ScopedEnv env(kNoProxyEnv);
  UpstreamServer up;
  UpstreamServer tlsUp(UpstreamServer::Options{.tls = true});
  up.Serve("/x", Reply{.body = "x"});
  tlsUp.Serve("/x", Reply{.body = "x"});
  testsupport::ForwardProxy rejecting;
  // 407 is the status for a proxy that demands authentication.
  rejecting.RejectWith(407);
  auto cfg = TestConfig();
  cfg.ValidateSSLCertificate = false;

  // Nothing listens at the proxy's address.
  cfg.ProxySetting = {.IP = "127.0.0.1", .Port = testsupport::ClosedPort(), .Protocol = "http"};
  auto f = Get(*webClient::NewClientService(cfg, webClient::kTLSClientType), up.URL("/x"));
  ASSERT_FALSE(f.resp);
  EXPECT_NE(f.resp.error().Text().find("proxyconnect"), std::string::npos) << f.resp.error().Text();
  // Callers can recognise a proxy failure with Is and need not search the text.
  EXPECT_TRUE(f.resp.error().Is(webClient::ErrProxyConnect()));
  EXPECT_EQ(f.resp.error().Text().rfind("ErrClientOffline : ", 0), 0u) << f.resp.error().Text();

  // The proxy refuses: a plain request gets the proxy's answer, a tunnel fails.
  cfg.ProxySetting = {.IP = "127.0.0.1", .Port = rejecting.Port(), .Protocol = "http"};
  auto svc = webClient::NewClientService(cfg, webClient::kTLSClientType);
  // A plain request cannot tell the proxy's answer from the upstream's, so 407 arrives as an
  // ordinary response. With https the CONNECT fails before any request is sent, so there is no
  // response to return.
  f = Get(*svc, up.URL("/x"));
  ASSERT_TRUE(f.resp) << f.resp.error().Text();
  EXPECT_EQ(f.resp->StatusCode, 407);
  f = Get(*svc, tlsUp.URL("/x"));
  ASSERT_FALSE(f.resp);
  EXPECT_NE(f.resp.error().Text().find("proxyconnect"), std::string::npos) << f.resp.error().Text();
  EXPECT_TRUE(f.resp.error().Is(webClient::ErrProxyConnect()));

  // An address that does not make a proxy URL falls back to the environment (none here): direct.
  cfg.ProxySetting = {.IP = "127.0.0.1", .Port = rejecting.Port(), .Protocol = ""};
  const std::size_t before = rejecting.Requests().size();
  f = Get(*webClient::NewClientService(cfg, webClient::kTLSClientType), up.URL("/x"));
  ASSERT_TRUE(f.resp) << f.resp.error().Text();
  EXPECT_EQ(f.resp->StatusCode, 200);
  // The unchanged count shows that the request went straight to the upstream.
  EXPECT_EQ(rejecting.Requests().size(), before);

  // The direct client ignores the configured proxy altogether.
  cfg.ProxySetting = {.IP = "127.0.0.1", .Port = rejecting.Port(), .Protocol = "http"};
  // The configuration again names the proxy that rejects everything, so a 200 can only come from a
  // direct connection.
  f = Get(*webClient::NewDirectClientService(cfg, webClient::kTLSClientType), up.URL("/x"));
  ASSERT_TRUE(f.resp);
  EXPECT_EQ(f.resp->StatusCode, 200);
}

TEST(WebClient, EnvironmentProxyChoice) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http variable",
       {{"HTTP_PROXY", "http://p:3128"}},
       "http://example.test/x",
       "http://p:3128"},
      {"lower-case variable", {{"http_proxy", "p:8080"}}, "http://example.test/x", "http://p:8080"},
      {"https uses its own", {{"HTTP_PROXY", "http://p:1"}}, "https://example.test/x", ""},
      {"https variable", {{"HTTPS_PROXY", "http://s:2"}}, "https://example.test/x", "http://s:2"},
      {"loopback is direct", {{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:8080/x", ""},
      {"localhost is direct", {{"HTTP_PROXY", "http://p:1"}}, "http://localhost/x", ""},
      {"no_proxy domain",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other.test, .example.test"}},
       "http://a.example.test/x",
       ""},
      {"no_proxy exact",
       {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "example.test"}},
       "http://example.test/x",
       ""},
      {"no_proxy other port",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.test:81"}},
       "http://example.test/x",
       "http://p:1"},
      {"no_proxy cidr",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://10.1.2.3/x",
       ""},
      {"no_proxy star",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}},
       "http://example.test/x",
       ""},
      {"suffix is not a sub-domain",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.test"}},
       "http://badexample.test/x",
       "http://p:1"},
  };
  for (const auto& c : cases) {
    // Starts from the list that clears everything and fills in this case's values, so variables
    // the case does not name are removed and cannot leak in from the machine.
    auto vars = kNoProxyEnv;
    for (const auto& [k, v] : c.env) {
      for (auto& [vk, vv] : vars) {
        if (vk == k) vv = v;
      }
    }
    // Lives for one round of the loop, so the variables are put back before the next case sets its
    // own.
    ScopedEnv env(vars);
    EXPECT_EQ(platform::EnvironmentProxyForURL(c.url), c.want) << c.name;
#ifndef _WIN32
    // Without a system-wide setting of its own, the system's proxy is the environment's.
    auto sys = platform::SystemProxyForURL(c.url);
    ASSERT_TRUE(sys);
    EXPECT_EQ(*sys, c.want) << c.name;
#endif
  }
}

TEST(WebClient, CertificateVerificationSwitch) {
  SKIP_WITHOUT_TLS_UPSTREAM();
  ScopedEnv env(kNoProxyEnv);
  UpstreamServer tlsUp(UpstreamServer::Options{.tls = true});
  tlsUp.Serve("/secure", Reply{.body = "secret"});
  struct Case {
    std::string name;
    std::int64_t kind;
    bool validate;
    bool wantOK;
  };
  // The switch works only for kTLSClientType. The last case turns verification off for kind 0 and
  // must still fail.
  const std::vector<Case> cases = {
      {"tls client, verification off", webClient::kTLSClientType, false, true},
      {"tls client, verification on", webClient::kTLSClientType, true, false},
      {"plain client always verifies", 0, false, false},
  };
  for (const auto& c : cases) {
    auto cfg = TestConfig();
    cfg.ValidateSSLCertificate = c.validate;
    auto svc = webClient::NewClientService(cfg, c.kind);
    auto f = Get(*svc, tlsUp.URL("/secure"));
    EXPECT_EQ(static_cast<bool>(f.resp), c.wantOK) << c.name;
    if (f.resp) {
      EXPECT_EQ(f.body, "secret");
      // A second request works on the kept connection or a resumed session.
      EXPECT_TRUE(Get(*svc, tlsUp.URL("/secure")).resp);
    } else {
      const std::string text = f.resp.error().Text();
      EXPECT_NE(text.find("certificate"), std::string::npos) << text;
      // A rejected certificate means that the server was reached, so it must not be reported as
      // offline.
      EXPECT_EQ(text.find("ErrClientOffline"), std::string::npos) << text;
    }
  }
}

TEST(WebClient, IdleConnectionsAreReused) {
  ScopedEnv env(kNoProxyEnv);
  UpstreamServer up;
  up.Serve("/k", Reply{.body = "keep"});
  auto svc = webClient::NewClientService(TestConfig(), webClient::kTLSClientType);
  // The requests run one after the other, so the connection is idle again each time and one is
  // enough for all three.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Get(*svc, up.URL("/k")).resp);
  EXPECT_EQ(up.Connections(), 1);

  // Without idle connections per host every request opens its own.
  UpstreamServer up2;
  up2.Serve("/k", Reply{.body = "keep"});
  auto cfg = TestConfig();
  // A negative value turns idle connections off, so three requests need three connections.
  cfg.MaxIdleConnsPerHost = -1;
  auto none = webClient::NewClientService(cfg, webClient::kTLSClientType);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Get(*none, up2.URL("/k")).resp);
  EXPECT_EQ(up2.Connections(), 3);
}

TEST(WebClient, ConcurrentRequestsKeepTheirOwnRedirectPolicies) {
  ScopedEnv env(kNoProxyEnv);
  UpstreamServer up;
  up.RedirectChain("/a", 3, Reply{.body = "a"});
  up.RedirectChain("/b", 3, Reply{.body = "b"});
  auto svc = webClient::NewClientService(TestConfig(), webClient::kTLSClientType);
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const std::string who : {"a", "b"}) {
    // who is captured by value because the loop variable is gone before the thread has finished.
    threads.emplace_back([&, who] {
      for (int i = 0; i < kRounds; ++i) {
        webClient::Request req;
        req.URL = up.URL("/" + who + "/0");
        req.Header.Set("x-owner", who);
        // Both threads share one client, so a policy stored in the client instead of in the
        // request would mark the other thread's hops.
        req.CheckRedirect = [who](webClient::Request& next,
                                  std::span<const webClient::Request> via) -> errors::Error {
          next.Header.Set("x-policy", who);
          // Calling the default policy keeps the usual limit on the number of redirects, which a
          // policy of one's own would otherwise replace.
          return webClient::DefaultCheckRedirect(next, via);
        };
        if (!svc->Do(req)) ++failures;
      }
    });
  }
  // The threads must end before the record is read, since until then it is still growing.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  int redirected = 0;
  for (const auto& r : up.Requests()) {
    // The paths have the form /a/0, so the character after the first slash names the owner.
    const std::string who = r.path.substr(1, 1);
    EXPECT_EQ(r.Header("x-owner"), who) << r.target;
    // Step 0 is the caller's own request, which no redirect policy has touched; steps 1 to 3 come
    // from redirects.
    if (r.path.back() != '0') {
      EXPECT_EQ(r.Header("x-policy"), who) << r.target;
      ++redirected;
    }
  }
  // Two owners, 20 rounds and 3 redirects each make 120 redirected requests, so a lost hop would
  // show as well.
  EXPECT_EQ(redirected, 2 * kRounds * 3);
}

TEST(WebClient, CanonicalHeaderKeys) {
  // The first letter and each letter after a hyphen become capitals and the rest small, so
  // checksumValue turns into Checksumvalue. A key with a blank in it is no valid header name and
  // stays unchanged, as does an empty one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"},   {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"checksumValue", "Checksumvalue"}, {"url", "Url"},
      {"bad header", "bad header"},       {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(webClient::CanonicalHeaderKey(in), want) << in;
  webClient::Header h;
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  // Add keeps earlier values, and both spellings fall under one key, so there are two. Set then
  // replaces them with a single value.
  EXPECT_EQ(h.Values("x-A")->size(), 2u);
  h.Set("x-a", "3");
  EXPECT_EQ(h.Get("X-a"), "3");
}

}  // namespace
