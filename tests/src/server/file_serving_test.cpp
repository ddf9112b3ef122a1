// "/file/" as download clients use it: byte ranges, validators and conditional requests, HEAD, the
// bytes an endpoint is credited with, slow and pausing readers, "Expect: 100-continue", and the
// real clients administrators try it with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "platform/process.h"
#include "server/ranges.h"

namespace {

using namespace servertest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using FileServing = ServerFixture;

// Puts exactly one slash between "/file" and the path: "/tmp/x" becomes "/file/tmp/x", while a
// Windows path such as "C:\x" has no leading slash and gets one.
std::string Target(const fs::path& p) {
  const std::string s = p.string();
  return s.starts_with('/') ? "/file" + s : "/file/" + s;
}

// Lets a comparison notice bytes from a wrong offset, which a constant fill would hide. 7 and 26
// share no factor, so 26 neighbours within a block of 4096 are all different letters, and i / 4096
// shifts the sequence at each new block. Indexes 0, 1 and 2 give 'a', 'h' and 'o'; index 4096
// gives (28672 + 1) % 26 = 21, 'v'.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// A package file of the download folder: <download>/SHA256/abc/<name>.
fs::path Package(const config::Config& cfg, const std::string& name, const std::string& content) {
  // The two folder names matter beyond the location: the validator test expects them in the entity
  // tag, as "sha256-abc-" followed by the size.
  const auto p = fs::path(cfg.DownloadPath) / "SHA256" / "abc" / name;
  WriteFile(p, content);
  return p;
}

TEST(ByteRanges, ParsedAsTheStandardSays) {
  using server::RangeRequest;
  struct Case {
    const char* header;
    RangeRequest::Kind kind;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  };
  // All cases are for a file of 1000 bytes, whose last byte is 999. A suffix counts from the end,
  // so "-10" starts at 1000 - 10 = 990, and "-5000" is cut to the whole file. A list is
  // unsatisfiable when none of its ranges touches the file. Malformed, overlapping or too many
  // ranges (the last case has seventeen) make the header count as absent, and the whole file is
  // served.
  const std::vector<Case> cases = {
      {"bytes=0-99", RangeRequest::kRanges, {{0, 99}}},
      {"bytes=990-", RangeRequest::kRanges, {{990, 999}}},
      {"bytes=-10", RangeRequest::kRanges, {{990, 999}}},
      {"bytes=-5000", RangeRequest::kRanges, {{0, 999}}},
      {"bytes=990-5000", RangeRequest::kRanges, {{990, 999}}},
      {"Bytes = 0-0 , 10-19", RangeRequest::kRanges, {{0, 0}, {10, 19}}},
      {"bytes=1000-", RangeRequest::kUnsatisfiable, {}},
      {"bytes=-0", RangeRequest::kUnsatisfiable, {}},
      {"bytes=2000-3000,1000-", RangeRequest::kUnsatisfiable, {}},
      {"bytes=5-1", RangeRequest::kWhole, {}},
      {"bytes=abc", RangeRequest::kWhole, {}},
      {"bytes=", RangeRequest::kWhole, {}},
      {"items=0-1", RangeRequest::kWhole, {}},
      {"bytes=0-10,5-20", RangeRequest::kWhole, {}},  // overlapping
      {"bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16,18-18,20-20,22-22,24-24,26-26,28-28,30-"
       "30,32-32",
       RangeRequest::kWhole,
       {}},
  };
  for (const auto& c : cases) {
    const auto got = server::ParseRange(c.header, 1000);
    EXPECT_EQ(got.kind, c.kind) << c.header;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    // Both ends are inclusive, so {0, 0} is one byte and not an empty range.
    for (const auto& r : got.ranges) ranges.emplace_back(r.first, r.last);
    // Only kRanges has its list compared; for the other two kinds the kind is the whole answer.
    if (c.kind == RangeRequest::kRanges) EXPECT_EQ(ranges, c.ranges) << c.header;
  }
  EXPECT_EQ(server::ParseRange("bytes=0-", 0).kind, RangeRequest::kUnsatisfiable)
      << "an empty file has no byte to give";
}

TEST(HTTPDates, ReadInEveryFormAndWrittenInOne) {
  // The three spellings name the same second. The last one carries no zone and is still read as
  // GMT.
  EXPECT_EQ(server::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(server::ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(server::ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_FALSE(server::ParseHTTPDate("yesterday"));
  // Any zone but GMT is tested as a refusal: converting CET or ignoring it would both return a
  // value here.
  EXPECT_FALSE(server::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 CET"));
  EXPECT_EQ(server::FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST_F(FileServing, RangesGetExactlyTheirBytes) {
  const std::string big = Pattern(100000), small = Pattern(1000);
  const auto bigPath = Package(cfg, "big.bin", big), smallPath = Package(cfg, "small.bin", small);
  Start();
  // This reply has to come first: its entity tag and date go into the If-Range cases, and its
  // content type into the expected multipart body.
  const auto whole = Fetch(port, "GET", Target(bigPath));
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  const std::string etag = whole.header("etag"), date = whole.header("last-modified");
  struct Case {
    std::string name;
    fs::path file;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string contentRange;
    std::string body;
  };
  // If-Range keeps the range only when its validator matches the file as it is now; otherwise the
  // client would join new bytes to an old part, so the reply is the whole file with 200. A weak
  // tag does not count as a match even when the rest of it is equal, since it does not promise
  // identical bytes.
  const std::vector<Case> cases = {
      {"first bytes",
       bigPath,
       {{"Range", "bytes=0-99"}},
       206,
       "bytes 0-99/100000",
       big.substr(0, 100)},
      {"from an offset",
       bigPath,
       {{"Range", "bytes=99990-"}},
       206,
       "bytes 99990-99999/100000",
       big.substr(99990)},
      {"the last bytes",
       bigPath,
       {{"Range", "bytes=-10"}},
       206,
       "bytes 99990-99999/100000",
       big.substr(99990)},
      {"a last byte past the end",
       bigPath,
       {{"Range", "bytes=50000-200000"}},
       206,
       "bytes 50000-99999/100000",
       big.substr(50000)},
      {"a small file's range",
       smallPath,
       {{"Range", "bytes=10-19"}},
       206,
       "bytes 10-19/1000",
       small.substr(10, 10)},
      {"past the end", bigPath, {{"Range", "bytes=100000-"}}, 416, "bytes */100000", ""},
      {"malformed", bigPath, {{"Range", "bytes=x-y"}}, 200, "", big},
      {"overlapping", bigPath, {{"Range", "bytes=0-10,5-20"}}, 200, "", big},
      {"If-Range with the entity tag",
       bigPath,
       {{"Range", "bytes=0-9"}, {"If-Range", etag}},
       206,
       "bytes 0-9/100000",
       big.substr(0, 10)},
      {"If-Range with the date",
       bigPath,
       {{"Range", "bytes=0-9"}, {"If-Range", date}},
       206,
       "bytes 0-9/100000",
       big.substr(0, 10)},
      {"If-Range with a stale tag",
       bigPath,
       {{"Range", "bytes=0-9"}, {"If-Range", "\"stale\""}},
       200,
       "",
       big},
      {"If-Range with a weak tag",
       bigPath,
       {{"Range", "bytes=0-9"}, {"If-Range", "W/" + etag}},
       200,
       "",
       big},
      {"If-Range with another date",
       bigPath,
       {{"Range", "bytes=0-9"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       200,
       "",
       big},
  };
  for (const auto& c : cases) {
    const auto r = Fetch(port, "GET", Target(c.file), c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("content-range"), c.contentRange) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size instead of up to 100000 bytes
    // of body.
    EXPECT_TRUE(r.body == c.body) << c.name << ": " << r.body.size() << " bytes";
    // Holds for every status: the 416 reply has no body and has to say 0.
    EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size())) << c.name;
  }

  // Several ranges: one part each, in the order asked.
  const auto multi = Fetch(port, "GET", Target(bigPath), {{"Range", "bytes=50-59,0-9"}});
  ASSERT_EQ(multi.status, 206);
  const std::string type = multi.header("content-type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  // The server picks the boundary, so the expected body can only be built once the header has been
  // read.
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string part =
      "\r\nContent-Type: " + whole.header("content-type") + "\r\nContent-Range: bytes ";
  // Each part is a delimiter line, its own headers, an empty line and 10 bytes of the file; the
  // last delimiter ends in two more dashes. The ranges stay in the order asked, 50-59 before 0-9.
  // Content-Length must cover this framing as well as the 20 bytes, so any change to it shows up
  // twice.
  const std::string want = "\r\n--" + boundary + part + "50-59/100000\r\n\r\n" +
                           big.substr(50, 10) + "\r\n--" + boundary + part + "0-9/100000\r\n\r\n" +
                           big.substr(0, 10) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(multi.body, want);
  EXPECT_EQ(multi.header("content-length"), std::to_string(want.size()));
}

TEST_F(FileServing, ValidatorsAnswerConditionalRequestsAndHeadMatchesGet) {
  const auto path = Package(cfg, "pkg.bin", Pattern(100000));
  Start();
  const auto get = Fetch(port, "GET", Target(path));
  ASSERT_EQ(get.status, 200);
  const std::string etag = get.header("etag"), date = get.header("last-modified");
  // The last part is the size in hexadecimal: 0x186a0 is 100000. A file of another size therefore
  // gets another tag even under the same checksum folder.
  EXPECT_EQ(etag, "\"sha256-abc-186a0\"") << "the package's checksum and size";
  std::error_code ec;
  // The file clock may have another epoch than the system clock, hence the conversion. The
  // fraction is cut off because an HTTP date holds whole seconds only.
  const auto mtime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(fs::last_write_time(path, ec)).time_since_epoch());
  EXPECT_EQ(server::ParseHTTPDate(date), mtime.count());

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Unlike If-Range, If-None-Match compares weakly, so the tag with W/ in front still gives 304,
  // and so does any entry of a list. When both conditions are sent, If-Modified-Since is ignored:
  // the last case would be 304 by its date, but the other tag makes it 200.
  const std::vector<Case> cases = {
      {"If-None-Match with the tag", {{"If-None-Match", etag}}, 304},
      {"If-None-Match in a list, weakly", {{"If-None-Match", "\"x\", W/" + etag}}, 304},
      {"If-None-Match any", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match with another tag", {{"If-None-Match", "\"other\""}}, 200},
      {"If-Modified-Since the date", {{"If-Modified-Since", date}}, 304},
      {"If-Modified-Since earlier",
       {{"If-Modified-Since", server::FormatHTTPDate(mtime.count() - 3600)}},
       200},
      {"If-None-Match decides over If-Modified-Since",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", date}},
       200},
  };
  for (const auto& c : cases) {
    const auto r = Fetch(port, "GET", Target(path), c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The tag is expected on the 304 replies too, so that a cache can tell which stored copy is
    // confirmed.
    EXPECT_EQ(r.header("etag"), etag) << c.name;
    if (c.status == 304) EXPECT_TRUE(r.body.empty()) << c.name;
  }

  const auto head = Fetch(port, "HEAD", Target(path));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // A client may plan its download from a HEAD, so these headers must be the ones a GET would
  // carry, including a Content-Length for a body that is not sent.
  for (const char* name : {"content-length", "content-type", "content-disposition", "etag",
                           "last-modified", "accept-ranges"}) {
    EXPECT_EQ(head.header(name), get.header(name)) << name;
  }
  // The length is that of the range, 100, and not that of the file.
  const auto headRange = Fetch(port, "HEAD", Target(path), {{"Range", "bytes=0-99"}});
  EXPECT_EQ(headRange.status, 206);
  EXPECT_EQ(headRange.header("content-length"), "100");
}

// The bytes of a file request that reach the network, counted when the reply ends.
TEST_F(FileServing, AnEndpointIsCreditedWithTheBytesThatWentOut) {
  const auto path = Package(cfg, "pkg.bin", Pattern(100000));
  // 32 MiB is far more than the client reads before it hangs up. A small file could be handed to
  // the network completely before the server notices.
  const std::size_t bigSize = 32u << 20;
  const auto bigPath = Package(cfg, "big.bin", std::string(bigSize, 'b'));
  Start();
  const std::vector<std::pair<std::string, std::string>> ep = {{"endpointID", "ep-1"}};
  // Adds the endpoint header to a request's own headers, so the requests sent with it or with ep
  // alone are all summed under ep-1.
  auto with = [&](std::vector<std::pair<std::string, std::string>> h) {
    h.insert(h.end(), ep.begin(), ep.end());
    return h;
  };
  EXPECT_EQ(Fetch(port, "GET", Target(path), with({{"Range", "bytes=0-99"}})).status, 206);  // 100
  EXPECT_EQ(Fetch(port, "GET", Target(path), with({{"Range", "bytes=0-9,50-59"}})).status,
            206);                                                                           // 20
  EXPECT_EQ(Fetch(port, "HEAD", Target(path), ep).status, 200);                             // 0
  EXPECT_EQ(Fetch(port, "GET", Target(path), with({{"If-None-Match", "*"}})).status, 304);  // 0
  EXPECT_EQ(Fetch(port, "GET", Target(path), with({{"Range", "bytes=200000-"}})).status, 416);  // 0
  EXPECT_EQ(Fetch(port, "GET", Target(path), ep).status, 200);  // 100000
  // Has an endpoint of its own, so that its row can only come from this one HEAD.
  EXPECT_EQ(Fetch(port, "HEAD", Target(path), {{"endpointID", "ep-head"}}).status, 200);
  // A client that hangs up after a megabyte of a large file.
  const std::size_t read = ReadPaced(
      port, "GET " + Target(bigPath) + " HTTP/1.1\r\nHost: x\r\nendpointID: ep-cut\r\n\r\n",
      [](std::size_t total) { return total < (1u << 20); });
  // The server sees the hang-up at its next write.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The row for ep-cut does not exist until the server has noticed the hang-up and the writer has
  // stored the count. Each round flushes the writer and looks again, for at most 60 seconds.
  while (!db->Has("ep-cut") && std::chrono::steady_clock::now() < deadline) {
    writer->Flush();
    std::this_thread::sleep_for(20ms);
  }
  // The two-range reply counts as 20 bytes: the boundaries and part headers around the data are
  // not credited.
  EXPECT_EQ(CountedBytes(*db, *writer, "ep-1", 100 + 20 + 100000), 100 + 20 + 100000);
  EXPECT_EQ(db->Stats("ep-head").TotalBytesServed, 0);
  EXPECT_TRUE(db->Has("ep-head")) << "a HEAD still sets the endpoint's last request";
  const auto cut = db->Stats("ep-cut").TotalBytesServed;
  // read includes the reply's headers, which are not credited; 1000 bytes are allowed for them.
  // The count may lie above read, as bytes sent but never read by the client went out too.
  EXPECT_GE(cut, static_cast<std::int64_t>(read) - 1000)
      << "what the client read, its headers aside";
  EXPECT_LT(cut, static_cast<std::int64_t>(bigSize))
      << "a transfer cut short counts what went out, not the file";
}

// A reader that pauses half a minute and one that reads at 300 KiB/s both get the whole file.
TEST_F(FileServing, APausingReaderAndASlowOneKeepTheirTransfers) {
  const std::size_t size = 6u << 20;
  const auto path = Package(cfg, "slow.bin", std::string(size, 's'));
  Start();
  // "Connection: close" makes the server end the connection after the file, which is how the
  // reader learns that the transfer is over.
  const std::string request =
      "GET " + Target(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The wrapped callback always returns true, so pace can delay the reading but never end it
  // early.
  auto transfer = [&](std::function<void(std::size_t total)> pace) {
    return ReadPaced(port, request, [&](std::size_t total) {
      pace(total);
      return true;
    });
  };
  // Makes the pause happen once: total stays above half the file for every later read, and each of
  // them would otherwise sleep 30 seconds too.
  bool paused = false;
  std::size_t pausing = 0, slow = 0;
  std::thread a([&] {
    pausing = transfer([&](std::size_t total) {
      if (!paused && total > size / 2) {
        paused = true;
        std::this_thread::sleep_for(30s);
      }
    });
  });
  const auto start = std::chrono::steady_clock::now();
  std::thread b([&] {
    // The sleep runs until a point computed from the start, not for a fixed time per read, so
    // delays do not add up. At 307200 bytes the reader waits for second 1; the 6 MiB take about
    // 20.5 seconds.
    slow = transfer([&](std::size_t total) {
      // 300 KiB a second from the start.
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds(total * 1000000 / (300 * 1024)));
    });
  });
  // Both transfers run side by side, so the test lasts about as long as the slower one. The two
  // totals may be read only after the joins.
  a.join();
  b.join();
  EXPECT_GT(pausing, size) << "headers plus the whole file after a pause of 30 s";
  EXPECT_GT(slow, size) << "headers plus the whole file at 300 KiB/s";
}

TEST_F(FileServing, AClientThatExpectsContinueIsToldToSendItsBody) {
  Start();
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket sock(ioc);
  sock.connect({net::ip::make_address("127.0.0.1"), port});
  // Only the headers go out. A server that waited for the 5 bytes of the body before answering
  // would leave both sides waiting.
  net::write(sock, net::buffer(std::string("POST /health HTTP/1.1\r\nHost: x\r\nExpect: "
                                           "100-continue\r\nContent-Length: 5\r\n\r\n")));
  boost::asio::streambuf in;
  net::read_until(sock, in, "\r\n\r\n");
  // read_until may take in more than the text up to the blank line, so everything buffered is
  // copied and only its beginning is checked.
  std::string interim(net::buffers_begin(in.data()),
                      net::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(in.size()));
  EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << interim;
  // Without this the next read_until would find the blank line of the interim reply still in the
  // buffer and return at once, before the final answer.
  in.consume(std::string("HTTP/1.1 100 Continue\r\n\r\n").size());
  // Exactly the 5 bytes announced by Content-Length, so the request is complete.
  net::write(sock, net::buffer(std::string("hello")));
  net::read_until(sock, in, "\r\n\r\n");
  std::string final(net::buffers_begin(in.data()), net::buffers_end(in.data()));
  EXPECT_EQ(final.rfind("HTTP/1.1 200", 0), 0u) << final;
}

// curl, wget and aria2c against the server, as administrators try it: a partial file resumed,
// a file fetched in four segments; each endpoint is credited with what it was sent (before, the
// resumes got the whole file and the four segments counted the file four times).
TEST_F(FileServing, RealDownloadClientsResumeAndSplitAndAreCountedHonestly) {
#ifdef _WIN32
  GTEST_SKIP() << "the download clients are the Linux machine's own";
#else
  const std::size_t size = 16u << 20, have = 1u << 20;
  const std::string content = Pattern(size);
  const auto path = Package(cfg, "client.bin", content);
  Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + Target(path);
  struct Client {
    std::string name, binary;
    std::vector<std::string> args;  // before the URL
    bool resumes;                   // starts from the first MiB already on disk
  };
  const fs::path out = dir.Path() / "out";
  fs::create_directories(out);
  // The argument lists begin with the program name. curl with "-C -" and wget with "-c" take the
  // offset from the size of the file already on disk; "-f" makes curl exit with an error on an
  // HTTP error status. aria2c opens up to four connections for four segments, and the minimum
  // split size of 1M allows that for a 16 MiB file.
  const std::vector<Client> clients = {
      {"curl",
       "/usr/bin/curl",
       {"curl", "-s", "-f", "-C", "-", "-H", "endpointID: ep-curl", "-o",
        (out / "curl.bin").string()},
       true},
      {"wget",
       "/usr/bin/wget",
       {"wget", "-q", "-c", "--header=endpointID: ep-wget", "-O", (out / "wget.bin").string()},
       true},
      {"aria2c",
       "/usr/bin/aria2c",
       {"aria2c", "-q", "-x4", "-s4", "--min-split-size=1M", "--allow-overwrite=true",
        "--auto-file-renaming=false", "--header=endpointID: ep-aria2c", "-d", out.string(), "-o",
        "aria2c.bin"},
       false},
  };
  for (const auto& c : clients) {
    if (!fs::exists(c.binary)) {
      // A missing client fails the test but does not stop it, so the others are still tried.
      ADD_FAILURE() << c.binary << " is not installed (scripts/install-deps.sh installs it)";
      continue;
    }
    const fs::path file = out / (c.name + ".bin");
    // The first MiB is the true beginning of the file. The final comparison then holds only if the
    // client continued at the right offset or fetched everything again, and the credited bytes
    // below tell these two apart.
    if (c.resumes) WriteFile(file, content.substr(0, have));
    auto args = c.args;
    args.push_back(url);
    auto pid = platform::SpawnProcess(c.binary, args);
    ASSERT_TRUE(pid) << c.name;
    auto code = platform::WaitProcess(*pid, std::chrono::milliseconds(120000));
    ASSERT_TRUE(code) << c.name;
    EXPECT_EQ(*code, 0) << c.name;
    std::ifstream in(file, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), {});
    // The exit code alone does not prove the content: segments written to wrong places can still
    // end in success.
    EXPECT_TRUE(got == content) << c.name << ": " << got.size() << " bytes";
  }
  // 16 MiB less the 1 MiB already on disk: 15728640 bytes. One byte more or less fails, as does a
  // resume answered with the whole file.
  const auto rest = static_cast<std::int64_t>(size - have);
  EXPECT_EQ(CountedBytes(*db, *writer, "ep-curl", rest), rest);
  EXPECT_EQ(CountedBytes(*db, *writer, "ep-wget", rest), rest);
  // aria2c reads its first segment from a request for the whole file and hangs up: what its system
  // acknowledged beyond the segment went out too (at most its receive window, a few MiB), never the
  // whole file again.
  const auto split = CountedBytes(*db, *writer, "ep-aria2c", static_cast<std::int64_t>(size));
  // All 16 MiB had to be sent at least once. The upper bound is 24 MiB, which leaves room for the
  // extra bytes of the first request, while a file sent twice would come to 32 MiB.
  EXPECT_GE(split, static_cast<std::int64_t>(size));
  EXPECT_LE(split, static_cast<std::int64_t>(size + size / 2));
#endif
}

}  // namespace
