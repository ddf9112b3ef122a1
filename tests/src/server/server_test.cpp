/*
 * Runs the server on a loopback port and checks its replies together with the log, the reports to
 * the agent and the calls that reach the package manager. A test first sets the fixture's
 * configuration, limits, hooks and manager tables, then calls Start, then sends requests through
 * Fetch, RawExchange or sockets of its own. A download may begin after its reply has gone out, so
 * tests wait with WaitCalls before they look at the recorded calls. Package size, free space and
 * the list of reports are shared with the server's threads and are touched under probeMu.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>

#include "downloadmanager/local_faults.h"
#include "fixture.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "server/response.h"

namespace {

using namespace servertest;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Serves its own copy of a string in pieces as large as the caller's buffer allows. The end is
// reported as an error on the call after the last byte, never together with data: "abc" read with
// a buffer of two gives 2, then 1, then the end. An empty string ends at the first call.
class TextReader final : public io::Reader {
 public:
  explicit TextReader(std::string s) : s_(std::move(s)) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ >= s_.size()) return errors::Fail(errors::EndOfStream());
    const std::size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

// A well-formed checksum value of `digits` hexadecimal digits (64: SHA256, 40: SHA1, 32: MD5) that
// a test can tell apart by its label.
std::string Sum(std::string_view label, std::size_t digits = 64) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte of the label becomes two digits, high half first, so "v" (0x76) gives "76".
  for (unsigned char c : label) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  // Pads with zeros or cuts to the wanted length: Sum("x", 63) is "78" and 61 zeros. Only the
  // first half as many characters as there are digits count, so labels for MD5 values must differ
  // within their first 16 characters.
  out.resize(digits, '0');
  return out;
}

// The name under which a package is expected when the request gives no checksum: the digest of its
// URL.
std::string MD5Of(const std::string& s) {
  TextReader r(s);
  return checksum::NewMD5Service()->Calculate(r).value();
}

// An empty argument leaves its header out altogether, so it stands for a missing field and not for
// one with an empty value. A case that needs a field that is present but empty adds it by hand, as
// the one for forceDownload does. The defaults alone make a complete request.
Headers DownloadHeaders(const std::string& url = "http://upstream.invalid/pkg/p.msi",
                        const std::string& type = "SHA256",
                        const std::string& value = Sum("abc123"), const std::string& ep = "ep-1",
                        const std::string& host = "host-1") {
  Headers h;
  if (!url.empty()) h.emplace_back("url", url);
  if (!type.empty()) h.emplace_back("checksumType", type);
  if (!value.empty()) h.emplace_back("checksumValue", value);
  if (!ep.empty()) h.emplace_back("endpointID", ep);
  if (!host.empty()) h.emplace_back("hostName", host);
  return h;
}

// Opens a gate once, at the latest when the test body is left.
struct Gate {
  std::promise<void> p;
  // A promise hands out its future only once, so it is taken here and shared, which lets several
  // handler threads wait for the same opening. It must stay declared after the promise it is
  // initialised from.
  std::shared_future<void> f = p.get_future().share();
  bool opened = false;
  void Open() {
    // Setting a promise twice throws, and the destructor calls Open again after a test has already
    // opened the gate.
    if (!opened) p.set_value();
    opened = true;
  }
  // A test that is left early by a failed assertion still releases the server threads that wait in
  // its hook.
  ~Gate() { Open(); }
};

// The "/file/" address of an absolute path: "/file/srv/dl/a" on POSIX, "/file/C:\\dl\\a" on
// Windows.
std::string FileURL(const std::string& path) {
  return path.starts_with('/') ? "/file" + path : "/file/" + path;
}

// The wanted body is built by the server's own function, whose exact text has a test of its own.
// The tests here check which status, code and message are sent, not how they are spelled in JSON.
std::string Json(const std::string& status, int code, const std::string& message) {
  return server::PackageStatusJSON({status, code, message});
}

using ServiceTest = ServerFixture;

TEST_F(ServiceTest, HealthNotImplementedAndCommonHeaders) {
  Start();
  auto h = Fetch(port, "GET", "/health", {{"endpointID", "ep-9"}});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("content-type"), "application/json");
  // The uptime changes from run to run, so only the fixed text on both sides of it is compared.
  EXPECT_TRUE(h.body.starts_with("{\"code\":200,\"message\":\"gateway server uptime: ")) << h.body;
  EXPECT_TRUE(h.body.ends_with("s\"}\n")) << h.body;
  EXPECT_EQ(h.header("access-control-allow-origin"), "*");
  EXPECT_EQ(h.header("endpointid"), "ep-9");
  EXPECT_EQ(h.header("x-rate-limit-limit"), "1000.00");
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // value begins with the address. The port behind it is the client's and differs each time.
  EXPECT_EQ(h.header("x-rate-limit-request-remote-addr").rfind("127.0.0.1:", 0), 0u);

  auto n = Fetch(port, "GET", "/anything");
  EXPECT_EQ(n.status, 501);
  EXPECT_EQ(n.body, Json("DoesNotExists", 501, "invalid url!"));
  EXPECT_TRUE(n.hasHeader("endpointid")) << "present even when the request has none";

  // Any method is accepted; HEAD gets the headers only.
  EXPECT_EQ(Fetch(port, "POST", "/health").status, 200);
  EXPECT_EQ(Fetch(port, "OPTIONS", "/health").status, 200);
  auto head = Fetch(port, "HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // HEAD states the length a GET would have, although no body follows. The number depends on the
  // uptime text, so only zero is ruled out.
  EXPECT_NE(head.header("content-length"), "0");

  // The debug line of the logging layer, with the endpoint as transaction.
  bool found = false;
  for (auto& l : log->Find("DEBUG", "method: GET url: /health address: 127.0.0.1:"))
    found |= l.txn == "ep-9";
  EXPECT_TRUE(found);
}

TEST_F(ServiceTest, RateLimitPerAddressAndPath) {
  cfg.MaxConcurrentRequests = 2;
  Start();
  EXPECT_EQ(Fetch(port, "GET", "/health").status, 200);
  // With a limit of two the third request is refused. The forwarded address differs in the second
  // and third and opens no new bucket: the limiter counts the address of the connection and merely
  // repeats the header in its reply.
  EXPECT_EQ(Fetch(port, "GET", "/health", {{"X-Forwarded-For", "9.9.9.9"}}).status, 200);
  auto third = Fetch(port, "GET", "/health", {{"X-Forwarded-For", "8.8.8.8"}, {"endpointID", "e"}});
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, "You have reached maximum request limit.");
  EXPECT_EQ(third.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(third.header("x-rate-limit-limit"), "2.00");
  EXPECT_EQ(third.header("x-rate-limit-duration"), "1");
  EXPECT_EQ(third.header("x-rate-limit-request-forwarded-for"), "8.8.8.8");
  EXPECT_EQ(third.header("access-control-allow-origin"), "*");
  EXPECT_EQ(third.header("endpointid"), "e");
  // "/download/" has its own bucket; "/file/" is never limited.
  EXPECT_EQ(Fetch(port, "GET", "/download/").status, 412);
  // Four requests are twice the limit, yet each gets the 400 for a path outside the download
  // directory and none gets 429.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Fetch(port, "GET", "/file/nothing").status, 400);
}

TEST_F(ServiceTest, MultiplexerRedirects) {
  Start();
  struct Case {
    std::string target, location;
  };
  // A missing final slash is added, doubled slashes and dot segments are removed, and the query is
  // kept. "/a/./b/../health" is sent to "/a/health" although no handler has that path, because
  // cleaning comes before the choice of a handler.
  const std::vector<Case> cases = {
      {"/download", "/download/"},     {"/file?x=1", "/file/?x=1"},
      {"/download//", "/download/"},   {"/a/./b/../health", "/a/health"},
      {"/file//srv/x", "/file/srv/x"},
  };
  for (const auto& c : cases) {
    auto r = Fetch(port, "GET", c.target, {{"endpointID", "ep"}});
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("endpointid"), "ep");
    EXPECT_EQ(r.body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
  }
}

struct DownloadCase {
  std::string name;
  Headers headers;
  int status;
  std::string body;  // exact JSON body when not empty
  // True when the row must lead to one more call to the manager, whatever status the client gets.
  bool startsDownload = false;
};

TEST_F(ServiceTest, DownloadRepliesInTheirOrder) {
  // The manager's answers are keyed by the checksum value. A value without an entry counts as an
  // unknown package, for which a download is started.
  manager->files[Sum("downloading")] = {model::PackageState::Downloading};
  manager->files[Sum("black")] = {model::PackageState::Blacklisted};
  manager->files[Sum("weird")] = {model::PackageState::Unusable, "", "Deleted?"};
  manager->files[Sum("gone")] = {
      model::PackageState::Missing};  // downloaded, but the file was removed
  // The last fetch was stopped by a fault of the machine that still holds.
  model::PackageLookup full{model::PackageState::Missing}, sealed{model::PackageState::Missing};
  full.faultCode = "NotEnoughDiscSpace";
  full.faultText = "write /dl/p.msi: no space left on device";
  sealed.faultCode = "DownloadFolderUnusable";
  sealed.faultText = "open /dl/p.msi: permission denied";
  manager->files[Sum("full")] = full;
  manager->files[Sum("sealed")] = sealed;
  // The key is the checksum, a blank and the URL, so only this one URL of the blacklisted package
  // counts as being fetched. That is why the forced request for again.msi gets 422 while the one
  // for p.msi starts a download.
  manager->inFlight.insert(Sum("black") + " http://up/again.msi");
  Start();
  const std::string U = "http://up/p.msi";
  // Works on its own copy of the list, so a row can add a field without changing the headers of
  // another row.
  auto with = [&](Headers h, std::string k, std::string v) {
    h.emplace_back(std::move(k), std::move(v));
    return h;
  };
  // Faults in the request itself give 400 or 412 and start nothing; after that the state of the
  // package decides. Each bad checksum fails in one way only: 63 digits and a dot have the right
  // length but a wrong character, as do 39 digits and "g" for SHA1, while 40 good digits are too
  // long for MD5. The two rows with a fault of the machine answer 500 and still start a fetch, so
  // a later request can succeed once the fault is gone.
  const std::vector<DownloadCase> cases = {
      {"bad flag", with(DownloadHeaders(U), "forceDownload", "yes"), 400,
       Json("InvalidForceDownload", 400,
            "Failed to convert forceDownload flag to boolean with error: parsing \"yes\": invalid "
            "syntax")},
      {"unknown type", DownloadHeaders(U, "CRC32", "x"), 412,
       Json("DoesNotExists", 412,
            "checksum validation failed for checksumType: CRC32 checksumValue x with error: "
            "unsupported checksum "
            "type: CRC32")},
      {"missing value", DownloadHeaders(U, "SHA1", ""), 412,
       Json("DoesNotExists", 412,
            "invalid parameter passed in request header for checksumType SHA1 checksumValue: ")},
      {"value with a trailing dot", DownloadHeaders(U, "SHA256", Sum("x", 63) + "."), 412,
       Json("DoesNotExists", 412,
            "invalid parameter passed in request header for checksumType SHA256 checksumValue: " +
                Sum("x", 63) + ".")},
      {"value not hexadecimal", DownloadHeaders(U, "SHA1", Sum("x", 39) + "g"), 412,
       Json("DoesNotExists", 412,
            "invalid parameter passed in request header for checksumType SHA1 checksumValue: " +
                Sum("x", 39) + "g")},
      {"value of another type's length", DownloadHeaders(U, "MD5", Sum("x", 40)), 412,
       Json("DoesNotExists", 412,
            "invalid parameter passed in request header for checksumType MD5 checksumValue: " +
                Sum("x", 40))},
      {"value naming a parent folder", DownloadHeaders(U, "SHA256", ".."), 412,
       Json(
           "DoesNotExists", 412,
           "invalid parameter passed in request header for checksumType SHA256 checksumValue: ..")},
      {"missing host", DownloadHeaders(U, "SHA1", Sum("v", 40), "ep-1", ""), 412,
       Json("DoesNotExists", 412,
            "invalid parameter passed in request header url: " + U +
                " endpointID: ep-1 hostName:  ")},
      {"downloading", DownloadHeaders(U, "SHA256", Sum("downloading")), 404,
       Json("Downloading", 404, "package is being downloaded")},
      {"blacklisted", DownloadHeaders(U, "SHA256", Sum("black")), 422,
       Json("Blacklisted", 422, "package is black listed")},
      {"unexpected state", DownloadHeaders(U, "SHA256", Sum("weird")), 500,
       Json("DoesNotExists", 500, "something went wrong")},
      {"file removed", DownloadHeaders(U, "SHA256", Sum("gone")), 404,
       Json("DoesNotExists", 404, "package is being downloaded"), true},
      {"volume full: told so, and fetched again", DownloadHeaders(U, "SHA256", Sum("full")), 500,
       Json("NotEnoughDiscSpace", 500,
            "endpointID ep-1 downloading url " + U +
                " from gateway - write /dl/p.msi: no space left on device"),
       true},
      {"folder unusable: told so, and fetched again", DownloadHeaders(U, "SHA256", Sum("sealed")),
       500,
       Json("DownloadFolderUnusable", 500,
            "endpointID ep-1 downloading url " + U +
                " from gateway - open /dl/p.msi: permission denied"),
       true},
      {"forced over blacklist",
       with(DownloadHeaders(U, "SHA256", Sum("black")), "forceDownload", "TRUE"), 404,
       Json("Blacklisted", 404, "package is being downloaded"), true},
      {"forced but this url in flight",
       with(DownloadHeaders("http://up/again.msi", "SHA256", Sum("black")), "forceDownload", "1"),
       422, Json("Blacklisted", 422, "package is black listed")},
      {"empty flag is false", with(DownloadHeaders(U, "SHA256", Sum("black")), "forceDownload", ""),
       422, Json("Blacklisted", 422, "package is black listed")},
  };
  std::size_t started = 0;
  for (const auto& c : cases) {
    auto r = Fetch(port, "GET", "/download/", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // The rows share one server and its manager, so the wanted number of calls is a running total
    // and the order of the rows matters to it.
    if (c.startsDownload) ++started;
    EXPECT_EQ(manager->WaitCalls(started).size(), started) << c.name;
  }
  // Counted once more after the last row, in case a row that should start nothing caused a call
  // that came in late.
  EXPECT_EQ(manager->Calls().size(), started);
}

// A content hosted for another URL is redirected to at once unless the request forces a fetch of
// its own URL; a request for a content whose fetch runs joins it, with no size probe.
TEST_F(ServiceTest, HostedContentIsServedForAnyURLAndARunningFetchIsJoined) {
  const auto location =
      std::filesystem::path(cfg.DownloadPath) / "SHA256" / Sum("shared") / "pkg.msi";
  manager->hostedContent[Sum("shared")] = "/file/" + location.string();
  manager->running.insert(Sum("running"));
  // The hook runs on the server's threads while the test reads the counter, hence the atomic.
  std::atomic<int> probes{0};
  onProbe = [&] { ++probes; };
  Start();

  auto r = Fetch(port, "GET", "/download/",
                 DownloadHeaders("http://mirror/pkg.msi?sig=9", "SHA256", Sum("shared")));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), FileURL(location.string()));

  // The same hosted content again, now forced: the redirect is skipped and the request's own URL
  // is fetched as a new download rather than joined to another.
  auto h = DownloadHeaders("http://mirror/pkg.msi?sig=9", "SHA256", Sum("shared"));
  h.emplace_back("forceDownload", "true");
  r = Fetch(port, "GET", "/download/", h);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, Json("DoesNotExists", 404, "package is being downloaded"));
  auto calls = manager->WaitCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].force);
  EXPECT_FALSE(calls[0].joined);
  // The one probe belongs to the forced fetch, so the redirect before it asked for no size. The
  // number must still be 1 after the joined request below.
  EXPECT_EQ(probes.load(), 1);

  r = Fetch(port, "GET", "/download/",
            DownloadHeaders("http://other/pkg.msi", "SHA256", Sum("running")));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, Json("DoesNotExists", 404, "package is being downloaded"));
  calls = manager->WaitCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].joined);
  EXPECT_EQ(calls[1].url, "http://other/pkg.msi");
  EXPECT_EQ(probes.load(), 1);
}

TEST_F(ServiceTest, EveryCombinationOfMissingHeadersIsRefused) {
  Start();
  for (int mask = 0; mask < 32; ++mask) {
    Headers h;
    if (mask & 1) h.emplace_back("URL", "http://up/p.msi");  // names in any letter case
    if (mask & 2) h.emplace_back("CHECKSUMTYPE", "sha1");
    if (mask & 4) h.emplace_back("checksumvalue", Sum("v", 40));
    if (mask & 8) h.emplace_back("EndpointID", "ep");
    if (mask & 16) h.emplace_back("hostname", "h");
    // A checksum value is needed only when a type is given. Mask 25 (url, endpoint, host) is
    // complete without a checksum, mask 27 adds a type without its value and is refused, and mask
    // 29 has a value without a type and is accepted.
    const bool complete = (mask & (1 | 8 | 16)) == (1 | 8 | 16) && (!(mask & 2) || (mask & 4));
    auto r = Fetch(port, "GET", "/download/", h);
    // Here 404 is the sign of acceptance: the package is unknown and its download begins.
    EXPECT_EQ(r.status, complete ? 404 : 412) << mask;
  }
}

TEST_F(ServiceTest, StartedDownloadGetsCanonicalTypeAndACopyOfTheHeaders) {
  Start();
  // Type and value come in unusual letter case. Both have to be brought to one form before the
  // manager sees them, or the same content would count as two packages.
  auto h =
      DownloadHeaders("http://up/a.msi", "sha256", std::string(32, 'A') + std::string(32, 'b'));
  h.emplace_back("Authorization", "Bearer t");
  auto r = Fetch(port, "GET", "/download/", h);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, Json("DoesNotExists", 404, "package is being downloaded"));
  auto calls = manager->WaitCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].url, "http://up/a.msi");
  EXPECT_EQ(calls[0].checksum, std::string(32, 'a') + std::string(32, 'b'))
      << "one spelling: lower case";
  EXPECT_EQ(calls[0].type, "SHA256");
  EXPECT_EQ(calls[0].endpoint, "ep-1");
  EXPECT_EQ(calls[0].headers.at("Authorization"), std::vector<std::string>{"Bearer t"});
  // The manager gets the header map with canonical names, so the request's "endpointID" is found
  // as "Endpointid".
  EXPECT_EQ(calls[0].headers.at("Endpointid"), std::vector<std::string>{"ep-1"});

  // Type NONE (or none at all): the package is named by the digest of its URL.
  for (std::string type : {"", "none"}) {
    Fetch(port, "GET", "/download/", DownloadHeaders("http://up/b.msi", type, ""));
  }
  calls = manager->WaitCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].checksum, MD5Of("http://up/b.msi"));
  EXPECT_EQ(calls[1].type, "NONE");
  EXPECT_EQ(calls[2].checksum, MD5Of("http://up/b.msi"));

  // The request time is recorded for the endpoint.
  writer->Flush();
  ASSERT_TRUE(db->Has("ep-1"));
  EXPECT_EQ(db->Stats("ep-1").TotalBytesServed, 0);
}

TEST_F(ServiceTest, SizeAndSpaceChecks) {
  cfg.MaxAllowedSizeInMBInt = 1;
  Start();
  const std::string U = "http://up/big.msi";
  auto ask = [&](const std::string& value) {
    // Each step uses a checksum of its own, so that an earlier step cannot influence how the
    // package is seen.
    return Fetch(port, "GET", "/download/", DownloadHeaders(U, "MD5", Sum(value, 32)));
  };
  {
    std::lock_guard lock(probeMu);
    size = 2 * 1048576;
  }
  auto big = ask("v1");
  const std::string text = "endpointID ep-1 downloading url " + U +
                           " from gateway - download package size is 2MB, MaxAllowed size is 1MB";
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.body, Json("DownloadSizeTooLarge", 500, text));
  {
    std::lock_guard lock(probeMu);
    // The report joins code and text with a colon and goes out under the plugin's name, while the
    // log record below keeps the code apart and carries the endpoint as its transaction.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, "DownloadSizeTooLarge : " + text);
    EXPECT_EQ(reports[0].second, "GATEWAY-PLUGIN");
  }
  auto logged = log->Find("ERROR", text);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].code, "DownloadSizeTooLarge");
  EXPECT_EQ(logged[0].txn, "ep-1");

  {
    std::lock_guard lock(probeMu);
    // The limit is compared in whole MiB. One byte over 1 MiB still counts as 1 and passes the
    // size check, so it is the free space, one byte short, that refuses the request.
    size = 1048576 + 1;  // counts as 1 MiB
    freeBytes = 1048576;
  }
  auto space = ask("v2");
  EXPECT_EQ(space.status, 500);
  EXPECT_EQ(space.body, Json("NotEnoughDiscSpace", 500,
                             "endpointID ep-1 downloading url " + U +
                                 " from gateway - gateway does not have enough space to fetch "
                                 "package, disc space free "
                                 "1048576 bytes, package size 1048577 bytes"));
  {
    std::lock_guard lock(probeMu);
    freeBytes = 1048577;  // exactly the package's size
  }
  // The 404 means that the download starts: free space equal to the size is enough, and only less
  // is refused.
  EXPECT_EQ(ask("v3").status, 404);
  {
    std::lock_guard lock(probeMu);
    // A size that cannot be found out is no reason to refuse. The request goes through with a
    // warning in the log, and neither the size nor the space check stops it.
    sizeErr = "Status 404 Not Found";
  }
  EXPECT_EQ(ask("v4").status, 404);
  EXPECT_EQ(
      log->Find("WARN",
                "Download size could not be determined, but will attempt download: Status 404")
          .size(),
      1u);
  // Only v3 and v4 reached the manager; v1 failed on size and v2 on space.
  EXPECT_EQ(manager->WaitCalls(2).size(), 2u);
}

// A full volume refuses every request for want of space; the agent is told once, and again only
// once a fetch has written a package since (the volume had room again).
TEST_F(ServiceTest, AFullVolumeIsReportedOnceNotPerRequest) {
  downloadmanager::LocalFaults faults;
  // Note tells whether the cause is new since the last Clear, and that answer decides whether a
  // report goes out. The object outlives the single requests, which is how the second refusal
  // knows of the first.
  reportNoSpace = [&faults] { return faults.Note(downloadmanager::LocalFaults::Cause::NoSpace); };
  Start();
  {
    std::lock_guard lock(probeMu);
    size = 2 * 1048576;
    freeBytes = 1048576;
  }
  // Each value gives its own URL and checksum, so the refusals concern different packages and
  // still share one report.
  auto ask = [&](const std::string& value) {
    return Fetch(port, "GET", "/download/",
                 DownloadHeaders("http://up/p" + value + ".msi", "MD5", Sum(value, 32)));
  };
  for (const std::string v : {"a", "b", "c"}) {
    auto r = ask(v);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("NotEnoughDiscSpace"), std::string::npos) << r.body;
  }
  auto reported = [&] {
    std::lock_guard lock(probeMu);
    return reports;
  };
  ASSERT_EQ(reported().size(), 1u);
  EXPECT_EQ(
      reported()[0].first.rfind(
          "NotEnoughDiscSpace : endpointID ep-1 downloading url http://up/pa.msi from gateway - ",
          0),
      0u);
  // Only the report to the agent is held back. Each of the three refusals has its own log record.
  EXPECT_EQ(log->Find("ERROR", "gateway does not have enough space to fetch package").size(), 3u);
  // Clearing by hand takes the place of a fetch that has written a package. The volume is as full
  // as before, so the next request is refused and reported anew.
  faults.Clear();
  EXPECT_EQ(ask("d").status, 500);
  EXPECT_EQ(reported().size(), 2u);
  EXPECT_TRUE(manager->Calls().empty());
}

TEST_F(ServiceTest, NegativeSizeLimitNeverRefuses) {
  cfg.MaxAllowedSizeInMBInt = -1;
  Start();
  {
    std::lock_guard lock(probeMu);
    // A package of 1 TiB against 2 TiB of free space: the space check passes, so a refusal could
    // only come from the size limit.
    size = 1ull << 40;
    freeBytes = 1ull << 41;
  }
  EXPECT_EQ(Fetch(port, "GET", "/download/", DownloadHeaders()).status, 404);
}

TEST_F(ServiceTest, RedirectThenFileRoundTripCountsBytes) {
  const auto location = std::filesystem::path(cfg.DownloadPath) / "SHA256" / Sum("abc") / "pkg.bin";
  std::string content(300000, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values, so zeros, line breaks and high bytes
  // all have to survive the transfer.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteFile(location, content);
  manager->files[Sum("abc")] = {model::PackageState::Hosted, "/file/" + location.string()};
  Start();

  auto r = Fetch(port, "GET", "/download/",
                 DownloadHeaders("http://up/pkg.bin", "SHA256", Sum("abc"), "ep-7"));
  ASSERT_EQ(r.status, 302);
  const std::string loc = r.header("location");
  EXPECT_EQ(loc, FileURL(location.string())) << "the doubled slash is cleaned away";
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<a href=\"" + loc + "\">Found</a>.\n\n");

  auto f = Fetch(port, "GET", loc, {{"endpointID", "ep-7"}});
  ASSERT_EQ(f.status, 200);
  EXPECT_EQ(f.body, content);
  EXPECT_EQ(f.header("content-length"), std::to_string(content.size()));
  EXPECT_EQ(f.header("content-disposition"), "attachment; filename=\"pkg.bin\"");
  EXPECT_EQ(f.header("content-type"), "application/octet-stream");
  EXPECT_EQ(f.header("access-control-allow-origin"), "*");

  auto head = Fetch(port, "HEAD", loc, {{"endpointID", "ep-7"}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(content.size()));

  // Redirect, GET and HEAD all name ep-7, but only the GET's body may count, so the total must be
  // one file length and not two.
  const auto want = static_cast<std::int64_t>(content.size());
  EXPECT_EQ(CountedBytes(*db, *writer, "ep-7", want), want) << "HEAD sends no byte of the file";
}

// A stored file's name reaches the client as one quoted parameter (and, outside ASCII, in full
// as the extended one), however it is spelled.
TEST_F(ServiceTest, FileNamesGoOutQuoted) {
  struct Case {
    std::string name, disposition;
  };
  // A name within ASCII goes out in the quoted form alone, where a semicolon or an equals sign has
  // no meaning. The third name needs the extended form as well, since its first letter is only an
  // underscore in the quoted one.
  const std::vector<Case> cases = {
      {"plain.msi", R"(attachment; filename="plain.msi")"},
      {"setup.txt; filename=evil.exe", R"(attachment; filename="setup.txt; filename=evil.exe")"},
      {"\xc3\x9c"
       "ber setup.msi",
       R"(attachment; filename="_ber setup.msi"; filename*=UTF-8''%C3%9Cber%20setup.msi)"},
  };
  const auto dir = std::filesystem::path(cfg.DownloadPath) / "SHA256" / Sum("names");
  // Each file holds its own name as content, so the check of the body shows that the right file
  // was opened.
  for (const auto& c : cases) WriteFile(dir / platform::ToFsPath(c.name), c.name);
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The location is put together as text and then escaped, because blanks and bytes outside
    // ASCII cannot stand raw in a request target. The flag says whether backslashes separate, as
    // they do on Windows.
    const std::string location = platform::FromFsPath(dir) + platform::kPathSeparator + c.name;
    auto f = Fetch(port, "GET",
                   FileURL(server::EscapeFileLocation(location, platform::kPathSeparator == '\\')),
                   {{"endpointID", "ep-n"}});
    ASSERT_EQ(f.status, 200) << f.body;
    EXPECT_EQ(f.body, c.name);
    EXPECT_EQ(f.header("content-disposition"), c.disposition);
    // The name read back from the header must be the stored one, also where the quoted form alone
    // would have lost a letter.
    EXPECT_EQ(DispositionFileName(f.header("content-disposition")), c.name);
  }
}

TEST_F(ServiceTest, SmallTextFileAndRequestsWithoutEndpoint) {
  WriteFile(std::filesystem::path(cfg.DownloadPath) / "a.txt", "0123456789");
  Start();
  auto f = Fetch(port, "GET", FileURL(cfg.DownloadPath) + "/a.txt");
  ASSERT_EQ(f.status, 200);
  EXPECT_EQ(f.header("content-type"), "application/octet-stream");
  EXPECT_EQ(f.header("content-length"), "10");
  EXPECT_EQ(f.body, "0123456789");
  // Without an endpoint header the bytes are still counted, under the empty name.
  EXPECT_EQ(CountedBytes(*db, *writer, "", 10), 10);

  // Small files go out with the headers, larger ones are streamed: the same reply either way.
  for (std::size_t n :
       {std::size_t{511}, std::size_t{16384}, std::size_t{16385}, std::size_t{70000}}) {
    std::string content(n, 'a');
    // Puts a zero byte in the middle. For 511 bytes it sits at 255, inside the 512 bytes that are
    // sniffed, and makes the file binary. For 16384 bytes it sits at 8192, beyond them, so the
    // file counts as text.
    content[n / 2] = '\0';
    const std::string name = "f" + std::to_string(n) + ".bin";
    WriteFile(std::filesystem::path(cfg.DownloadPath) / name, content);
    auto got =
        Fetch(port, "GET", FileURL(cfg.DownloadPath) + "/" + name, {{"endpointID", "sizes"}});
    EXPECT_EQ(got.status, 200) << n;
    EXPECT_EQ(got.header("content-length"), std::to_string(n));
    EXPECT_TRUE(got.body == content) << n;
    EXPECT_EQ(got.header("content-type"),
              n > 512 ? "text/plain; charset=utf-8" : "application/octet-stream")
        << n;
    auto head = Fetch(port, "HEAD", FileURL(cfg.DownloadPath) + "/" + name);
    EXPECT_EQ(head.header("content-length"), std::to_string(n));
    EXPECT_TRUE(head.body.empty());
  }

  auto missing = Fetch(port, "GET", FileURL(cfg.DownloadPath) + "/MD5/x/nothere.msi");
  EXPECT_EQ(missing.status, 404);
  // The reply names only the last part of the path, not the directories on the gateway.
  EXPECT_EQ(missing.body, Json("DoesNotExists", 404, "package nothere.msi does not exist"));
  auto dir = Fetch(port, "GET", FileURL(cfg.DownloadPath) + "/");
  EXPECT_EQ(dir.status, 404) << "the download directory itself is no file";
}

// Follows redirects (at most three) and returns the final reply.
HttpReply Follow(std::uint16_t port, std::string target) {
  for (int i = 0; i < 3; ++i) {
    auto r = Fetch(port, "GET", target);
    if (r.status != 301) return r;
    target = r.header("location");
  }
  return {};
}

TEST_F(ServiceTest, PathsOutsideTheDownloadDirectoryAreRefused) {
  const std::string dl = cfg.DownloadPath;
  WriteFile(dir.Path() / "secret.txt", "secret");
  // A sibling whose name begins with that of the download directory. Comparing plain text prefixes
  // without the separator would take it for a path inside.
  WriteFile(dl + "-evil/secret.txt", "secret");
  Start();
  // The way up is written plainly, with escaped dots, with an escaped slash and with backslashes;
  // the other targets name an outside path directly.
  const std::vector<std::string> targets = {
      FileURL(dl) + "/../secret.txt",
      FileURL(dl) + "/%2e%2e/secret.txt",
      FileURL(dl) + "/%2E%2E%2Fsecret.txt",
      FileURL(dl) + "\\..\\secret.txt",
      FileURL(dl) + "-evil/secret.txt",
      FileURL(dir.Path().string()) + "/secret.txt",
      "/file/etc/passwd",
      "/file/../../etc/passwd",
  };
  // The status depends on the form of the target. "/file/../../etc/passwd" is redirected to
  // "/etc/passwd", which no handler serves, while a path that stays below "/file/" reaches the
  // check of the directory and gets 400.
  for (const auto& t : targets) {
    auto r = Follow(port, t);
    EXPECT_NE(r.status, 200) << t;
    // A 404 names the requested file, so its body would hold "secret" as well. The check thus also
    // asks that the path is refused before the file is looked for.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << t;
    if (r.status == 400) {
      EXPECT_EQ(r.body, Json("DoesNotExists", 400, "invalid file path")) << t;
    }
  }
  auto direct = Fetch(port, "GET", FileURL(dl) + "-evil/secret.txt");
  EXPECT_EQ(direct.status, 400);
  EXPECT_FALSE(log->Find("WARN", "which is outside the gateway download directory " + dl +
                                     " . Blocking the access.")
                   .empty());
}

TEST_F(ServiceTest, MalformedAndHostileRequests) {
  Start();
  // An oversized header block.
  const std::string big =
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n";
  EXPECT_TRUE(RawExchange(port, big).starts_with("HTTP/1.1 431 ")) << "header block over the limit";
  EXPECT_TRUE(RawExchange(port, "NONSENSE\r\n\r\n").starts_with("HTTP/1.1 400 "));
  EXPECT_TRUE(RawExchange(port, "GET /health HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400 "))
      << "no Host";
  EXPECT_TRUE(
      RawExchange(port, "GET /file/%zz HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 400 "));
  // A line break decoded from the path never ends the redirect's header block early.
  const auto split = RawExchange(
      port, "GET //a%0d%0aInjected:%20yes%00 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The doubled slash forces a redirect, so the decoded line break and zero byte would go into the
  // Location header. They have to be escaped again on the way out.
  EXPECT_TRUE(split.starts_with("HTTP/1.1 301 ")) << split;
  EXPECT_EQ(split.find("\r\nInjected"), std::string::npos) << split;
  // The asterisk addresses the server as a whole and is no path, so this request must not go
  // through cleaning and redirects.
  auto star = RawExchange(port, "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(star.starts_with("HTTP/1.1 200 ")) << star;
  // A POST with a body is handled like any other method.
  auto post = Fetch(port, "POST", "/download/", DownloadHeaders());
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(Fetch(port, "GET", "/health").status, 200) << "still serving";
}

// A request whose body's end or host could be read otherwise by a front end is answered 400 and
// its connection closed: what follows it on the connection (here a download request) never runs.
TEST_F(ServiceTest, AmbiguousFramingIsRefusedAndWhatFollowsNeverRuns) {
  Start();
  // A complete download request that would be looked up if the server went on reading after the
  // refused one.
  std::string next = "GET /download/ HTTP/1.1\r\nHost: x\r\n";
  for (const auto& [k, v] : DownloadHeaders()) next += k + ": " + v + "\r\n";
  next += "\r\n";
  struct Case {
    std::string what, head;  // the request line and its fields, without the blank line
    bool refused;
  };
  const std::string post = "POST /health HTTP/1.1\r\n";
  // Accepted framing is "chunked" exactly once and in HTTP/1.1 only, with a single well-formed
  // Host. Letter case and empty list elements do not matter. The target "X:80" agrees with the
  // host "x", since host names ignore case and 80 is the default port of http.
  const std::vector<Case> cases = {
      {"last coding not chunked", post + "Host: x\r\nTransfer-Encoding: chunked, identity", true},
      {"a coding before chunked", post + "Host: x\r\nTransfer-Encoding: gzip, chunked", true},
      {"identity alone", post + "Host: x\r\nTransfer-Encoding: identity", true},
      {"chunked twice", post + "Host: x\r\nTransfer-Encoding: chunked, chunked", true},
      {"codings over two fields",
       post + "Host: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked", true},
      {"chunked with a parameter", post + "Host: x\r\nTransfer-Encoding: chunked;q=1", true},
      {"chunked in HTTP/1.0", "POST /health HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked",
       true},
      {"the same Host twice", post + "Host: x\r\nHost: x", true},
      {"two different hosts", post + "Host: x\r\nHost: y", true},
      {"a host with a path", post + "Host: x/y", true},
      {"a host with user information", post + "Host: u@x", true},
      {"a host with a bad port", post + "Host: x:8o", true},
      {"absolute target naming another host",
       "POST http://other.invalid/health HTTP/1.1\r\nHost: x", true},
      // The same framings spelled as they should be are served.
      {"chunked", post + "Host: x\r\nTransfer-Encoding: chunked\r\nConnection: close", false},
      {"chunked in capitals, empty list elements",
       post + "Host: x\r\nTransfer-Encoding: , CHUNKED ,\r\nConnection: close", false},
      {"absolute target naming its Host",
       "POST http://X:80/health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close",
       false},
      {"bracketed address with a port",
       post + "Host: [::1]:8080\r\nTransfer-Encoding: chunked\r\nConnection: close", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A chunked body (none; five bytes for the case with a length), then a request of its own.
    const std::string reply =
        RawExchange(port, c.head + "\r\n\r\n0\r\n\r\n" + (c.refused ? next : ""));
    // Each reply begins with the protocol version, so counting that text counts the answered
    // requests. The served rows ask for the connection to be closed, so that the exchange comes to
    // an end.
    std::size_t replies = 0;
    for (std::size_t at = reply.find("HTTP/1."); at != std::string::npos;
         at = reply.find("HTTP/1.", at + 1))
      ++replies;
    EXPECT_EQ(replies, 1u) << reply;
    if (c.refused) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
      EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ") || reply.starts_with("HTTP/1.0 200 "))
          << reply;
    }
  }
  // Checked apart from the replies, since a second request could have run and had its reply lost
  // with the closed connection.
  EXPECT_TRUE(manager->Lookups().empty()) << "a request after a refused one ran";
}

// What a request carries is quoted by the service's log records: its decoded path can hold any
// byte, and each record stays one line of the real text format whatever it holds. (Header values
// cannot carry control bytes: the parser refuses them, and a folded line reads as a blank.)
TEST_F(ServiceTest, ControlBytesARequestCarriesNeverSplitALogRecord) {
  realLog = logger::Update(
      logger::Config{.Name = "server-forged-records-test", .LogLevel = logger::DEBUG});
  auto out = std::make_shared<testsupport::CaptureWriter>();
  realLog->SetWriter(out);
  Start();
  // A forged record without a slash: Windows would turn one into a backslash in the resolved path.
  const std::string forged =
      "2024-01-01 00:00:00.000000 h GATEWAY-PLUGIN GATEWAY-PLUGIN file.cpp:1: INFO   forged";
  std::string escaped = forged;
  // Blanks may not stand raw in a request target; the server decodes them back before it logs the
  // path. The loop ends because the replacement contains no blank itself.
  for (std::size_t at; (at = escaped.find(' ')) != std::string::npos;)
    escaped.replace(at, 1, "%20");
  // The decoded line feed stands directly before the forged text, so if it were written raw, that
  // text would begin a line of its own. An escape sequence for terminals and a DEL byte follow it.
  auto file =
      Fetch(port, "GET", FileURL(cfg.DownloadPath) + "/a%0a" + escaped + "%0d%0a%1b[2J%7f.bin",
            {{"endpointID", "ep-1"}});
  EXPECT_EQ(file.status, 404) << file.body;
  EXPECT_TRUE(RawExchange(port, "GET /health HTTP/1.1\r\nHost: x\r\nendpointID: a\x1b[2Jb\r\n\r\n")
                  .starts_with("HTTP/1.1 400 "));
  // A line that begins with a blank continues the field before it. The two parts are joined by one
  // blank, so the endpoint is "ep 2" and no line break is left in it.
  const auto folded = RawExchange(
      port, "GET /health HTTP/1.1\r\nHost: x\r\nendpointID: ep\r\n 2\r\nConnection: close\r\n\r\n");
  EXPECT_NE(folded.find("\r\nEndpointId: ep 2\r\n"), std::string::npos) << folded;
  // Everything must have reached the writer before its text is examined.
  ASSERT_FALSE(realLog->Sync());

  const std::string text = out->Text();
  ASSERT_TRUE(text.ends_with("\n")) << text;
  // The real format writes its dates with slashes and the forged one with hyphens, so a line that
  // starts with the forged text cannot match.
  const std::regex record(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [^\n]*)");
  std::size_t quoting = 0;
  for (std::size_t from = 0; from < text.size();) {
    // The text is known to end in a line feed, so the search always succeeds here and the loop
    // moves on with each turn.
    const std::size_t end = text.find('\n', from);
    const std::string line = text.substr(from, end - from);
    from = end + 1;
    EXPECT_TRUE(std::regex_match(line, record)) << "a line that is no record: " << line;
    EXPECT_FALSE(line.starts_with("2024-01-01 00:00:00.000000 h ")) << line;
    for (unsigned char c : line)
      EXPECT_FALSE(c < 0x20 || c == 0x7F) << "control byte " << int(c) << " in " << line;
    if (line.find(forged) != std::string::npos) {
      ++quoting;
      // The forged text may appear only in the middle of a record, with the control bytes around
      // it written out as visible escapes.
      EXPECT_NE(line.find("a\\n" + forged + "\\r\\n\\x1b[2J\\x7f.bin"), std::string::npos) << line;
    }
  }
  // The path as it is resolved, and the request's own record.
  EXPECT_GE(quoting, 2u) << text;
  EXPECT_NE(text.find(" ep-1 "), std::string::npos) << "the request's record, under its endpoint\n"
                                                    << text;
}

// A URL is bounded by what common servers take: a longer request target or "url" header is
// answered 414 before it is decoded, logged or stored, and nothing is fetched for it.
TEST_F(ServiceTest, URLsOverEightKiBAreAnswered414BeforeAnythingIsKeptOfThem) {
  Start();
  const std::string base = "http://upstream.invalid/pkg/";
  struct Case {
    // The limit itself is still allowed. A target of exactly that length reaches the router, which
    // knows no such path and answers 501, and such a url header starts a download and gets 404.
    // One byte more gives 414 for both.
    std::size_t length;
    int targetStatus, urlStatus;
  } cases[] = {{server::kMaxURLLength, 501, 404},
               {server::kMaxURLLength + 1, 414, 414},
               {400 * 1024, 414, 414}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // The two characters in front count towards the length, as does the base in the url below, so
    // both texts are exactly as long as the case says.
    const std::string target = "/x" + std::string(c.length - 2, 'p');
    const std::string reply =
        RawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.targetStatus) + " "))
        << reply.substr(0, 80);

    const std::string url = base + std::string(c.length - base.size(), 'u');
    const auto calls = manager->Calls().size();
    std::string request = "GET /download/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (const auto& [k, v] : DownloadHeaders(url, "SHA256", Sum(std::to_string(c.length))))
      request += k + ": " + v + "\r\n";
    const std::string r = RawExchange(port, request + "\r\n");
    EXPECT_TRUE(r.starts_with("HTTP/1.1 " + std::to_string(c.urlStatus) + " ")) << r.substr(0, 80);
    if (c.urlStatus == 414) {
      EXPECT_TRUE(
          r.ends_with("\r\n\r\n" + Json("DoesNotExists", 414, "url is longer than 8192 bytes")))
          << r;
      EXPECT_EQ(manager->Calls().size(), calls) << "nothing is fetched";
    } else {
      EXPECT_EQ(manager->WaitCalls(calls + 1).size(), calls + 1);
    }
  }
  // Neither long form reached a log record, whole or cut.
  for (const auto& l : log->Lines()) {
    // The accepted url may well be logged, and it holds as many filler letters as fit beside the
    // base. A run that is one letter longer can come only from a refused url.
    EXPECT_EQ(l.message.find(std::string(server::kMaxURLLength + 1 - base.size(), 'u')),
              std::string::npos)
        << l.message.substr(0, 120);
    EXPECT_EQ(l.message.find(std::string(server::kMaxURLLength, 'p')), std::string::npos)
        << l.message.substr(0, 120);
  }
  EXPECT_EQ(Fetch(port, "GET", "/health").status, 200) << "still serving";
}

namespace tcpnet = boost::asio;
using tcpnet::ip::tcp;

// A connection from `source` (an address of the loopback network) to the server.
std::unique_ptr<tcp::socket> ConnectFrom(tcpnet::io_context& ioc, const char* source,
                                         std::uint16_t port) {
  auto s = std::make_unique<tcp::socket>(ioc);
  s->open(tcp::v4());
  // Binding before connecting fixes the source address, by which the server tells hosts apart.
  // Port 0 leaves the choice of the port to the system.
  s->bind({tcpnet::ip::make_address(source), 0});
  s->connect({tcpnet::ip::make_address("127.0.0.1"), port});
  return s;
}

// One "/health" request on the connection, which stays open: the reply's status, 0 when the
// server closed the connection without one.
int AskHealth(tcp::socket& s) {
  namespace http = boost::beast::http;
  boost::system::error_code ec;
  const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  tcpnet::write(s, tcpnet::buffer(req), ec);
  if (ec) return 0;
  // The buffer lasts for one call, so bytes read beyond this reply would be lost. Only one request
  // may be under way on the connection at a time.
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res, ec);
  return ec ? 0 : res.result_int();
}

// Whether the server has closed the connection (without blocking).
bool ClosedByServer(tcp::socket& s) {
  boost::system::error_code ec;
  s.non_blocking(true, ec);
  char c;
  // Peeking leaves the byte where it is. Only "would block" means open and quiet; waiting data
  // would count as closed too, so the last reply must have been read in full. The socket stays
  // non-blocking, so AskHealth cannot be relied on for it afterwards.
  s.receive(tcpnet::buffer(&c, 1), tcp::socket::message_peek, ec);
  return ec != tcpnet::error::would_block;
}

// One host holding more idle keep-alive connections than it may, or than all may together: its
// idle ones are closed to make room, so it never holds more than its share, and another host (a
// second address of the loopback network) and the host itself are still served.
TEST_F(ServiceTest, AHostHoardingIdleConnectionsLeavesRoomForOthers) {
  struct Case {
    server::ConnectionLimits limits;
    // How many connections the host opens, and how many of them may be left at the end. With
    // limits of 200 in all and 20 per host, 60 connections shrink to 20; with 50 and 50, 80 shrink
    // to 50.
    std::size_t opened, held;
  } cases[] = {
      {{200, 20}, 60, 20},  // the host's own limit
      {{50, 50}, 80, 50},   // the limit of all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits.total);
    // Read by Start, so it has to be set before. Each case runs its own server and stops it at the
    // end of the loop.
    connections = c.limits;
    Start();
    tcpnet::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> hoard;
    for (std::size_t i = 0; i < c.opened; ++i) {
      hoard.push_back(ConnectFrom(ioc, "127.0.0.1", port));
      // Served, refused at a limit (503), or closed as an idle one before its request came.
      const int status = AskHealth(*hoard.back());
      EXPECT_TRUE(status == 200 || status == 503 || status == 0) << status;
    }
    auto stillOpen = [&] {
      return std::count_if(hoard.begin(), hoard.end(), [](auto& s) { return !ClosedByServer(*s); });
    };
    // The server closes idle connections in its own time, so the count is polled until it is low
    // enough, for 30 seconds at the longest.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (stillOpen() > static_cast<std::ptrdiff_t>(c.held) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(stillOpen(), static_cast<std::ptrdiff_t>(c.held));
    EXPECT_GT(stillOpen(), 0) << "the idle ones are closed only as far as needed";

    // Another host is served: at once, or (when it comes just as the last idle ones are on their
    // way out) after a refusal that asks it to come back.
    std::unique_ptr<tcp::socket> other;
    int first = 0;
    for (int attempt = 0; attempt < 50 && first != 200; ++attempt) {
      other = ConnectFrom(ioc, "127.0.0.2", port);
      first = AskHealth(*other);
      // A plain close without a reply is not accepted from the other host, since it holds no idle
      // connections that could be closed to make room.
      ASSERT_TRUE(first == 200 || first == 503) << first;
    }
    EXPECT_EQ(first, 200) << "another host is served";
    EXPECT_EQ(AskHealth(*other), 200) << "and keeps its connection";
    int again = 0;
    for (int attempt = 0; attempt < 100 && again != 200; ++attempt) {
      // Each attempt closes its connection at the end of the round, so the attempts do not add to
      // the hoard. A close without a reply may happen here, because the new connection can itself
      // be chosen as an idle one before its request arrives; the loop just tries again.
      auto more = ConnectFrom(ioc, "127.0.0.1", port);
      again = AskHealth(*more);
    }
    EXPECT_EQ(again, 200) << "the hoarding host itself is served on a new connection";
    hoard.clear();
    Stop();
  }
}

// One keep-alive connection through each way of waiting for a request: back to back (the read
// waits with a buffer), after a quiet spell (that read is stopped and the wait goes on without a
// buffer), two requests in one write, and a request that arrives in pieces.
TEST_F(ServiceTest, AKeepAliveConnectionIsAnsweredHoweverItsRequestsArrive) {
  Start();
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), port});
  const std::string ask = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Bytes received but not yet used. They are kept between calls because one read can bring the
  // end of one reply and the start of the next.
  std::string pending;
  // Reads until `n` whole replies have come, each with its status line.
  auto replies = [&](int n) {
    char buf[4096];
    int got = 0;
    for (;;) {
      for (std::size_t at; (at = pending.find("HTTP/1.1 200 OK\r\n")) != std::string::npos;) {
        const auto end = pending.find("\r\n\r\n", at);
        const auto len = pending.find("Content-Length: ", at);
        if (end == std::string::npos || len == std::string::npos) break;
        // The header name with its colon and blank is 16 characters long, so the number begins
        // right after them and stoul stops at the line's end. A reply is complete at the end of
        // its header block plus 4 bytes for the blank line plus this length.
        const std::size_t body = std::stoul(pending.substr(len + 16));
        if (pending.size() < end + 4 + body) break;
        pending.erase(0, end + 4 + body);
        if (++got == n) return true;
      }
      boost::system::error_code ec;
      const auto k = sock.read_some(net::buffer(buf), ec);
      // A closed connection gives a failed check instead of an endless wait.
      if (ec) return false;
      pending.append(buf, k);
    }
  };
  for (int i = 0; i < 5; ++i) {
    net::write(sock, net::buffer(ask));
    ASSERT_TRUE(replies(1)) << "back to back, request " << i;
  }
  std::this_thread::sleep_for(
      std::chrono::milliseconds(1600));  // longer than the warm period and a tick
  net::write(sock, net::buffer(ask));
  ASSERT_TRUE(replies(1)) << "after a quiet spell";
  net::write(sock, net::buffer(ask + ask));
  ASSERT_TRUE(replies(2)) << "two in one write";
  // Ten bytes are "GET /healt", so the pause falls in the middle of the request line.
  net::write(sock, net::buffer(ask.substr(0, 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  net::write(sock, net::buffer(ask.substr(10)));
  ASSERT_TRUE(replies(1)) << "in pieces";
  // A leftover byte would mean that the server sent more than one reply to a request.
  EXPECT_TRUE(pending.empty()) << pending;
}

// A connection's requests share the room their texts are read into: each request must see its own
// header fields only, however many the request before it had.
TEST_F(ServiceTest, EachRequestOfAKeepAliveConnectionSeesOnlyItsOwnHeaders) {
  manager->files[Sum("black")] = {model::PackageState::Blacklisted};
  Start();
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), port});
  std::string pending;
  auto ask = [&](const Headers& h) {
    std::string req = "GET /download/ HTTP/1.1\r\nHost: x\r\n";
    for (const auto& [k, v] : h) req += k + ": " + v + "\r\n";
    net::write(sock, net::buffer(req + "\r\n"));
    for (char buf[4096];;) {
      const auto end = pending.find("\r\n\r\n");
      const auto len = pending.find("Content-Length: ");
      // The length must stand before the end of the header block, so that the same text inside a
      // body is not taken for it.
      if (end != std::string::npos && len != std::string::npos && len < end) {
        const std::size_t total = end + 4 + std::stoul(pending.substr(len + 16));
        if (pending.size() >= total) {
          std::string reply = pending.substr(0, total);
          pending.erase(0, total);
          return reply;
        }
      }
      boost::system::error_code ec;
      const auto k = sock.read_some(net::buffer(buf), ec);
      // The returned text starts with no status line, so a broken connection fails the caller's
      // check and shows the reason.
      if (ec) return std::string("read failed: ") + ec.message();
      pending.append(buf, k);
    }
  };
  // A blacklisted package is answered at once and starts nothing, so 422 simply says that all
  // needed fields were seen.
  const auto complete = DownloadHeaders("http://up/p.msi", "SHA256", Sum("black"));
  EXPECT_TRUE(ask(complete).starts_with("HTTP/1.1 422 ")) << "all fields";
  // The host is missing now. If the one from the request before were still there, the answer would
  // be 422 again and not a refusal with an empty host name.
  const std::string fewer =
      ask(DownloadHeaders("http://up/p.msi", "SHA256", Sum("black"), "ep-2", ""));
  EXPECT_TRUE(fewer.starts_with("HTTP/1.1 412 ")) << fewer;
  EXPECT_NE(fewer.find("endpointID: ep-2 hostName:  "), std::string::npos) << fewer;
  const std::string none = ask({});
  EXPECT_TRUE(none.starts_with("HTTP/1.1 412 ")) << none;
  EXPECT_EQ(none.find("ep-2"), std::string::npos) << none;
  auto longer = complete;
  longer.emplace_back("X-Extra", std::string(300, 'x'));
  EXPECT_TRUE(ask(longer).starts_with("HTTP/1.1 422 ")) << "more fields than before";
}

TEST_F(ServiceTest, SlowHeadersAreCutOffWhileOthersAreServed) {
  limits.read = std::chrono::milliseconds(1500);
  Start();
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), port});
  // The blank line that ends the header block is left out, so the request stays incomplete however
  // many fields follow.
  net::write(sock, net::buffer(std::string("GET /health HTTP/1.1\r\nHost: x\r\n")));
  std::promise<std::string> got;
  // Reading blocks until the server closes the connection, so it has its own thread while the test
  // keeps writing. Whatever the server sends before closing is handed over at the end.
  std::thread reader([&] {
    std::string out;
    char buf[512];
    boost::system::error_code ec;
    for (;;) {
      const auto n = sock.read_some(net::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    got.set_value(out);
  });
  auto closed = got.get_future();
  // At 200 ms a line the limit of 1500 ms should end the connection after about eight lines; a
  // limit that started anew with each line would never do so. The bound of 150 lines ends the loop
  // after about 30 seconds.
  int lines = 0;
  // One header line every 200 ms: the request never completes; the read time-out ends it.
  while (closed.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready &&
         lines < 150) {
    boost::system::error_code ec;
    // The server may close the connection between the wait and this write, so an error here is no
    // failure; the loop ends when the reader reports the close.
    net::write(sock, net::buffer(std::string("X-Slow: 1\r\n")), ec);
    ++lines;
    if (lines == 3) {
      EXPECT_EQ(Fetch(port, "GET", "/health").status, 200) << "others are served meanwhile";
    }
  }
  EXPECT_LT(lines, 150) << "the connection was not closed";
  EXPECT_EQ(closed.get(), "") << "no reply to an incomplete request";
  reader.join();
}

TEST_F(ServiceTest, BlockedDownloadHandlingDoesNotStallOthers) {
  Gate gate;
  onProbe = [&] { gate.f.wait(); };  // the size probe of a new package waits on the network
  WriteFile(std::filesystem::path(cfg.DownloadPath) / "f.bin", "data");
  Start();
  // Fetch returns only with a reply, so each of the waiting requests needs a thread of its own.
  std::vector<std::future<HttpReply>> blocked;
  for (int i = 0; i < 4; ++i) {
    blocked.push_back(std::async(
        std::launch::async, [&] { return Fetch(port, "GET", "/download/", DownloadHeaders()); }));
  }
  // The gate is still shut, so these two replies can come only if waiting probes do not hold up
  // the handling of other connections.
  EXPECT_EQ(Fetch(port, "GET", "/health").status, 200);
  EXPECT_EQ(Fetch(port, "GET", FileURL(cfg.DownloadPath) + "/f.bin").status, 200);
  gate.Open();
  for (auto& b : blocked) EXPECT_EQ(b.get().status, 404);
}

TEST_F(ServiceTest, SlowButMovingTransferOutlivesTheStallLimitAndAStalledOneIsCut) {
  limits.fileStall = std::chrono::milliseconds(1000);
  const std::size_t size = 24u << 20;
  WriteFile(std::filesystem::path(cfg.DownloadPath) / "big.bin", std::string(size, 'z'));
  Start();
  namespace net = boost::asio;
  auto transfer = [&](bool stall) {
    net::io_context ioc;
    net::ip::tcp::socket sock(ioc);
    sock.open(net::ip::tcp::v4());
    // A small receive buffer, set before connecting, makes the sender feel soon that the client
    // reads slowly or not at all. A large one would hide the pause.
    sock.set_option(net::socket_base::receive_buffer_size(64 * 1024));
    sock.connect({net::ip::make_address("127.0.0.1"), port});
    net::write(sock, net::buffer("GET " + FileURL(cfg.DownloadPath) +
                                 "/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::size_t total = 0;
    std::vector<char> buf(64 * 1024);
    boost::system::error_code ec;
    const auto start = std::chrono::steady_clock::now();
    bool stalled = false;
    for (;;) {
      const auto n = sock.read_some(net::buffer(buf), ec);
      if (ec) break;
      total += n;
      if (stall && !stalled && total > (1u << 20)) {
        stalled = true;
        // After the first MiB the client rests for three times the stall limit, then reads what is
        // still on its way until the connection ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // the client stops reading
      } else if (!stall) {
        // A read brings at most 64 KiB, so 24 MiB take at least 384 reads, and with 8 ms each the
        // transfer lasts over 3 seconds against a limit of 1 second. Bytes keep moving all the
        // while.
        std::this_thread::sleep_for(std::chrono::milliseconds(8));  // slow reader
      }
      // The connection stays open after a complete transfer, so the slow reader stops by count.
      // The extra 100 bytes stand for headers, which are longer than that, and make sure that the
      // whole file has come.
      if (total >= size + 100 && !stall) break;
    }
    return std::make_pair(total, std::chrono::steady_clock::now() - start);
  };
  auto [moving, took] = transfer(false);
  EXPECT_GT(moving, size) << "headers plus the whole file";
  EXPECT_GT(took, limits.fileStall) << "the transfer did outlast the stall limit";
  auto [cut, unused] = transfer(true);
  EXPECT_LT(cut, size) << "a transfer that made no progress for the stall limit is cut off";
  EXPECT_EQ(Fetch(port, "GET", "/health").status, 200);
}

TEST_F(ServiceTest, ListenFailureIsReportedToTheAgent) {
  Start();
  config::Config c2 = cfg;
  // The port of the server that is already running, so the second one cannot listen.
  c2.Port = port;
  std::vector<std::pair<std::string, std::string>> sent;
  server::HTTPServerParts parts;
  parts.config = std::make_shared<config::Config>(c2);
  parts.log = log;
  parts.reporter = [&](const std::string& text, const std::string& txn) {
    sent.emplace_back(text, txn);
    // An error object with nothing in it means success and is logged as the nil text checked
    // below.
    return server::ReportOutcome{errors::Error(), "reply-text"};
  };
  auto second = std::make_shared<server::HTTPServer>(std::move(parts));
  second->StartHTTPServer(contextutil::Context::Background());  // returns: the port is taken
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].first.starts_with(
      "Starting HTTP Server failed with error: listen tcp 127.0.0.1:" + std::to_string(port) +
      ": "))
      << sent[0].first;
  EXPECT_EQ(sent[0].second, "GATEWAY-PLUGIN");
  auto err = log->Find("ERROR", "Starting HTTP Server failed with error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].code, "HTTPServerFailed");
  EXPECT_EQ(log->Find("INFO", "sent error to agentCore: <nil>, got response: reply-text").size(),
            1u);
  // Zero is the answer when no port is being listened on.
  EXPECT_EQ(second->WaitListening(std::chrono::milliseconds(1)), 0);
}

TEST_F(ServiceTest, ShutdownFinishesActiveRequestsAndRefusesNewOnes) {
  Gate gate;
  std::promise<void> inside;
  std::atomic<bool> first{true};
  onProbe = [&] {
    // Only the first probe signals and waits. The exchange lets exactly one caller through, since
    // setting the promise a second time would throw.
    if (first.exchange(false)) {
      inside.set_value();
      gate.f.wait();
    }
  };
  Start();
  // An idle keep-alive connection.
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket idle(ioc);
  idle.connect({net::ip::make_address("127.0.0.1"), port});

  auto active = std::async(std::launch::async,
                           [&] { return Fetch(port, "GET", "/download/", DownloadHeaders()); });
  // The request has to be inside its handler before the shutdown begins; otherwise it could be
  // turned away as a new one.
  inside.get_future().wait();
  cancelFn();
  // The idle connection is closed by the shutdown.
  char b;
  boost::system::error_code ec;
  // Blocks until the server closes this connection. The gate is still shut, so the idle connection
  // must go without waiting for the active request.
  idle.read_some(net::buffer(&b, 1), ec);
  EXPECT_TRUE(ec) << "idle connection closed";
  gate.Open();
  auto r = active.get();
  EXPECT_EQ(r.status, 404) << "the request in progress got its reply";
  // The client is told not to send another request on this connection, since the server is on its
  // way out.
  EXPECT_EQ(r.header("connection"), "close");
  // The server has finished only when its thread ends; the log records and the refused connection
  // below are checked after that.
  runner.join();
  EXPECT_EQ(log->Find("INFO", "shutdown request (/shutdown context canceled)").size(), 1u);
  EXPECT_TRUE(log->Find("ERROR", "could not gracefully shutdown").empty());
  net::ip::tcp::socket late(ioc);
  late.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec) << "new connections are refused";
}

}  // namespace
