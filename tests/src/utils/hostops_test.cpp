/*
 * Checks the helpers that deal with the host's disk and with upstream servers: removing paths,
 * measuring directories, asking for free space, completing package locations and probing a
 * download's size. The disk tests build real trees in a temporary directory. The probe tests talk
 * to servers on this machine, which works only while the shared configuration allows local
 * upstreams; the fixture therefore sets that before each test and clears it afterwards. Results
 * come back either as a value with an error beside it or as a result that holds one of the two.
 */
#include "utils/hostops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "platform/path.h"
#include "support/catalogue_http_stub.h"
#include "support/catalogue_tempdir.h"
#include "support/upstream_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates missing parent directories and replaces an existing file. The stream is a temporary, so
// it is flushed and closed when the statement ends and the full size is on disk for the next call.
void WriteBytes(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

TEST(RemovePath, MissingPathAndWholeTree) {
  testsupport::CatalogueTempDir dir;
  // A false value means no error: removing something that is not there counts as success.
  EXPECT_FALSE(utils::RemovePathIfExists(dir.File("nothing-here")));
  WriteBytes(dir.Path() / "tree" / "a" / "b.bin", 10);
  WriteBytes(dir.Path() / "tree" / "c.bin", 10);
  EXPECT_FALSE(utils::RemovePathIfExists(dir.File("tree")));
  EXPECT_FALSE(fs::exists(dir.Path() / "tree"));
  WriteBytes(dir.Path() / "file.bin", 1);
  EXPECT_FALSE(utils::RemovePathIfExists(dir.File("file.bin")));
  EXPECT_FALSE(fs::exists(dir.Path() / "file.bin"));
}

TEST(DirSize, CountsFilesRoundsDownAndReportsAMissingDirectory) {
  testsupport::CatalogueTempDir dir;
  // The two files add up to 1048575 bytes, one short of a megabyte of 1048576, so the size rounds
  // down to 0. The single byte added later makes it 1, and another 3 * 1048576 bytes make it 4.
  WriteBytes(dir.Path() / "d" / "a.bin", 1048575 - 1000);
  WriteBytes(dir.Path() / "d" / "sub" / "b.bin", 1000);
  auto [size, err] = utils::GetDirSizeInMB(dir.File("d"));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(size, 0);
  WriteBytes(dir.Path() / "d" / "sub" / "one-more.bin", 1);
  EXPECT_EQ(utils::GetDirSizeInMB(dir.File("d")).first, 1);
  WriteBytes(dir.Path() / "d" / "big.bin", 3 * 1048576);
  EXPECT_EQ(utils::GetDirSizeInMB(dir.File("d")).first, 4);

  auto [missing, merr] = utils::GetDirSizeInMB(dir.File("nope"));
  // The size is 0 here just as for a small directory, so only the error tells the two apart.
  EXPECT_EQ(missing, 0);
  ASSERT_TRUE(merr);
  EXPECT_NE(merr.Text().find("nope"), std::string::npos);
}

TEST(DirSize, SymbolicLinksAreNotFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "the test makes its links with std::filesystem, which mingw-w64's libstdc++ cannot do (ENOSYS)";
#endif
  testsupport::CatalogueTempDir dir;
  WriteBytes(dir.Path() / "outside" / "huge.bin", 5 * 1048576);
  // This file is the only content that counts. Following either link to the outside would add 5
  // MB, following the loop would revisit the directory itself, and the dangling link must not turn
  // into an error.
  WriteBytes(dir.Path() / "d" / "small.bin", 1048576);
  fs::create_symlink(dir.Path() / "outside" / "huge.bin", dir.Path() / "d" / "link-to-file");
  fs::create_directory_symlink(dir.Path() / "outside", dir.Path() / "d" / "link-to-dir");
  fs::create_directory_symlink(dir.Path() / "d", dir.Path() / "d" / "loop");
  fs::create_symlink(dir.Path() / "gone", dir.Path() / "d" / "dangling");
  auto [size, err] = utils::GetDirSizeInMB(dir.File("d"));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(size, 1);
  // A download directory that is itself a link is measured on its target, with the same rules
  // below it (the size cap must hold there too).
  fs::create_directory_symlink(dir.Path() / "d", dir.Path() / "download");
  auto [linked, linkedErr] = utils::GetDirSizeInMB(dir.File("download"));
  EXPECT_FALSE(linkedErr) << linkedErr.Text();
  EXPECT_EQ(linked, 1);
  // A broken link is ignored inside the tree, but as the starting directory it is an error, since
  // there is nothing to measure.
  fs::create_directory_symlink(dir.Path() / "nowhere", dir.Path() / "broken");
  EXPECT_TRUE(utils::GetDirSizeInMB(dir.File("broken")).second);
}

TEST(FreeDisk, ThroughThePlatformLayer) {
  testsupport::CatalogueTempDir dir;
  auto free = utils::GetFreeDiskSpace(dir.Path().string());
  ASSERT_TRUE(free) << free.error().Text();
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(utils::GetFreeDiskSpace(dir.File("no/such/dir")));
}

// The volume of a download directory whose name is outside ASCII (UTF-16 at the Windows call):
// the platform's answer agrees with the standard library's view of the same volume, within a
// margin for what other processes write meanwhile.
TEST(FreeDisk, NonAsciiDirectoryAgreesWithTheStandardLibrary) {
  testsupport::CatalogueTempDir dir;
  // The escapes keep the name independent of the source file's encoding, and the u8 prefix makes
  // the path read it as UTF-8.
  const fs::path sub = dir.Path() / fs::path(u8"Downloads \u00dcn\u00efc\u00f8d\u00e9-\u65e5\u672c");
  fs::create_directories(sub);
  auto free = utils::GetFreeDiskSpace(platform::FromFsPath(sub));
  ASSERT_TRUE(free) << free.error().Text();
  const std::uint64_t available = fs::space(sub).available;
  constexpr std::uint64_t kMargin = 256ull << 20;
  // The margin is added on either side and never subtracted: these are unsigned values, and a disk
  // with less than 256 MiB free would wrap around to a huge number.
  EXPECT_LE(*free, available + kMargin);
  EXPECT_GE(*free + kMargin, available);
}

TEST(HostOps, AreReplaceable) {
  // The helper is a replaceable variable shared by the whole process, so the saved one must be put
  // back or later tests would see 42.
  auto saved = utils::GetFreeDiskSpace;
  utils::GetFreeDiskSpace = [](const std::string&) -> errors::Result<std::uint64_t> { return 42u; };
  EXPECT_EQ(*utils::GetFreeDiskSpace("/anything"), 42u);
  utils::GetFreeDiskSpace = saved;
}

TEST(Normalize, RelativeLocationsGetTheDownloadDirectory) {
  gateway::PackageDetails current;
  current.FileLocation = "/other/x.msi";
  current.DownloadPath = "/other";
  // No download path is set, which marks the location as relative; the directory is put in front
  // and the backslash stays as it is.
  gateway::PackageDetails old;
  old.FileLocation = "a\\b.msi";
  gateway::PackageDetails blankPath;
  blankPath.FileLocation = "c/d.msi";
  // A path of blanks only counts as unset.
  blankPath.DownloadPath = " \t";
  gateway::PackageDetails noLocation;
  // A blank location is left alone; joining it would yield the download directory itself as a
  // package file.
  noLocation.FileLocation = "  ";
  const std::vector<gateway::PackageDetails> in = {current, old, blankPath, noLocation};
  auto out = utils::NormalizePackageLocations("/srv/dl", in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], current);
  EXPECT_EQ(out[1].FileLocation, "/srv/dl/a\\b.msi");
  EXPECT_EQ(out[1].DownloadPath, "/srv/dl");
  EXPECT_EQ(out[2].FileLocation, "/srv/dl/c/d.msi");
  EXPECT_EQ(out[3], noLocation);
  EXPECT_EQ(in[1].FileLocation, "a\\b.msi");  // the input list is not changed
}

// ---- size probe against a local server ----

// The probes here go to servers on this machine: the configuration allows local upstreams.
class DownloadSize : public ::testing::Test {
 protected:
  void SetUp() override { Allow(true); }
  void TearDown() override { config::sConfig().ReplaceConfig(nullptr); }
  // Installs a fresh configuration, so a test can switch the permission between two probes.
  static void Allow(bool local) {
    auto cfg = std::make_shared<config::Config>();
    cfg->AllowLocalUpstreams = local;
    config::sConfig().ReplaceConfig(cfg);
  }
};

// Each header passed in must end with its own CRLF, because the Connection line is appended
// directly after them.
std::string Reply(const std::string& statusLine, const std::string& headers) {
  return "HTTP/1.1 " + statusLine + "\r\n" + headers + "Connection: close\r\n\r\n";
}

TEST_F(DownloadSize, HeadAnswers) {
  std::vector<std::string> methods;
  // Guards the list of methods, which the server's handler fills and the test reads at the end.
  std::mutex m;
  testsupport::StubHTTPServer server([&](const std::string& head) -> std::optional<std::string> {
    {
      std::lock_guard lock(m);
      methods.push_back(head.substr(0, head.find(' ')));
    }
    // Takes the text between the first two spaces. For "HEAD /sized HTTP/1.1" these are at 4 and
    // 11, so 6 characters from position 5 give "/sized".
    const std::string path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    if (path == "/sized") return Reply("200 OK", "Content-Length: 123456789\r\n");
    if (path == "/zero") return Reply("200 OK", "Content-Length: 0\r\n");
    if (path == "/unsized") return Reply("200 OK", "");
    if (path == "/moved") return Reply("302 Found", "Location: /sized\r\nContent-Length: 0\r\n");
    if (path == "/to-file") return Reply("302 Found", "Location: file:///etc/passwd\r\nContent-Length: 0\r\n");
    if (path == "/teapot") return Reply("418 I'm a teapot", "Content-Length: 0\r\n");
    return Reply("404 Not Found", "Content-Length: 0\r\n");
  });
  auto sized = utils::GetDownloadSize(server.URL("/sized"));
  ASSERT_TRUE(sized) << sized.error().Text();
  EXPECT_EQ(*sized, 123456789u);
  auto moved = utils::GetDownloadSize(server.URL("/moved"));
  ASSERT_TRUE(moved) << moved.error().Text();
  // The size is that of the redirect's target, not the redirect's own Content-Length of 0.
  EXPECT_EQ(*moved, 123456789u);
  // A length of 0 is treated like a missing one: the size is unknown, which is an error and not a
  // size of zero.
  for (auto p : {"/zero", "/unsized"}) {
    auto r = utils::GetDownloadSize(server.URL(p));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Text(), "Could not determine download size") << p;
  }
  auto missing = utils::GetDownloadSize(server.URL("/missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Status 404 Not Found");
  EXPECT_EQ(utils::GetDownloadSize(server.URL("/teapot")).error().Text(), "Status 418 I'm a teapot");
  // Only HTTP and HTTPS, also after a redirect.
  auto toFile = utils::GetDownloadSize(server.URL("/to-file"));
  ASSERT_FALSE(toFile);
  EXPECT_TRUE(toFile.error().Text().starts_with("Head \"")) << toFile.error().Text();
  EXPECT_FALSE(utils::GetDownloadSize("file:///etc/passwd"));
  std::lock_guard lock(m);
  for (const auto& method : methods) EXPECT_EQ(method, "HEAD");
}

TEST_F(DownloadSize, AnUpstreamThatNeverAnswersIsAFailedProbe) {
  testsupport::StubHTTPServer silent([](const std::string&) { return std::nullopt; });
  // With no reply coming, the 300 ms limit is what ends the probe.
  auto r = utils::GetDownloadSizeWithin(silent.URL("/slow"), 300ms, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("Head \"" + silent.URL("/slow") + "\": ")) << r.error().Text();
  // The default probe has its own limit too.
  EXPECT_FALSE(utils::GetDownloadSize(silent.URL("/slow")));
}

TEST_F(DownloadSize, RefusedConnectionIsATransportError) {
  unsigned short port = 0;
  {
    // The server lives only in this block. Its port number is kept, and nothing listens there any
    // more when the probe connects.
    testsupport::StubHTTPServer gone([](const std::string&) { return std::nullopt; });
    port = gone.Port();
  }
  auto r = utils::GetDownloadSize("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("Head \"http://127.0.0.1:")) << r.error().Text();
}

// The probe asks for the identity bytes' size, as a virtual host or CDN sees it: with its own
// Host and no content coding (a coded answer would report the coded length).
TEST_F(DownloadSize, ProbeCarriesTheUpstreamsHostAndNoContentCoding) {
  testsupport::UpstreamServer up;
  const std::string body(5000, 'x');
  up.ServeStrict("/cdn.msi", body);
  auto r = utils::GetDownloadSize(up.URL("/cdn.msi"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, body.size());
}

// Without the configuration's leave, the probe connects to no local address, also when a
// configuration is missing; the refusal names the address.
TEST_F(DownloadSize, LocalUpstreamsOnlyWhenTheConfigurationAllowsThem) {
  testsupport::UpstreamServer up;
  up.Serve("/pkg.msi", {.body = "12345"});
  const std::string url = up.URL("/pkg.msi");
  const std::string refused =
      "Head \"" + url + "\": upstream address 127.0.0.1 refused: loopback and link-local upstreams are not allowed";

  Allow(false);
  auto denied = utils::GetDownloadSize(url);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(), refused);
  // A missing configuration refuses just as one that forbids local upstreams does, with the same
  // text.
  config::sConfig().ReplaceConfig(nullptr);
  auto unconfigured = utils::GetDownloadSize(url);
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().Text(), refused);
  EXPECT_TRUE(up.Requests().empty()) << "no connection was made";
  // An empty request list alone would not rule out a connection opened and dropped before a
  // request was sent, so connections are counted too.
  EXPECT_EQ(up.Connections(), 0);

  // The same URL now succeeds, which shows that the refusals came from the configuration and not
  // from the server.
  Allow(true);
  auto allowed = utils::GetDownloadSize(url);
  ASSERT_TRUE(allowed) << allowed.error().Text();
  EXPECT_EQ(*allowed, 5u);
}

}  // namespace
