/*
 * Drives the HTTP downloader against local servers that record what they were asked, and checks
 * three things together: the response returned, the files on disk and the requests sent. Most
 * tests build a configuration with Base, adjust it, call Download and compare. Download writes the
 * chosen file name into the configuration it is given, so a test that repeats a download starts
 * from a fresh copy. The later tests cut, stall or alter bodies to check when a partial file is
 * continued, started over or removed. Many tests are tables whose cases each get a folder of their
 * own.
 */
#include "downloader/http/http_service.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored \
    "-Wmissing-field-initializers"  // designated initializers leave the rest default

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/net.h"
#include "platform/path.h"
#include "support/temp_dir.h"
#include "platform/platform.h"
#include "support/immutable_folder.h"
#include "platform/os_error.h"
#include "support/upstream_server.h"
#include "platform/environment.h"
#include "support/digest.h"
#include "downloader/partial_body.h"

#ifdef __linux__
#include <sys/mount.h>
#endif

namespace {

namespace fs = std::filesystem;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::UpstreamServer;

// Reads in binary mode so that line endings are not translated and the bytes compare exactly. A
// file that cannot be opened yields an empty string, not an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kSep(1, platform::kPathSeparator);

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings inherited from the environment could send requests elsewhere and upset the
    // request counts, so they are cleared before the client is built.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
      (void)platform::UnsetEnv(v);
    root_ = tmp_.Path();
    svc_ = downloader::http::New(ClientConfig(), webClient::kTLSClientType);
  }

  static webClient::ClientConfig ClientConfig() {
    auto c = downloader::http::PackageDownloadClientConfig();
    c.DialTimeoutSecond = 30;
    return c;
  }

  // A baseline that downloads without a checksum and takes the file name from the response or the
  // URL. The sub argument separates downloads within one test, so a file left by one case cannot
  // satisfy another.
  downloader::Config Base(const std::string& url, const std::string& sub = "pkg") {
    downloader::Config c;
    c.URL = url;
    c.DownloadLocation = (root_ / sub).string();
    c.KeepOriginalName = true;
    c.CheckSumType = checksum::NONE();
    return c;
  }

  testsupport::TempDir tmp_;
  fs::path root_;
  std::shared_ptr<downloader::Service> svc_;
  UpstreamServer up_;
};

TEST_F(DownloaderTest, OutcomesByStatusAndChecksum) {
  const std::string body = "package bytes";
  up_.Serve("/ok/pkg.msi", Reply{.body = body});
  up_.Serve("/created/pkg.msi", Reply{.status = 201, .body = body});
  up_.Serve("/empty/pkg.msi", Reply{.status = 204});
  up_.Serve("/missing/pkg.msi", Reply{.status = 404, .body = "nope"});
  up_.Serve("/busy/pkg.msi", Reply{.status = 429});
  up_.Serve("/down/pkg.msi", Reply{.status = 503});
  up_.Serve("/forbidden/pkg.msi", Reply{.status = 403});
  // A port with no listener, so the "refused" case fails while connecting rather than with an HTTP
  // status.
  const int closed = testsupport::ClosedPort();
  struct Case {
    std::string name;
    std::string url;
    checksum::Type type;
    std::string sum;
    std::string wantCode;   // empty: success
    std::string wantError;  // part of the error text
    bool nameChosen;        // Destination names the file (else ends with a dot)
    std::int64_t wantSize;
  };
  const std::vector<Case> cases = {
      {"200 md5", up_.URL("/ok/pkg.msi"), checksum::MD5(), testsupport::Md5Hex(body), "", "", true,
       0},
      {"201 sha256 capitals", up_.URL("/created/pkg.msi"), checksum::SHA256(),
       [&] {
         std::string s = testsupport::Sha256Hex(body);
         // The cast to unsigned char is required because toupper is undefined for negative char
         // values. The capitals show that digests compare without regard to letter case.
         for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return s;
       }(),
       "", "", true, 0},
      {"204 none", up_.URL("/empty/pkg.msi"), checksum::NONE(), "", "", "", true, 0},
      {"204 md5 of empty", up_.URL("/empty/pkg.msi"), checksum::MD5(),
       "d41d8cd98f00b204e9800998ecf8427e", "", "", true, 0},
      {"204 md5 of something", up_.URL("/empty/pkg.msi"), checksum::MD5(), testsupport::Md5Hex("x"),
       "ChecksumValidationFailed", "Checksum validation failed", true, 0},
      {"sha1 mismatch", up_.URL("/ok/pkg.msi"), checksum::SHA1(), testsupport::Sha1Hex("other"),
       "ChecksumValidationFailed", "ErrChecksumInvalid", true,
       static_cast<std::int64_t>(body.size())},
      {"unknown type", up_.URL("/ok/pkg.msi"), checksum::Type(), "x",
       "ChecksumServiceCreationFailed", "ErrUnsupportedChecksumType", true, 0},
      {"404", up_.URL("/missing/pkg.msi"), checksum::MD5(), "x", "HandleResponseFailed",
       "Failed to download. StatusCode 404", false, 0},
      {"429", up_.URL("/busy/pkg.msi"), checksum::MD5(), "x", "HandleResponseFailed",
       "Failed to download. StatusCode 429", false, 0},
      {"503", up_.URL("/down/pkg.msi"), checksum::MD5(), "x", "HandleResponseFailed",
       "Failed to download. StatusCode 503", false, 0},
      {"403 without a proxy", up_.URL("/forbidden/pkg.msi"), checksum::MD5(), "x",
       "WithoutProxyRequestExecutionFailed", "403", false, 0},
      {"refused", "http://127.0.0.1:" + std::to_string(closed) + "/pkg.msi", checksum::MD5(), "x",
       "RequestExecutionFailed", "ErrClientOffline : ", false, 0},
      {"file scheme", "file:///etc/passwd", checksum::NONE(), "", "RequestExecutionFailed",
       "unsupported protocol scheme \"file\"", false, 0},
      {"unparsable URL", "http://[::1/x", checksum::NONE(), "", "RequestCreationFailed", "parse",
       false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter follows the table order and names the folder: the first case writes to case0 and
    // the thirteenth, the file scheme, would write to case12. The checks after the loop rely on
    // those numbers, so inserting a case above them shifts both.
    auto cfg = Base(c.url, "case" + std::to_string(n++));
    cfg.CheckSumType = c.type;
    cfg.CheckSum = c.sum;
    // Requests accumulate over the whole test, so each case measures its own share as a
    // difference.
    const std::size_t before = up_.Requests().size();
    const downloader::Response r = svc_->Download(cfg);
    EXPECT_EQ(r.ErrorCode, c.wantCode) << c.name << ": " << r.Error.Text();
    EXPECT_EQ(r.Failed(), !c.wantCode.empty()) << c.name;
    EXPECT_NE(r.Error.Text().find(c.wantError), std::string::npos)
        << c.name << ": " << r.Error.Text();
    // The name is settled once a successful status arrives, so a checksum failure still reports
    // pkg.msi. Failures before that point, such as a 404 or a refused connection, leave the dot.
    const std::string wantDest = cfg.DownloadLocation + kSep + (c.nameChosen ? "pkg.msi" : ".");
    EXPECT_EQ(r.Destination, wantDest) << c.name;
    EXPECT_EQ(r.Size, c.wantSize) << c.name;
    // The bound is one rather than exactly one, because a refused connection, an unsupported
    // scheme or an unparsable URL never reaches the server.
    EXPECT_LE(up_.Requests().size(), before + 1)
        << c.name << ": the downloader itself never repeats a direct attempt";
    if (c.wantCode.empty()) {
      EXPECT_TRUE(fs::is_regular_file(r.Destination)) << c.name;
    }
  }
  EXPECT_EQ(ReadFile(root_ / "case0" / "pkg.msi"), body);
  EXPECT_FALSE(fs::exists(root_ / "case12")) << "nothing is written for a refused scheme";
}

TEST_F(DownloaderTest, ChoosingTheFileName) {
  const std::string body = "named";
  up_.Serve("/cd/download",
            Reply{.headers = {{"Content-Disposition", "attachment; filename=\"real name.msi\""}},
                  .body = body});
  up_.Serve(
      "/cd-ext/download",
      Reply{.headers = {{"Content-Disposition", "attachment; filename*=UTF-8''na%C3%AFve.msi"}},
            .body = body});
  up_.Serve("/cd-path/download",
            Reply{.headers = {{"Content-Disposition", "attachment; filename=\"..\\..\\evil.msi\""}},
                  .body = body});
  up_.Serve("/cd-bad/pkg.msi",
            Reply{.headers = {{"Content-Disposition", "attachment; filename=\"unterminated"}},
                  .body = body});
  up_.Serve("/plain/setup.msi", Reply{.body = body});
  up_.Serve("/plain/noext", Reply{.body = body});
  // Two redirects lead from /moved/0 to /moved/2. The name comes from the last URL, so the
  // expected file is called "2".
  up_.RedirectChain("/moved", 2, Reply{.body = body});
  struct Case {
    std::string name;
    std::string url;
    bool keep;
    std::string preset;
    std::string want;  // "md5:<url>[ext]" for a digest name
  };
  const std::vector<Case> cases = {
      {"content-disposition", up_.URL("/cd/download"), true, "", "real name.msi"},
      {"extended parameter", up_.URL("/cd-ext/download"), true, "", "na\xC3\xAFve.msi"},
      {"no way out of the directory", up_.URL("/cd-path/download"), true, "", "evil.msi"},
      {"bad header ignored", up_.URL("/cd-bad/pkg.msi"), true, "", "pkg.msi"},
      {"query dropped", up_.URL("/plain/setup.msi?token=a%20b"), true, "", "setup.msi"},
      {"last hop of the redirects", up_.URL("/moved/0"), true, "", "2"},
      {"digest with extension", up_.URL("/plain/setup.msi?v=1"), false, "",
       "md5:" + up_.URL("/plain/setup.msi?v=1") + ".msi"},
      {"digest without extension", up_.URL("/plain/noext"), false, "",
       "md5:" + up_.URL("/plain/noext")},
      {"digest with disposition extension", up_.URL("/cd/download"), false, "",
       "md5:" + up_.URL("/cd/download") + ".msi"},
      {"preset name kept", up_.URL("/cd/download"), true, "mine.bin", "mine.bin"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto cfg = Base(c.url, "name" + std::to_string(n++));
    cfg.KeepOriginalName = c.keep;
    cfg.FileName = c.preset;
    cfg.CheckSumType = checksum::MD5();
    cfg.CheckSum = testsupport::Md5Hex(body);
    const auto r = svc_->Download(cfg);
    ASSERT_FALSE(r.Failed()) << c.name << ": " << r.Error.Text();
    std::string want = c.want;
    // Turns the table's notation into the real name, the MD5 of the full requested URL plus an
    // extension. For ".../setup.msi?v=1.msi" the last four characters are the extension, so the
    // digest covers ".../setup.msi?v=1" with its query. For ".../noext" nothing is cut off and no
    // extension is added.
    if (want.rfind("md5:", 0) == 0) {
      const std::string rest = want.substr(4);
      const bool hasExt = rest.ends_with(".msi") && !rest.ends_with("setup.msi?v=1");
      const std::string url = hasExt ? rest.substr(0, rest.size() - 4) : rest;
      want = testsupport::Md5Hex(url) + (hasExt ? ".msi" : "");
    }
    // Download has written the chosen name back into the configuration, which is how a caller
    // learns it.
    EXPECT_EQ(cfg.FileName, want) << c.name;
    EXPECT_EQ(r.Destination, cfg.DownloadLocation + kSep + want) << c.name;
    EXPECT_EQ(ReadFile(platform::ToFsPath(r.Destination)), body) << c.name;
  }
}

TEST_F(DownloaderTest, HeadersGoOnEveryRequestOfTheChain) {
  up_.RedirectChain("/chain", 3, Reply{.body = "end"});
  auto cfg = Base(up_.URL("/chain/0"));
  cfg.Header = {{"x-custom-header", "one"}, {"authorization", "Bearer t"}};
  const auto r = svc_->Download(cfg);
  ASSERT_FALSE(r.Failed()) << r.Error.Text();
  const auto reqs = up_.Requests();
  // Three redirects mean four requests, /chain/0 to /chain/3.
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.Header("X-Custom-Header"), "one") << req.target;
    EXPECT_EQ(req.Header("Authorization"), "Bearer t") << req.target;
  }
}

// The downloader's redirect policy sets the configured headers again on every hop; an endpoint's
// credentials among them go only to the first URL's origin, the other headers everywhere.
TEST_F(DownloaderTest, CredentialsStayWithTheirOriginAcrossRedirects) {
  UpstreamServer otherPort;
  // Both names are loopback addresses, yet a different host text makes a different origin.
  UpstreamServer otherHost({.host = "127.0.0.2"});
  const std::map<std::string, std::string> credentials = {{"authorization", "Bearer t"},
                                                          {"cookie", "session=c"},
                                                          {"proxy-authorization", "Basic cA=="},
                                                          {"x-api-key", "k"},
                                                          {"x-auth-token", "t"}};
  struct Case {
    std::string name;
    UpstreamServer* lands;
    std::string via;  // the final URL's host as the redirect names it, when not its own
    bool credentials;
  };
  const std::vector<Case> cases = {
      {"same origin", &up_, "", true},
      {"same port by another name", &up_, "localhost", false},
      {"another port", &otherPort, "", false},
      {"another host", &otherHost, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the element's address within the vector, which works because the loop
    // binds by reference. Copying the element in the loop would make the subtraction meaningless.
    const std::string path = "/final/" + std::to_string(&c - cases.data()) + "/pkg.msi";
    std::string to = c.lands->URL(path);
    // Names the same server and port by another host, such as localhost in place of the server's
    // own address. Origins are compared by the host as written, so this redirect has to drop the
    // credentials.
    if (!c.via.empty()) to = "http://" + c.via + ":" + std::to_string(c.lands->Port()) + path;
    c.lands->Serve(path, Reply{.body = "moved"});
    up_.Serve("/cross" + path, Reply{.status = 302, .headers = {{"Location", to}}});
    auto cfg = Base(up_.URL("/cross" + path), "pkg" + std::to_string(&c - cases.data()));
    cfg.Header = credentials;
    cfg.Header["x-custom"] = "follows";
    const auto r = svc_->Download(cfg);
    ASSERT_FALSE(r.Failed()) << r.Error.Text();
    const auto first = up_.RequestsFor("/cross" + path), final = c.lands->RequestsFor(path);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(final.size(), 1u);
    // The first request carries every credential in all cases. On the final one, an absent header
    // reads as an empty string, which is what a changed origin must show.
    for (const auto& [name, value] : credentials) {
      EXPECT_EQ(first[0].Header(name), value) << name;
      EXPECT_EQ(final[0].Header(name), c.credentials ? value : "") << name;
    }
    EXPECT_EQ(final[0].Header("x-custom"), "follows");
  }
}

TEST_F(DownloaderTest, RedirectLimit) {
  // Nine redirects need ten requests and are still allowed. Ten redirects would need an eleventh,
  // so that chain fails before its last URL is asked for.
  up_.RedirectChain("/nine", 9, Reply{.body = "nine"});
  up_.RedirectChain("/ten", 10, Reply{.body = "ten"});
  auto ok = Base(up_.URL("/nine/0"), "nine");
  const auto r9 = svc_->Download(ok);
  ASSERT_FALSE(r9.Failed()) << r9.Error.Text();
  EXPECT_EQ(ReadFile(platform::ToFsPath(r9.Destination)), "nine");

  auto tooMany = Base(up_.URL("/ten/0"), "ten");
  const auto r10 = svc_->Download(tooMany);
  EXPECT_EQ(r10.ErrorCode, "RequestExecutionFailed");
  EXPECT_NE(r10.Error.Text().find("stopped after 10 redirects"), std::string::npos)
      << r10.Error.Text();
  // No final response was accepted, so no name was chosen and the destination ends with the dot.
  EXPECT_EQ(r10.Destination, tooMany.DownloadLocation + kSep + ".");
  EXPECT_TRUE(up_.RequestsFor("/ten/10").empty());
}

TEST_F(DownloaderTest, ExplicitProxyFailuresRetryWithoutTheProxy) {
  up_.Serve("/p/pkg.msi", Reply{.body = "direct"});
  up_.Serve("/p/denied.msi", Reply{.status = 403});
  testsupport::ForwardProxy proxy;
  struct Case {
    std::string name;
    int proxyPort;
    int rejectWith;
    std::string path;
    std::string wantCode;
    std::string wantError;
  };
  const int closed = testsupport::ClosedPort();
  const std::vector<Case> cases = {
      {"proxy answers 403, upstream fine", proxy.Port(), 403, "/p/pkg.msi", "", ""},
      {"proxy answers 407, upstream fine", proxy.Port(), 407, "/p/pkg.msi", "", ""},
      {"proxy unreachable", closed, 0, "/p/pkg.msi", "", ""},
      {"upstream's own 403 decides", proxy.Port(), 407, "/p/denied.msi", "HandleResponseFailed",
       "Failed to download. StatusCode 403"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // One proxy object serves all cases and its answer is set anew for each. The 0 belongs to the
    // unreachable case, which uses the closed port and never contacts this proxy.
    proxy.RejectWith(c.rejectWith);
    auto conf = ClientConfig();
    conf.ProxySetting = {.IP = "127.0.0.1", .Port = c.proxyPort, .Protocol = "http"};
    auto svc = downloader::http::New(conf, webClient::kTLSClientType);
    // The cases share the proxy and mostly the same path, so both counts are taken before the
    // download and compared as differences.
    const std::size_t proxied = proxy.Requests().size();
    const std::size_t direct = up_.RequestsFor(c.path).size();
    auto cfg = Base(up_.URL(c.path), "proxy" + std::to_string(n++));
    const auto r = svc->Download(cfg);
    EXPECT_EQ(r.ErrorCode, c.wantCode) << c.name << ": " << r.Error.Text();
    EXPECT_NE(r.Error.Text().find(c.wantError), std::string::npos) << c.name;
    if (c.proxyPort == proxy.Port()) {
      EXPECT_EQ(proxy.Requests().size(), proxied + 1) << c.name;
    }
    // A proxy that rejects does not forward, so the single upstream request is the retry. When
    // that retry is itself answered with 403, the result stands and no further attempt follows.
    EXPECT_EQ(up_.RequestsFor(c.path).size(), direct + 1)
        << c.name << ": one request without the proxy";
    if (c.wantCode.empty()) {
      EXPECT_EQ(ReadFile(platform::ToFsPath(r.Destination)), "direct");
    }
  }
}

// A downloader whose client refuses local upstreams refuses them on every hop it follows itself
// and on the retry around a failing proxy. The check treats 127.0.0.1 as a remote host (the test's
// stand-in for the internet) and refuses the other local addresses as usual.
TEST_F(DownloaderTest, LocalUpstreamsRefusedOnEveryHopAndRetry) {
  UpstreamServer inner({.host = "127.0.0.2"});
  inner.Serve("/latest/meta-data", Reply{.body = "secret"});
  up_.Serve("/moved.msi",
            Reply{.status = 302, .headers = {{"Location", inner.URL("/latest/meta-data")}}});
  up_.Serve("/fine.msi", Reply{.body = "fine"});
  testsupport::ForwardProxy proxy;
  // The proxy rejects whatever it is asked, so the proxied cases depend on what happens before it
  // is contacted or after it has failed.
  proxy.RejectWith(407);
  const std::string refused =
      "upstream address 127.0.0.2 refused: loopback and link-local upstreams are not allowed";
  struct Case {
    std::string name;
    std::string url;
    bool viaProxy;
    std::string wantCode;
  };
  const std::vector<Case> cases = {
      {"remote upstream", up_.URL("/fine.msi"), false, ""},
      {"redirect to a local one", up_.URL("/moved.msi"), false, "RequestExecutionFailed"},
      {"direct URL to a local one", inner.URL("/latest/meta-data"), false,
       "RequestExecutionFailed"},
      // Through a proxy the upstream is judged before the proxy is asked.
      {"a local one through the proxy", inner.URL("/latest/meta-data"), true,
       "RequestExecutionFailed"},
      // The proxy fails; the retry around it follows the redirect and refuses the local hop.
      {"retry without the proxy", up_.URL("/moved.msi"), true,
       "WithoutProxyRequestExecutionFailed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = ClientConfig();
    conf.AllowLocalUpstreams = false;
    conf.LocalUpstreamCheck = [](const platform::IPAddress& ip) -> errors::Error {
      if (platform::IPAddressText(ip) == "127.0.0.1") return {};
      return webClient::RefuseLocalUpstreams(ip);
    };
    if (c.viaProxy)
      conf.ProxySetting = {.IP = "127.0.0.1", .Port = proxy.Port(), .Protocol = "http"};
    auto svc = downloader::http::New(conf, webClient::kTLSClientType);
    auto cfg = Base(c.url, "local" + std::to_string(n++));
    const auto r = svc->Download(cfg);
    EXPECT_EQ(r.ErrorCode, c.wantCode) << r.Error.Text();
    if (c.wantCode.empty()) {
      EXPECT_EQ(ReadFile(platform::ToFsPath(r.Destination)), "fine");
    } else {
      // The address refusal must be the reported cause, including in the retry case, where the
      // proxy's 407 came first.
      EXPECT_NE(r.Error.Text().find(refused), std::string::npos) << r.Error.Text();
      EXPECT_FALSE(fs::exists(fs::path(cfg.DownloadLocation) / "meta-data"));
    }
  }
  // Counts connections, not requests: a refused address must not even be dialled.
  EXPECT_EQ(inner.Connections(), 0);
  // One request comes from the plain redirect case and one from the retry without the proxy. The
  // proxied attempt before that retry ended at the proxy and never arrived here.
  EXPECT_EQ(up_.RequestsFor("/moved.msi").size(), 2u);
  EXPECT_EQ(proxy.Requests().size(), 1u) << "only the allowed upstream was asked of the proxy";
}

TEST_F(DownloaderTest, ChecksumFromTheChecksumFile) {
  const std::string body = "with a side file";
  up_.Serve("/s/pkg.msi", Reply{.body = body});
  // The side file is found at the package URL plus a dot and the checksum type's name. Its
  // trailing newline must not count as part of the digest.
  up_.Serve("/s/pkg.msi.MD5", Reply{.body = testsupport::Md5Hex(body) + "\n"});
  up_.Serve("/nos/pkg.msi", Reply{.body = body});
  auto cfg = Base(up_.URL("/s/pkg.msi"), "sum");
  // The type is set but the checksum is left empty, which is what makes the downloader fetch the
  // side file.
  cfg.CheckSumType = checksum::MD5();
  const auto r = svc_->Download(cfg);
  ASSERT_FALSE(r.Failed()) << r.Error.Text();
  EXPECT_EQ(up_.RequestsFor("/s/pkg.msi.MD5").size(), 1u);
  EXPECT_TRUE(fs::exists(fs::path(cfg.DownloadLocation) / "pkg.msi.MD5"));

  auto missing = Base(up_.URL("/nos/pkg.msi"), "nosum");
  missing.CheckSumType = checksum::SHA256();
  const auto m = svc_->Download(missing);
  // The package itself is available, so the 404 belongs to the missing checksum file. A download
  // whose requested checksum cannot be obtained fails instead of going through unchecked.
  EXPECT_EQ(m.ErrorCode, "HandleResponseFailed");
  EXPECT_EQ(m.Error.Text(), "Failed to download. StatusCode 404");
  EXPECT_EQ(up_.RequestsFor("/nos/pkg.msi.SHA256").size(), 1u);
}

// The body goes to a temporary file that takes the package's name only once verified: a file
// already stored under that name (hosted, maybe being sent) is never truncated by a fetch that
// fails, and the failed fetch leaves nothing of its own behind.
TEST_F(DownloaderTest, BodyCutShortByTheTimeLimitLeavesAStoredFileOfTheSameNameAlone) {
  // Ten chunks 300 ms apart take about three seconds, far beyond the 500 ms limit set below, so
  // the body is cut after some of it has arrived.
  up_.Serve("/slow/pkg.msi", Reply{.body = std::string(100, 'z'),
                                   .chunkSize = 10,
                                   .chunkDelay = std::chrono::milliseconds(300)});
  auto conf = ClientConfig();
  conf.TimeoutMillisecond = 500;
  auto svc = downloader::http::New(conf, webClient::kTLSClientType);
  auto cfg = Base(up_.URL("/slow/pkg.msi"));
  fs::create_directories(cfg.DownloadLocation);
  const std::string stored = cfg.DownloadLocation + kSep + "pkg.msi";
  std::ofstream(stored, std::ios::binary) << "hosted bytes";
  const auto r = svc->Download(cfg);
  EXPECT_EQ(r.ErrorCode, "HandleResponseFailed");
  EXPECT_NE(r.Error.Text().find("timeout"), std::string::npos) << r.Error.Text();
  EXPECT_EQ(r.Destination, stored);
  std::ifstream in(stored, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hosted bytes");
  // Lists the folder by name to show that the temporary file is gone as well, which reading the
  // stored file alone would not reveal.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cfg.DownloadLocation))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"pkg.msi"});
}

TEST(PartialName, OnlyTheTemporaryFormMatches) {
  const std::string made = downloader::NewPartialName();
  EXPECT_TRUE(downloader::IsPartialName(made)) << made;
  EXPECT_NE(made, downloader::NewPartialName());
  // Near misses, each wrong in one respect or more: no leading dot, nothing between dot and
  // suffix, hex digits without dashes, capital hex digits, and a shortened suffix. A stored
  // package must not be mistaken for a temporary file.
  for (const char* name :
       {"pkg.msi", "pkg.msi.partial", ".partial", ".0123456789abcdef0123456789abcdef0123.partial",
        ".01234567-89ab-cdef-0123-456789ABCDEF.partial",
        ".01234567-89ab-cdef-0123-456789abcdef.part"}) {
    EXPECT_FALSE(downloader::IsPartialName(name)) << name;
  }
}

TEST_F(DownloaderTest, UnwritableDirectoryIsAHandlingFailure) {
  up_.Serve("/w/pkg.msi", Reply{.body = "x"});
  fs::create_directories(root_);
  // A regular file in the parent position makes creating the folder fail whatever the user's
  // rights are, so the test also holds when run as root.
  std::ofstream(root_ / "blocker") << "a file where a directory should be";
  auto cfg = Base(up_.URL("/w/pkg.msi"));
  cfg.DownloadLocation = (root_ / "blocker" / "sub").string();
  const auto r = svc_->Download(cfg);
  EXPECT_EQ(r.ErrorCode, "HandleResponseFailed");
  EXPECT_FALSE(r.Error.Text().empty());
}

// What the machine refused (making the folder, creating, writing or renaming the file) is told
// apart from what the upstream did, by kind, with the system's kind of it kept.
TEST_F(DownloaderTest, FailuresOfThisMachineAreToldApartFromTheUpstreams) {
  up_.Serve("/m/pkg.msi", Reply{.body = "x"});
  up_.Serve("/m/missing.msi", Reply{.status = 404});
  up_.Serve("/m/reset.msi", Reply{.hangUp = true});
  std::ofstream(root_ / "blocker") << "a file where a directory should be";
  struct Case {
    std::string name, path, location, sum;
    bool local;
  } cases[] = {
      {"folder cannot be made", "/m/pkg.msi", (root_ / "blocker" / "sub").string(), "", true},
      {"upstream 404", "/m/missing.msi", (root_ / "a").string(), "", false},
      {"upstream hangs up", "/m/reset.msi", (root_ / "b").string(), "", false},
      {"checksum mismatch", "/m/pkg.msi", (root_ / "c").string(), testsupport::Md5Hex("other"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Base(up_.URL(c.path));
    cfg.DownloadLocation = c.location;
    if (!c.sum.empty()) {
      cfg.CheckSumType = checksum::MD5();
      cfg.CheckSum = c.sum;
    }
    // A checksum mismatch counts as the upstream's fault although it is detected here, after the
    // body has been written.
    const auto r = svc_->Download(cfg);
    ASSERT_TRUE(r.Failed());
    EXPECT_EQ(downloader::IsLocalFault(r.Error), c.local) << r.Error.Text();
  }
#ifdef __linux__
  // A folder that takes no file (immutable): the system's "permission denied", and nothing left.
  const fs::path sealed = root_ / "sealed";
  fs::create_directories(sealed);
  testsupport::ImmutableFolder guard(sealed.string());
  // The skip ends the test at this point. The table above has already run, and its failures would
  // still be reported.
  if (!guard.Set())
    GTEST_SKIP() << "a folder cannot be made immutable here (needs root and a file system that has "
                    "the flag)";
  auto cfg = Base(up_.URL("/m/pkg.msi"));
  cfg.DownloadLocation = sealed.string();
  const auto r = svc_->Download(cfg);
  // The flag comes off before the assertions, because an immutable folder could not be removed
  // together with the temporary directory.
  guard.Lift();
  ASSERT_TRUE(r.Failed());
  EXPECT_TRUE(downloader::IsLocalFault(r.Error)) << r.Error.Text();
  EXPECT_TRUE(r.Error.Is(platform::ErrPermission())) << r.Error.Text();
  EXPECT_TRUE(fs::is_empty(sealed));
#endif
}

#ifdef __linux__
// A real volume of 1 MiB that a body of 4 MiB fills (no budget bounds it): the write the system
// refuses is the machine's "no space left on device", and nothing of the body is left on it.
TEST_F(DownloaderTest, AFullVolumeIsAFaultOfThisMachineAndLeavesNothing) {
  const fs::path vol = root_ / "volume";
  fs::create_directories(vol);
  if (::mount("tmpfs", vol.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
    GTEST_SKIP() << "a small volume cannot be mounted here (needs root)";
  }
  // Unmounts on every way out, including an assertion that returns early. The detaching form
  // succeeds even while something still holds the volume, and it runs before the fixture removes
  // the directory that contains the mount point.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{vol.string()};
  up_.Serve("/full/pkg.msi", Reply{.generatedSize = 4 << 20});
  auto cfg = Base(up_.URL("/full/pkg.msi"));
  cfg.DownloadLocation = (vol / "pkg").string();
  cfg.Resume = true;  // a body cut by the volume is not one to continue
  const auto r = svc_->Download(cfg);
  ASSERT_TRUE(r.Failed());
  EXPECT_TRUE(downloader::IsLocalFault(r.Error)) << r.Error.Text();
  EXPECT_TRUE(r.Error.Is(platform::ErrNoSpace())) << r.Error.Text();
  // Having Resume set would normally keep a cut body. Here the partial file has to go, or it would
  // go on occupying the full volume.
  EXPECT_TRUE(fs::is_empty(vol / "pkg"));
}
#endif

TEST_F(DownloaderTest, ConcurrentDownloadsKeepTheirOwnHeaders) {
  up_.RedirectChain("/a", 2, Reply{.body = "a"});
  up_.RedirectChain("/b", 2, Reply{.body = "b"});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // The name is captured by value because each thread outlives the iteration that started it. The
  // service is shared between the threads while every download has its own configuration, since
  // Download modifies it.
  for (const std::string who : {"a", "b"}) {
    threads.emplace_back([&, who] {
      for (int i = 0; i < 10; ++i) {
        auto cfg = Base(up_.URL("/" + who + "/0"), who + std::to_string(i));
        cfg.Header = {{"x-owner", who}};
        if (svc_->Download(cfg).Failed()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The path's second character tells which thread sent the request: "/a/1" gives "a". Checking
  // the redirected requests too shows that headers do not leak between downloads running at once.
  for (const auto& r : up_.Requests())
    EXPECT_EQ(r.Header("x-owner"), r.path.substr(1, 1)) << r.target;
}

// ---- bodies cut short ----

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  // With the error code form, a folder that does not exist gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

using testsupport::FileOptions;
using testsupport::FileReply;
using testsupport::PatternBytes;

// A download of `url` into `sub` that continues bodies cut short, checked against the first `size`
// bytes of the pattern of `seed`.
downloader::Config Resumable(downloader::Config c, std::int64_t size, int seed = 0) {
  // The expected checksum covers the complete body, so a file joined from pieces passes only if
  // every byte belongs to the version that the seed selects.
  c.CheckSumType = checksum::SHA256();
  c.CheckSum = testsupport::Sha256Hex(PatternBytes(0, size, seed));
  c.Resume = true;
  return c;
}

TEST_F(DownloaderTest, ABodyCutShortIsContinuedWhereItStopped) {
  // Cutting 40 MiB every 8 MiB gives five answers, hence five requests of which four are
  // continuations.
  constexpr std::int64_t kMiB = 1 << 20, kSize = 40 * kMiB, kCut = 8 * kMiB;
  up_.ServeFile("/big/pkg.msi", FileOptions{.size = kSize, .etag = "\"v1\"", .cutEvery = kCut});
  auto cfg = Resumable(Base(up_.URL("/big/pkg.msi")), kSize);
  downloader::Progress last;
  // Each report overwrites the one before, so after the call this holds the final state.
  cfg.OnProgress = [&last](const downloader::Progress& p) { last = p; };
  const auto r = svc_->Download(cfg);
  ASSERT_FALSE(r.Failed()) << r.Error.Text();
  EXPECT_EQ(ReadFile(r.Destination), PatternBytes(0, kSize));
  // The allowance is a twentieth of the size, 42 MiB in all. Starting over even once after a cut
  // would exceed it.
  EXPECT_LE(up_.BodyBytesSent(), kSize + kSize / 20) << "the package was sent about once";
  const auto reqs = up_.RequestsFor("/big/pkg.msi");
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].Header("Range"), "");
  // Request i starts where the previous pieces ended, so the second asks for "bytes=8388608-".
  // If-Range carries the tag from the first answer, so a changed file is sent whole instead of as
  // a mismatched rest.
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].Header("Range"),
              "bytes=" + std::to_string(static_cast<std::int64_t>(i) * kCut) + "-")
        << i;
    EXPECT_EQ(reqs[i].Header("If-Range"), "\"v1\"") << i;
  }
  EXPECT_EQ(last.Received, kSize);
  EXPECT_EQ(last.Total, kSize);
  EXPECT_EQ(last.Resumes, 4);
  EXPECT_EQ(Names(cfg.DownloadLocation), std::vector<std::string>{"pkg.msi"});
}

// A kept body is continued only with the rest of the same file; whatever else the upstream answers
// starts the file over, and a file joined from two versions is never the result.
TEST_F(DownloaderTest, AKeptBodyIsContinuedOnlyWithTheRestOfTheSameFile) {
  constexpr std::int64_t kSize = 3 << 20, kCut = kSize / 2;
  const FileOptions v1{.size = kSize, .etag = "\"v1\""};
  const FileOptions v2{.size = kSize, .seed = 1, .etag = "\"v2\""};
  struct Case {
    std::string name;
    FileOptions first;                                   // the first answer, cut at kCut
    std::function<Reply(const RecordedRequest&)> later;  // every later answer
    int wantSeed;                                        // the version the file must hold
    std::size_t wantRequests;
    bool unchecked = false;  // checksum type NONE: nothing checks the joined file
  };
  // Takes its argument by value, so v1 stays uncut for the later answers that use it.
  auto cut = [&](FileOptions f) {
    f.cutEvery = kCut;
    return f;
  };
  const std::vector<Case> cases = {
      {"a date for validator",
       cut({.size = kSize, .lastModified = "Tue, 01 Dec 2026 10:00:00 GMT"}),
       [&](const RecordedRequest& r) {
         return FileReply(r, {.size = kSize, .lastModified = "Tue, 01 Dec 2026 10:00:00 GMT"});
       },
       0, 2},
      {"no ranges", cut({.size = kSize, .etag = "\"v1\"", .ranges = false}),
       [&](const RecordedRequest& r) {
         return FileReply(r, {.size = kSize, .etag = "\"v1\"", .ranges = false});
       },
       0, 2},
      {"changed, If-Range honoured", cut(v1),
       [&](const RecordedRequest& r) { return FileReply(r, v2); }, 1, 2},
      {"changed, 206 naming another tag", cut(v1),
       [&](const RecordedRequest& r) {
         // Dropping the condition makes the server honour the range even though the file has
         // changed. The 206 then names v2 while the kept half is v1; the mismatch discards that
         // half, and a third request fetches v2 whole.
         RecordedRequest unconditional = r;
         unconditional.headers.erase("if-range");
         return FileReply(unconditional, v2);
       },
       1, 3},
      {"changed under the same tag", cut(v1),
       [&](const RecordedRequest& r) {
         // Different bytes under an unchanged tag look like a valid continuation. The joined file
         // fails its checksum, and that is what leads to the third request.
         FileOptions liar = v2;
         liar.etag = v1.etag;
         return FileReply(r, liar);
       },
       1, 3},
      {"a range that does not fit", cut(v1),
       [&](const RecordedRequest& r) {
         // Changes the partial answer to cover bytes 0 to 3145727 although the request began at
         // 1572864. Appending it would repeat the first half, so the range in the answer has to be
         // compared with the one requested.
         Reply whole = FileReply(r, v1);
         if (whole.status == 206) {
           whole.generatedOffset = 0;
           whole.generatedSize = kSize;
           for (auto& [k, v] : whole.headers) {
             if (k == "Content-Range")
               v = "bytes 0-" + std::to_string(kSize - 1) + "/" + std::to_string(kSize);
           }
         }
         return whole;
       },
       0, 3},
      {"no checksum, changed, 206 without a tag", cut(v1),
       [&](const RecordedRequest& r) {
         // The 206 carries no tag and no checksum is set, so nothing could show that the halves
         // belong together. The kept half has to be given up without that proof.
         RecordedRequest unconditional = r;
         unconditional.headers.erase("if-range");
         return FileReply(unconditional, {.size = kSize, .seed = 1});
       },
       1, 3, true},
      {"no checksum, the rest under the same tag", cut(v1),
       [&](const RecordedRequest& r) { return FileReply(r, v1); }, 0, 2, true},
  };
  for (const auto& c : cases) {
    const std::string path = "/" + std::to_string(&c - cases.data()) + "/pkg.msi";
    // The handler stays registered with the server after this iteration ends and can run on
    // another thread, so the counter is shared and atomic, and the case is captured by copy.
    auto served = std::make_shared<std::atomic<int>>(0);
    up_.Handle(path, [c, served](const RecordedRequest& r) {
      return served->fetch_add(1) == 0 ? FileReply(r, c.first) : c.later(r);
    });
    auto cfg = Resumable(Base(up_.URL(path), "case" + std::to_string(&c - cases.data())), kSize,
                         c.wantSeed);
    // Resumable has set a checksum; removing it leaves the validator as the sole protection
    // against a mixed file.
    if (c.unchecked) {
      cfg.CheckSumType = checksum::NONE();
      cfg.CheckSum.clear();
    }
    const auto r = svc_->Download(cfg);
    ASSERT_FALSE(r.Failed()) << c.name << ": " << r.Error.Text();
    // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of 3 MiB each.
    EXPECT_TRUE(ReadFile(r.Destination) == PatternBytes(0, kSize, c.wantSeed)) << c.name;
    const auto reqs = up_.RequestsFor(path);
    EXPECT_EQ(reqs.size(), c.wantRequests) << c.name;
    if (reqs.size() >= 2)
      EXPECT_EQ(reqs[1].Header("Range"), "bytes=" + std::to_string(kCut) + "-") << c.name;
    if (reqs.size() >= 3)
      EXPECT_EQ(reqs[2].Header("Range"), "") << c.name << ": the third request starts over";
    EXPECT_EQ(Names(cfg.DownloadLocation), std::vector<std::string>{"pkg.msi"}) << c.name;
  }
}

// An upstream that ignores the range and drops every connection at the same point starts each
// answer over: the file never grows past what the attempt had, so the attempt ends after one answer
// that moved nothing on, and each later attempt asks once.
TEST_F(DownloaderTest, AnAnswerThatStartsOverIsNotContinuedAtOnce) {
  constexpr std::int64_t kSize = 4 << 20, kCut = 3 << 19;  // cut at 1.5 MiB
  up_.ServeFile("/whole/pkg.msi",
                FileOptions{.size = kSize, .etag = "\"w1\"", .ranges = false, .cutEvery = kCut});
  const auto base = Resumable(Base(up_.URL("/whole/pkg.msi")), kSize);
  // The first call sends two requests: the initial one, cut at 1.5 MiB, and a continuation that is
  // answered from the start and cut at the same point. Each later call finds 1.5 MiB on disk, asks
  // once, gains nothing and stops.
  const std::vector<std::size_t> wantRequests = {2, 3, 4};  // after each call
  for (std::size_t call = 0; call < wantRequests.size(); ++call) {
    SCOPED_TRACE("call " + std::to_string(call + 1));
    auto cfg = base;
    const auto r = svc_->Download(cfg);
    EXPECT_EQ(r.ErrorCode, "HandleResponseFailed");
    const auto reqs = up_.RequestsFor("/whole/pkg.msi");
    ASSERT_EQ(reqs.size(), wantRequests[call]);
    EXPECT_EQ(reqs.back().Header("Range"), "bytes=" + std::to_string(kCut) + "-");
    const auto kept = downloader::FindPartialBody(cfg.DownloadLocation);
    // The answer that started over must not leave less than was there before, so the kept length
    // stays at 1.5 MiB after every call.
    ASSERT_TRUE(kept) << "what arrived stays for the next attempt";
    EXPECT_EQ(kept->Have, kCut);
  }
  // Four answers of 1.5 MiB at most, which rules out a loop of repeated full transfers.
  EXPECT_LE(up_.BodyBytesSent(), 4 * kCut);
  // An upstream that honours the range moves the same kept body on: continued at once to the end.
  up_.ServeFile("/whole/pkg.msi", FileOptions{.size = kSize, .etag = "\"w1\"", .cutEvery = kCut});
  auto cfg = base;
  const auto r = svc_->Download(cfg);
  ASSERT_FALSE(r.Failed()) << r.Error.Text();
  EXPECT_EQ(ReadFile(r.Destination), PatternBytes(0, kSize));
  // The four earlier requests plus two new ones: from 1.5 MiB to 3 MiB, where the connection is
  // cut again, and from there to the end at 4 MiB.
  EXPECT_EQ(up_.RequestsFor("/whole/pkg.msi").size(), 4u + 2u);
}

TEST_F(DownloaderTest, ABodyWithoutAValidatorIsNotKept) {
  constexpr std::int64_t kSize = 3 << 20;
  auto served = std::make_shared<std::atomic<int>>(0);
  up_.Handle("/plain/pkg.msi", [served](const RecordedRequest& r) {
    // The first answer stops halfway and later ones run to the end. Neither a tag nor a
    // modification date is given, so the reply offers nothing to put into If-Range.
    return FileReply(r, {.size = kSize, .cutEvery = served->fetch_add(1) == 0 ? kSize / 2 : -1});
  });
  auto cfg = Resumable(Base(up_.URL("/plain/pkg.msi")), kSize);
  // Copied before the first call writes its chosen name into cfg, so the second call starts from
  // the same settings.
  auto again = cfg;
  const auto first = svc_->Download(cfg);
  EXPECT_EQ(first.ErrorCode, "HandleResponseFailed");
  EXPECT_TRUE(Names(cfg.DownloadLocation).empty())
      << "nothing could tell a later answer is the same file";
  const auto second = svc_->Download(again);
  ASSERT_FALSE(second.Failed()) << second.Error.Text();
  // An empty Range header shows that the second call asked for the whole file.
  EXPECT_EQ(up_.RequestsFor("/plain/pkg.msi").at(1).Header("Range"), "");
}

// A transfer that stops moving fails at the stall limit; what it brought is kept on disk for the
// next call (a later attempt, or the next run of the process) to continue.
TEST_F(DownloaderTest, AStalledBodyIsKeptAndTheNextCallContinuesIt) {
  constexpr std::int64_t kSize = 1 << 20, kFirst = 256 * 1024;
  auto served = std::make_shared<std::atomic<int>>(0);
  const FileOptions file{.size = kSize, .etag = "\"s1\""};
  up_.Handle("/stall/pkg.msi", [served, file](const RecordedRequest& r) {
    Reply reply = FileReply(r, file);
    if (served->fetch_add(1) == 0) {
      // The first chunk of 256 KiB arrives at once and the next would follow after 30 seconds. The
      // stall limit of one second ends the transfer in between, with exactly that chunk received.
      reply.chunkSize = kFirst;
      reply.chunkDelay = std::chrono::seconds(30);
    }
    return reply;
  });
  auto conf = ClientConfig();
  conf.StallTimeoutSecond = 1;
  auto svc = downloader::http::New(conf, webClient::kTLSClientType);
  auto cfg = Resumable(Base(up_.URL("/stall/pkg.msi")), kSize);
  auto next = cfg;
  const auto stalled = svc->Download(cfg);
  EXPECT_EQ(stalled.ErrorCode, "HandleResponseFailed");
  EXPECT_NE(stalled.Error.Text().find("stalled"), std::string::npos) << stalled.Error.Text();
  // The partial file is looked up by folder alone. Its length and tag are kept with it, which is
  // all a later call needs to form the Range and If-Range headers.
  const auto kept = downloader::FindPartialBody(cfg.DownloadLocation);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Have, kFirst);
  EXPECT_EQ(kept->ETag, "\"s1\"");

  const auto done = svc->Download(next);
  ASSERT_FALSE(done.Failed()) << done.Error.Text();
  EXPECT_EQ(ReadFile(done.Destination), PatternBytes(0, kSize));
  EXPECT_EQ(up_.RequestsFor("/stall/pkg.msi").at(1).Header("Range"),
            "bytes=" + std::to_string(kFirst) + "-");
  // After completion the partial file has become the package and no record of the interruption is
  // left beside it.
  EXPECT_EQ(Names(next.DownloadLocation), std::vector<std::string>{"pkg.msi"});
}

// Nothing limits how long a fetch takes as long as it moves; the stall limit is a minute.
TEST_F(DownloaderTest, APackageTricklingInForLongerThanAMinuteIsFetchedWithTheDefaultSettings) {
  // 140 bytes in chunks of 2 make 70 chunks, one second apart, so the transfer lasts about 70
  // seconds. That exceeds the one-minute stall limit as a whole while no single pause comes near
  // it. The test needs this real time to run.
  const std::string body(140, 't');
  up_.Serve("/trickle/pkg.msi",
            Reply{.body = body, .chunkSize = 2, .chunkDelay = std::chrono::milliseconds(1000)});
  auto svc = downloader::http::New(downloader::http::PackageDownloadClientConfig(),
                                   webClient::kTLSClientType);
  auto cfg = Base(up_.URL("/trickle/pkg.msi"));
  cfg.CheckSumType = checksum::SHA256();
  cfg.CheckSum = testsupport::Sha256Hex(body);
  const auto r = svc->Download(cfg);
  ASSERT_FALSE(r.Failed()) << r.Error.Text();
  EXPECT_EQ(ReadFile(r.Destination), body);
}

}  // namespace
