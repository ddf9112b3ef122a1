#include "platform/file.h"
#include "platform/platform.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/io_context.hpp>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/durable.h"
#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/path.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Letters step by 7 and so repeat every 26 bytes, while i / 4093 shifts them by one more after
// each 4093 bytes. Byte 0 is 'a' and byte 1 is 'h'; byte 4093 is 'a' where the plain step would
// give 'z'. Data taken from a wrong offset is thus likely to differ.
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

std::string WriteFile(const testsupport::TempDir& dir, const std::string& name,
                      const std::string& content) {
  const std::filesystem::path p = dir.Path() / name;
  std::ofstream(p, std::ios::binary) << content;
  return platform::FromFsPath(p);
}

// A connected pair of loopback sockets; the sending one is non-blocking, as the server's are.
struct SocketPair {
  // Declared before the sockets because they are built on it: members are constructed in this
  // order and destroyed in reverse.
  asio::io_context ioc;
  tcp::socket sender{ioc};
  tcp::socket receiver{ioc};

  // Port 0 lets the system pick a free port, which the receiver then reads from the acceptor. A
  // bufferSize of 0 keeps the system's buffer sizes. The receive size is set before connecting,
  // since TCP settles its window scaling during the handshake.
  explicit SocketPair(int bufferSize = 0) {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (bufferSize > 0) {
      receiver.open(tcp::v4());
      receiver.set_option(asio::socket_base::receive_buffer_size(bufferSize));
    }
    receiver.connect(acceptor.local_endpoint());
    acceptor.accept(sender);
    if (bufferSize > 0) sender.set_option(asio::socket_base::send_buffer_size(bufferSize));
    sender.native_non_blocking(true);
  }

  platform::SocketHandle Handle() {
    return static_cast<platform::SocketHandle>(sender.native_handle());
  }

  // Sends [offset, offset + count) with SendFile, waiting whenever the socket is full; the number
  // of calls that reported a full socket is returned.
  int SendAll(platform::ReadOnlyFile& file, std::uint64_t offset, std::size_t count) {
    int fullReports = 0;
    while (count > 0) {
      auto r = platform::SendFile(Handle(), file, offset, count);
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      if (!r) return fullReports;
      if (r->wouldBlock) {
        ++fullReports;
        sender.wait(tcp::socket::wait_write);
        continue;
      }
      EXPECT_GT(r->sent, 0u);
      if (r->sent == 0) return fullReports;
      EXPECT_LE(r->sent, count);
      offset += r->sent;
      count -= r->sent;
    }
    return fullReports;
  }

  // Everything the receiver gets until the sender shuts its side down.
  std::string ReceiveAll() {
    std::string got;
    boost::system::error_code ec;
    // The read has no size limit and stops on an error, so end of file is the expected outcome
    // here.
    asio::read(receiver, asio::dynamic_buffer(got), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return got;
  }
};

TEST(SendFile, TheRequestedRangeArrivesExactly) {
  testsupport::TempDir dir;
  const std::string content = Pattern(1 << 20);
  auto file = platform::OpenReadOnly(WriteFile(dir, "package.bin", content));
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"whole file", 0, content.size()},
      {"middle", 12345, 300001},
      {"last bytes", content.size() - 10, 10},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    std::string got;
    // The reader must run alongside the sender: a range larger than the socket buffers would
    // otherwise leave SendAll waiting for space that no one frees.
    std::thread reader([&] { got = pair.ReceiveAll(); });
    pair.SendAll(**file, c.offset, c.count);
    pair.sender.shutdown(tcp::socket::shutdown_send);
    reader.join();
    EXPECT_EQ(got.size(), c.count) << c.name;
    EXPECT_TRUE(got == content.substr(c.offset, c.count)) << c.name;
  }
}

TEST(SendFile, NothingIsSentPastTheEndOfTheFile) {
  testsupport::TempDir dir;
  auto file = platform::OpenReadOnly(WriteFile(dir, "small.bin", "0123456789"));
  ASSERT_TRUE(file.has_value());
  SocketPair pair;
  auto r = platform::SendFile(pair.Handle(), **file, 10, 100);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Success with 0 bytes and wouldBlock unset is how the end of the file is told apart from a full
  // socket.
  EXPECT_EQ(r->sent, 0u);
  EXPECT_FALSE(r->wouldBlock);
}

// A client that reads nothing fills the socket: the call must say so and return, not wait, and the
// transfer must go on intact once the client reads again.
TEST(SendFile, AFullSocketIsReportedAndTheTransferResumes) {
  testsupport::TempDir dir;
  const std::string content = Pattern(16 << 20);
  auto file = platform::OpenReadOnly(WriteFile(dir, "large.bin", content));
  ASSERT_TRUE(file.has_value());
  // Small buffers against a 16 MB file make the socket fill long before the file ends.
  SocketPair pair(64 * 1024);
  std::uint64_t offset = 0;
  bool full = false;
  while (offset < content.size()) {
    auto r = platform::SendFile(pair.Handle(), **file, offset, content.size() - offset);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    if (r->wouldBlock) {
      full = true;
      break;
    }
    ASSERT_GT(r->sent, 0u);
    offset += r->sent;
  }
  ASSERT_TRUE(full) << "the whole file fit into the socket buffers";
  std::string got;
  std::thread reader([&] { got = pair.ReceiveAll(); });
  // Sending resumes at the first byte not yet accepted. What was already in the buffers reaches
  // the reader first, so it ends up with the whole file from byte 0.
  pair.SendAll(**file, offset, content.size() - offset);
  pair.sender.shutdown(tcp::socket::shutdown_send);
  reader.join();
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content);
}

// A package being sent may be renamed or removed by the purge or a new download meanwhile; the
// open file keeps its content.
TEST(OpenReadOnly, AnOpenFileCanBeRenamedAndRemoved) {
  testsupport::TempDir dir;
  const std::string content = Pattern(4096);
  const std::string path = WriteFile(dir, "package.msi", content);
  auto file = platform::OpenReadOnly(path);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  const std::filesystem::path renamed = dir.Path() / "package.msi.old";
  std::error_code ec;
  std::filesystem::rename(platform::ToFsPath(path), renamed, ec);
  ASSERT_FALSE(ec) << "rename: " << ec.message();
  std::filesystem::remove(renamed, ec);
  ASSERT_FALSE(ec) << "remove: " << ec.message();
  // By now the file has no name left, so the bytes can come only through the handle opened
  // earlier.
  std::string got(content.size(), '\0');
  auto n = (*file)->ReadAt(got.data(), got.size(), 0);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, content.size());
  EXPECT_TRUE(got == content);
}

// A hosted package being sent is replaced by a new copy in one step, and one being sent when it
// is purged leaves its name free for the next fetch at once; the reader keeps its bytes.
TEST(RenameOver, AnOpenFileIsReplacedInOneStepAndARemovedOneFreesItsName) {
  testsupport::TempDir dir;
  const std::string old = Pattern(4096), fresh(4096, 'n');
  const std::string path = WriteFile(dir, "package.msi", old);
  auto reader = platform::OpenReadOnly(path);
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  const std::string next = WriteFile(dir, "next.partial", fresh);
  ASSERT_FALSE(platform::RenameOver(next, path));
  EXPECT_FALSE(std::filesystem::exists(platform::ToFsPath(next)));
  auto now = platform::OpenReadOnly(path);
  ASSERT_TRUE(now.has_value()) << now.error().Text();
  std::string got(old.size(), '\0');
  ASSERT_EQ(*(*now)->ReadAt(got.data(), got.size(), 0), fresh.size());
  EXPECT_TRUE(got == fresh);
  ASSERT_EQ(*(*reader)->ReadAt(got.data(), got.size(), 0), old.size());
  EXPECT_TRUE(got == old);

  // Removed while `now` still reads it: a new file takes the name at once.
  ASSERT_FALSE(platform::Env::Default()->RemovePathIfExists(path));
  const std::string third = WriteFile(dir, "third.partial", "third");
  ASSERT_FALSE(platform::RenameOver(third, path));
  auto last = platform::OpenReadOnly(path);
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  EXPECT_EQ(*(*last)->Size(), 5u);
  EXPECT_FALSE(
      platform::RenameOver(platform::FromFsPath(dir.Path() / "missing"), path).Text().empty());
}

// The time an open file reports is that of the bytes it opened, whatever the name holds by then:
// "/file/" judges what it sends, not what a fetch renamed over it meanwhile.
TEST(OpenReadOnly, TheModifiedTimeIsThatOfTheBytesOpened) {
  testsupport::TempDir dir;
  const std::string path = WriteFile(dir, "package.msi", "old bytes");
  const auto then =
      std::filesystem::last_write_time(platform::ToFsPath(path)) - std::chrono::hours(3);
  std::filesystem::last_write_time(platform::ToFsPath(path), then);
  auto opened = platform::OpenReadOnly(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  const std::string next = WriteFile(dir, "next.partial", "new bytes");
  ASSERT_FALSE(platform::RenameOver(next, path));
  auto t = (*opened)->ModifiedTime();
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(*t),
            std::chrono::floor<std::chrono::microseconds>(std::chrono::file_clock::to_sys(then)));
  auto now = platform::Env::Default()->ModifiedTime(path);
  ASSERT_TRUE(now.has_value());
  EXPECT_GT(*now, *t);
}

// Bytes and names are written through to the disk: a written file and its folder flush, and a
// name that is not there fails as a missing file does.
TEST(Flush, FilesAndFoldersFlushAndAMissingOneFails) {
  testsupport::TempDir dir;
  const std::string file = WriteFile(dir, "package.partial", Pattern(100000));
  EXPECT_FALSE(platform::FlushFile(file));
  EXPECT_FALSE(platform::FlushFolder(platform::FromFsPath(dir.Path())));
  const std::string missing = platform::FromFsPath(dir.Path() / "missing.partial");
  const auto err = platform::FlushFile(missing);
  EXPECT_TRUE(err.Is(platform::ErrNotExist())) << err.Text();
  EXPECT_NE(err.Text().find(missing), std::string::npos) << err.Text();
}

TEST(OpenReadOnly, OnlyRegularFilesOpen) {
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir.Path() / "folder");
  struct Case {
    const char* name;
    std::string path;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"regular file", WriteFile(dir, "file.bin", "x"), true},
      {"directory", platform::FromFsPath(dir.Path() / "folder"), false},
      {"missing file", platform::FromFsPath(dir.Path() / "missing.bin"), false},
  };
  for (const auto& c : cases) {
    auto file = platform::OpenReadOnly(c.path);
    EXPECT_EQ(file.has_value(), c.opens) << c.name;
    // The second condition keeps error() from being called on a result that holds a file when an
    // open succeeds unexpectedly.
    if (!c.opens && !file) {
      EXPECT_NE(file.error().Text().find(c.path), std::string::npos) << c.name;
    }
  }
}

TEST(OpenReadOnly, SizeAndReadsFollowTheFile) {
  testsupport::TempDir dir;
  const std::string content = Pattern(100000);
  auto file = platform::OpenReadOnly(WriteFile(dir, "file.bin", content));
  ASSERT_TRUE(file.has_value());
  auto size = (*file)->Size();
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, content.size());
  char buf[100];
  // Only 40 bytes remain from this offset, so the 100-byte request comes back short. Starting
  // beyond the end, as below, gives 0 bytes and no error.
  auto n = (*file)->ReadAt(buf, sizeof buf, content.size() - 40);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), content.substr(content.size() - 40));
  n = (*file)->ReadAt(buf, sizeof buf, content.size() + 5);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

// The names below a folder, as OpenReadOnlyBelow walks them.
TEST(NamesBelow, SplitsOnlyWhatIsBelowTheRoot) {
  const std::string s(1, platform::kPathSeparator);
  struct {
    std::string root, path;
    std::vector<std::string> want;
  } cases[] = {
      {s + "dl", s + "dl" + s + "SHA256" + s + "abc" + s + "f.bin", {"SHA256", "abc", "f.bin"}},
      {s + "dl" + s, s + "dl" + s + "f.bin", {"f.bin"}},
      {s + "dl", s + "dl", {}},
      {s + "dl", s + "dlx" + s + "f.bin", {}},
      {s + "dl", s + "other" + s + "f.bin", {}},
      {s + "dl", s + "dl" + s + ".." + s + "etc", {}},
      {s + "dl", s + "dl" + s + "." + s + "f.bin", {}},
      {s + "dl", s + "dl" + s + s + "f.bin", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::NamesBelow(c.root, c.path), c.want) << c.path;
  if (platform::kPathsIgnoreCase)
    EXPECT_EQ(platform::NamesBelow("C:\\DL", "c:\\dl\\f.bin"), std::vector<std::string>{"f.bin"});
}

// A file below a folder is opened only when no folder on the way and not the file itself is a
// link; the folder itself may be one.
TEST(OpenReadOnlyBelow, RefusesEveryLinkOnTheWay) {
  testsupport::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path dl = dir.Path() / "dl", outside = dir.Path() / "outside";
  fs::create_directories(dl / "SHA256" / "real");
  fs::create_directories(outside / "inner");
  std::ofstream(dl / "SHA256" / "real" / "a.bin") << "package";
  std::ofstream(outside / "secret") << "secret";
  std::ofstream(outside / "inner" / "secret") << "secret";
  std::error_code ec;
  fs::create_symlink(outside / "secret", dl / "SHA256" / "real" / "leak", ec);
  if (!ec) fs::create_directory_symlink(outside, dl / "SHA256" / "linked", ec);
  if (!ec) fs::create_directory_symlink(outside, dl / "MD5", ec);
  if (!ec) fs::create_directory_symlink(dl, dir.Path() / "dl-link", ec);
  if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();
  struct {
    fs::path root, path;
    const char* outcome;  // "open", "link" (ErrLinkRefused) or "fail"
  } cases[] = {
      {dl, dl / "SHA256" / "real" / "a.bin", "open"},
      {dir.Path() / "dl-link", dir.Path() / "dl-link" / "SHA256" / "real" / "a.bin", "open"},
      {dl, dl / "SHA256" / "real" / "leak", "link"},
      {dl, dl / "SHA256" / "linked" / "secret", "link"},
      {dl, dl / "MD5" / "inner" / "secret", "link"},
      {dl, dl / "SHA256" / "real" / "missing", "fail"},
      {dl, dl / "SHA256" / "real", "fail"},
      {dl, outside / "secret", "fail"},
  };
  for (const auto& c : cases) {
    auto f = platform::OpenReadOnlyBelow(c.root.string(), c.path.string());
    const std::string got = f ? "open" : f.error().Is(platform::ErrLinkRefused()) ? "link" : "fail";
    EXPECT_EQ(got, c.outcome) << c.path << (f ? "" : ": " + f.error().Text());
    if (f) {
      char buf[16] = {};
      auto n = (*f)->ReadAt(buf, sizeof buf, 0);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(std::string(buf, *n), "package");
    }
  }
#ifndef _WIN32
  // A FIFO planted under a package's name is refused at once, not waited on for a writer.
  ASSERT_EQ(::mkfifo((dl / "SHA256" / "real" / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(platform::OpenReadOnlyBelow(dl.string(), (dl / "SHA256" / "real" / "fifo").string())
                   .has_value());
#endif
}

}  // namespace
