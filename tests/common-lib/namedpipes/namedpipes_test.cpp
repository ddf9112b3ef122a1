// The pipe contract, run against the transport of the build: Windows named pipes, or the
// Unix-domain socket build elsewhere. Cases about socket files, peer credentials and a listener's
// process dying belong to the socket build only.
#include "namedpipes/namedpipes.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "namedpipes/pipe_transport.h"
#include "platform/os_error.h"
#include "support/agentlink_pipes.h"
#ifdef _WIN32
#include "support/wine_windows.h"
#endif
#include "uuid/uuid.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 60s;  // generous: the machine may be loaded

using ConnPtr = std::shared_ptr<namedpipes::Conn>;
using ListenerPtr = std::shared_ptr<namedpipes::Listener>;

class PipeTest : public ::testing::Test {
 protected:
  // Room in the pipe for a test's messages, as socket buffers give: a Windows pipe made without
  // buffers holds each write until its reader takes it, and the tests write before they read.
  ListenerPtr Listen(const std::string& name,
                     std::optional<namedpipes::PipeConfig> cfg = std::nullopt) {
    namedpipes::PipeConfig c = cfg.value_or(namedpipes::PipeConfig{});
    if (c.InputBufferSize == 0 && c.OutputBufferSize == 0)
      c.InputBufferSize = c.OutputBufferSize = 64 * 1024;
    auto l = namedpipes::GetPipeServer()->CreatePipe(name, c);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    return l ? *l : nullptr;
  }

  ConnPtr Dial(const std::string& name) {
    auto c = namedpipes::GetPipeClient()->DialPipe(name, 60s);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? *c : nullptr;
  }

  // A connected pair: (server side, client side).
  std::pair<ConnPtr, ConnPtr> Connect(namedpipes::Listener& l, const std::string& name) {
    auto accepted = std::async(std::launch::async, [&] { return l.Accept(); });
    ConnPtr client = Dial(name);
    EXPECT_EQ(accepted.wait_for(kWait), std::future_status::ready);
    auto server = accepted.get();
    EXPECT_TRUE(server.has_value()) << server.error().Text();
    return {server ? *server : nullptr, client};
  }

  static std::string ReadAll(namedpipes::Conn& c) {
    std::string out;
    char buf[8192];
    for (;;) {
      auto n = c.Read(buf);
      if (!n) {
        EXPECT_EQ(n.error(), errors::EndOfStream()) << n.error().Text();
        return out;
      }
      out.append(buf, *n);
    }
  }

  static void WriteAll(namedpipes::Conn& c, std::string_view s) {
    auto n = c.Write(std::span<const char>(s.data(), s.size()));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, s.size());
  }

  // A pipe name of this test alone: on Windows every process shares one namespace of pipes.
  static std::string PipeName(const std::string& base) {
#ifdef _WIN32
    return base + "-" + uuid::NewRandomUUID().value();
#else
    return base;
#endif
  }

  testsupport::ScopedPipeDir dir_;
  const std::string name_ = PipeName(R"(\\.\pipe\CoreToGateway)");
};

TEST_F(PipeTest, ExchangeBytesBothWaysThenEndOfStream) {
  auto listener = Listen(name_);
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->Addr().String(), name_);
  EXPECT_EQ(listener->Addr().Network(), "pipe");

  auto [server, client] = Connect(*listener, name_);
  ASSERT_TRUE(server && client);
  EXPECT_EQ(server->LocalAddr().String(), name_);
  EXPECT_EQ(server->RemoteAddr().String(), name_);
  EXPECT_EQ(client->RemoteAddr().String(), name_);

  WriteAll(*client, "POST /statistics HTTP/1.1\r\n\r\n");
  ASSERT_FALSE(client->Close());
  EXPECT_EQ(ReadAll(*server), "POST /statistics HTTP/1.1\r\n\r\n");

  auto [server2, client2] = Connect(*listener, name_);
  ASSERT_TRUE(server2 && client2);
  WriteAll(*server2, "HTTP/1.1 200 OK\r\n\r\nDONE");
  ASSERT_FALSE(server2->Close());
  EXPECT_EQ(ReadAll(*client2), "HTTP/1.1 200 OK\r\n\r\nDONE");
  // End of stream is reported again, also for an empty buffer.
  char b[4];
  EXPECT_EQ(client2->Read(b).error(), errors::EndOfStream());
  EXPECT_EQ(client2->Read(std::span<char>()).error(), errors::EndOfStream());
}

TEST_F(PipeTest, ZeroByteReadWaitsForDataWithoutConsumingIt) {
  auto listener = Listen(name_);
  auto [server, client] = Connect(*listener, name_);
  ASSERT_TRUE(server && client);

  auto peek = std::async(std::launch::async, [&] { return server->Read(std::span<char>()); });
  WriteAll(*client, "abc");
  ASSERT_EQ(peek.wait_for(kWait), std::future_status::ready);
  auto n = peek.get();
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 0u);

  // The peer may already be gone: data still waiting counts first.
  ASSERT_FALSE(client->Close());
  auto again = server->Read(std::span<char>());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(ReadAll(*server), "abc");
  EXPECT_EQ(server->Read(std::span<char>()).error(), errors::EndOfStream());
}

TEST_F(PipeTest, ZeroByteReadReportsAPeerThatLeftWithoutSending) {
  auto listener = Listen(name_);
  auto [server, client] = Connect(*listener, name_);
  ASSERT_TRUE(server && client);
  auto peek = std::async(std::launch::async, [&] { return server->Read(std::span<char>()); });
  client.reset();  // the last reference closes it
  ASSERT_EQ(peek.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(peek.get().error(), errors::EndOfStream());
}

TEST_F(PipeTest, DialingAMissingPipeFailsAtOnce) {
  const std::string missing = PipeName(R"(\\.\pipe\GatewayToCore)");
  auto c = namedpipes::GetPipeClient()->DialPipe(missing, 60s);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Text().starts_with("open " + missing + ": ")) << c.error().Text();
  EXPECT_FALSE(namedpipes::IsTimeout(c.error()));

  // A closed listener leaves nothing to dial either.
  auto listener = Listen(missing);
  ASSERT_FALSE(listener->Close());
  c = namedpipes::GetPipeClient()->DialPipe(missing, 0s);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Text().starts_with("open " + missing + ": ")) << c.error().Text();
}

// A dial whose time is already up still connects when the pipe is free at once; while it is busy
// it fails as a time-out. (A Windows pipe is free only while an Accept waits; a socket's backlog
// takes a client at any time.)
TEST_F(PipeTest, DialWithPassedDeadlineStillConnectsToAFreePipe) {
  auto listener = Listen(name_);
  auto accepted = std::async(std::launch::async, [&] { return listener->Accept(); });
  errors::Result<ConnPtr> c = errors::Fail(errors::Error::New("not dialled"));
  for (const auto until = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < until;) {
    c = namedpipes::GetPipeClient()->DialPipe(name_, 0ns);
    if (c) break;
    ASSERT_TRUE(namedpipes::IsTimeout(c.error())) << c.error().Text();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_EQ(accepted.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(accepted.get().has_value());

  accepted = std::async(std::launch::async, [&] { return listener->Accept(); });
  auto noTimeout = namedpipes::GetPipeClient()->DialPipe(name_, std::nullopt);
  ASSERT_TRUE(noTimeout.has_value()) << noTimeout.error().Text();
  ASSERT_EQ(accepted.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(accepted.get().has_value());
}

#ifndef _WIN32  // names that would leave the pipe directory
TEST_F(PipeTest, InvalidNamesAreRefused) {
  for (const std::string& bad :
       std::vector<std::string>{R"(\\.\pipe\)", R"(\\.\pipe\..)", R"(\\.\pipe\../../etc/x)", ""}) {
    SCOPED_TRACE(bad);
    auto l = namedpipes::GetPipeServer()->CreatePipe(bad, std::nullopt);
    ASSERT_FALSE(l.has_value());
    EXPECT_TRUE(l.error().Text().starts_with("open " + bad + ": ")) << l.error().Text();
    EXPECT_FALSE(namedpipes::GetPipeClient()->DialPipe(bad, 1s).has_value());
  }
}
#endif

TEST_F(PipeTest, SecondListenerOnTheSameNameFailsUntilTheFirstCloses) {
#ifdef _WIN32
  if (testsupport::UnderWine()) GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE";
#endif
  auto first = Listen(name_);
  auto second = namedpipes::GetPipeServer()->CreatePipe(name_, std::nullopt);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Text().starts_with("open " + name_ + ": ")) << second.error().Text();
  // The failed attempt did not disturb the first listener.
  auto [server, client] = Connect(*first, name_);
  ASSERT_TRUE(server && client);

  ASSERT_FALSE(first->Close());
  auto third = Listen(name_);
  ASSERT_TRUE(third);
  auto [s3, c3] = Connect(*third, name_);
  EXPECT_TRUE(s3 && c3);
}

#ifndef _WIN32  // socket files
TEST_F(PipeTest, SocketFileOfADeadListenerDoesNotBlockANewOne) {
  auto file = namedpipes::SocketPath(name_);
  ASSERT_TRUE(file.has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Listen, then die without closing anything.
    auto l = namedpipes::GetPipeServer()->CreatePipe(name_, std::nullopt);
    ::_exit(l ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(std::filesystem::exists(*file));

  EXPECT_FALSE(namedpipes::GetPipeClient()->DialPipe(name_, 1s).has_value());
  auto listener = Listen(name_);
  ASSERT_TRUE(listener);
  auto [server, client] = Connect(*listener, name_);
  EXPECT_TRUE(server && client);
}

TEST_F(PipeTest, AFileThatIsNotASocketIsNeverReplaced) {
  const std::string path = dir_.Path() + "/notes.txt";
  std::ofstream(path) << "keep me";
  auto l = namedpipes::GetPipeServer()->CreatePipe(path, std::nullopt);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().Text().starts_with("open " + path + ": ")) << l.error().Text();
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(PipeTest, FileSystemPathNamesAreUsedAsTheyAre) {
  const std::string path = dir_.Path() + "/agent.sock";
  auto listener = Listen(path);
  ASSERT_TRUE(listener);
  EXPECT_TRUE(std::filesystem::is_socket(path));
  auto [server, client] = Connect(*listener, path);
  ASSERT_TRUE(server && client);
  EXPECT_EQ(server->LocalAddr().String(), path);
  ASSERT_FALSE(listener->Close());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PipeTest, SocketFileIsForItsOwnerOnlyAndTheDirectoryToo) {
  const std::string sub = dir_.UseSubdirectory("run/pipes");
  auto listener = Listen(name_);
  ASSERT_TRUE(listener);
  struct stat st {};
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((sub + "/CoreToGateway").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// A pipe folder that another account made, or one others may enter or replace, is refused: its
// owner could listen in the gateway's place or take its sockets away.
TEST_F(PipeTest, APipeFolderNotThisAccountsAloneIsRefused) {
  namespace fs = std::filesystem;
  const fs::path base = fs::path(dir_.Path()) / "folders";
  fs::create_directories(base / "mine");
  fs::permissions(base / "mine", fs::perms::owner_all);
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: the case cannot be made here
    bool taken;
  } cases[] = {
      {"own-0700",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::owner_all);
         return true;
       },
       true},
      {"group-readable",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms(0750));
         return true;
       },
       false},
      {"world-open",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms(0777));
         return true;
       },
       false},
      {"others-writable",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms(0703));
         return true;
       },
       false},
      {"link",
       [&base](const fs::path& p) {
         fs::create_directory_symlink(base / "mine", p);
         return true;
       },
       false},
      {"other-owner",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::owner_all);
         return ::geteuid() == 0 && ::chown(p.c_str(), 65534, 65534) == 0;
       },
       false},
  };
  for (const auto& c : cases) {
    const fs::path folder = base / c.name;
    if (!c.make(folder)) {
      std::cout << "skipped " << c.name << ": needs root to give a folder to another account\n";
      continue;
    }
    const std::string sub = dir_.UseSubdirectory(std::string("folders/") + c.name);
    auto listener = namedpipes::GetPipeServer()->CreatePipe(name_, namedpipes::PipeConfig{});
    EXPECT_EQ(listener.has_value(), c.taken) << c.name;
    if (listener) {
      (void)(*listener)->Close();
    } else {
      EXPECT_TRUE(listener.error().Is(platform::ErrPermission()) || std::string(c.name) == "link")
          << listener.error().Text();
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "CoreToGateway")))
          << c.name;  // nothing made inside
    }
  }
}
#endif

TEST_F(PipeTest, ClosingTheListenerReleasesAWaitingAccept) {
  auto listener = Listen(name_);
#ifndef _WIN32
  auto file = namedpipes::SocketPath(name_);
#endif
  auto waiting = std::async(std::launch::async, [&] { return listener->Accept(); });
  ASSERT_FALSE(listener->Close());
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  const auto accepted = waiting.get();
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error(), namedpipes::ErrPipeListenerClosed());
  EXPECT_EQ(accepted.error().Text(), "use of closed network connection");
  EXPECT_EQ(listener->Accept().error(), namedpipes::ErrPipeListenerClosed());
  EXPECT_FALSE(listener->Close());
#ifndef _WIN32
  EXPECT_FALSE(std::filesystem::exists(*file));
#endif
}

TEST_F(PipeTest, OperationsAfterCloseFailAndCloseReleasesAWaitingRead) {
  auto listener = Listen(name_);
  // A read into an empty buffer (waiting for the first byte) is released as any other.
  for (const std::size_t size : {std::size_t{0}, std::size_t{16}}) {
    SCOPED_TRACE(size);
    auto [server, client] = Connect(*listener, name_);
    ASSERT_TRUE(server && client);
    server->SetReadDeadline(std::chrono::system_clock::now() + 60s);
    auto waiting = std::async(std::launch::async, [&, srv = server] {
      char b[16];
      return srv->Read(std::span<char>(b, size));
    });
    std::this_thread::sleep_for(
        100ms);  // the read is waiting (a read not yet started fails the same)
    ASSERT_FALSE(server->Close());
    ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), namedpipes::ErrFileClosed());
  }
  auto [server, client] = Connect(*listener, name_);
  ASSERT_TRUE(server && client);
  ASSERT_FALSE(server->Close());

  char b[4];
  EXPECT_EQ(server->Read(b).error().Text(), "file has already been closed");
  EXPECT_EQ(server->Write(std::span<const char>("x", 1)).error(), namedpipes::ErrFileClosed());
  EXPECT_FALSE(server->Close());
  // The peer sees the end of the stream.
  EXPECT_EQ(client->Read(b).error(), errors::EndOfStream());
}

TEST_F(PipeTest, DeadlinesTimeOutAndLeaveTheConnectionUsable) {
  auto listener = Listen(name_);
  auto [server, client] = Connect(*listener, name_);
  ASSERT_TRUE(server && client);
  char b[16];

  // A deadline in the past: fails at once, nothing read.
  WriteAll(*client, "x");
  server->SetReadDeadline(std::chrono::system_clock::now() - 1s);
  auto r = server->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), namedpipes::ErrTimeout());
  EXPECT_EQ(r.error().Text(), "i/o timeout");
  EXPECT_TRUE(namedpipes::IsTimeout(r.error()));
  server->SetReadDeadline({});
  r = server->Read(b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(b, *r), "x");

  // A deadline that passes while the read waits for data that never comes.
  server->SetReadDeadline(std::chrono::system_clock::now() + 50ms);
  EXPECT_EQ(server->Read(b).error(), namedpipes::ErrTimeout());

  // A deadline set from another thread reaches a read that is already waiting.
  server->SetReadDeadline({});
  auto waiting = std::async(std::launch::async, [&] { return server->Read(b); });
  server->SetDeadline(std::chrono::system_clock::now() - 1s);
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), namedpipes::ErrTimeout());

  server->SetDeadline({});
  WriteAll(*client, "y");
  r = server->Read(b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(b, *r), "y");
}

TEST_F(PipeTest, WriteDeadlineStopsAWriteThePeerDoesNotDrain) {
  auto listener = Listen(name_);
  auto [server, client] = Connect(*listener, name_);
  ASSERT_TRUE(server && client);
  client->SetWriteDeadline(std::chrono::system_clock::now() + 200ms);
  const std::string chunk(1 << 20, 'z');
  errors::Error err;
  for (int i = 0; i < 64 && !err; ++i) {
    auto n = client->Write(std::span<const char>(chunk.data(), chunk.size()));
    if (!n) err = n.error();
  }
  EXPECT_EQ(err, namedpipes::ErrTimeout());
  client->SetWriteDeadline({});
  // Still usable in the other direction.
  WriteAll(*server, "ok");
  char b[2];
  ASSERT_TRUE(client->Read(b).has_value());
}

TEST_F(PipeTest, ConcurrentWritesNeverMix) {
  auto listener = Listen(name_);
  auto [server, client] = Connect(*listener, name_);
  ASSERT_TRUE(server && client);
  constexpr int kThreads = 6, kRecords = 12;
  constexpr std::size_t kRecordSize = 300 * 1024;  // larger than the socket buffer: sent in parts
  auto collected = std::async(std::launch::async, [&] { return ReadAll(*server); });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        const std::string record(kRecordSize, static_cast<char>('a' + t));
        for (int i = 0; i < kRecords; ++i) WriteAll(*client, record);
      });
    }
  }
  ASSERT_FALSE(client->Close());
  ASSERT_EQ(collected.wait_for(kWait), std::future_status::ready);
  const std::string all = collected.get();
  ASSERT_EQ(all.size(), kThreads * kRecords * kRecordSize);
  for (std::size_t off = 0; off < all.size(); off += kRecordSize) {
    const std::string_view rec(all.data() + off, kRecordSize);
    ASSERT_EQ(rec.find_first_not_of(rec.front()), std::string_view::npos)
        << "record at " << off << " is mixed";
  }
}

TEST_F(PipeTest, InvalidSecurityDescriptorFailsAndLeavesNothingBehind) {
  for (const std::string& sddl : std::vector<std::string>{"D:P(A;OICI;GA;;;SY", "X:(A;;GA;;;SY)",
                                                          "D:P(A;OICI;GA;;)", "D:Q(A;;GA;;;SY)"}) {
    SCOPED_TRACE(sddl);
#ifdef _WIN32
    if (testsupport::UnderWine() && sddl.starts_with("D:Q"))
      continue;  // Wine's reader passes over unknown flags
#endif
    auto l = namedpipes::GetPipeServer()->CreatePipe(
        name_, namedpipes::PipeConfig{.SecurityDescriptor = sddl});
    ASSERT_FALSE(l.has_value());
    EXPECT_TRUE(l.error().Text().starts_with("convert " + sddl + ": ")) << l.error().Text();
#ifndef _WIN32
    EXPECT_FALSE(std::filesystem::exists(*namedpipes::SocketPath(name_)));
#endif
  }
}

#ifndef _WIN32  // peer credentials of the socket build
TEST_F(PipeTest, SystemOnlyDescriptorAdmitsRootPeersOnly) {
  auto listener =
      Listen(name_, namedpipes::PipeConfig{.SecurityDescriptor = "D:P(A;OICI;GA;;;SY)"});
  ASSERT_TRUE(listener);
  if (::geteuid() == 0) {
    auto [server, client] = Connect(*listener, name_);
    EXPECT_TRUE(server && client);
  } else {
    auto waiting = std::async(std::launch::async, [&] { return listener->Accept(); });
    auto client = Dial(name_);
    ASSERT_TRUE(client);
    char b[1];
    EXPECT_EQ(client->Read(b).error(), errors::EndOfStream());  // dropped by the listener
    ASSERT_FALSE(listener->Close());
    EXPECT_EQ(waiting.get().error(), namedpipes::ErrPipeListenerClosed());
  }
}

TEST_F(PipeTest, RefusedPeersAreDroppedAndTheListenerGoesOn) {
  // An empty access list admits nobody; owner entries admit this process's user.
  {
    auto listener = Listen(name_, namedpipes::PipeConfig{.SecurityDescriptor = "D:P"});
    auto waiting = std::async(std::launch::async, [&] { return listener->Accept(); });
    auto client = Dial(name_);
    ASSERT_TRUE(client);
    char b[1];
    EXPECT_EQ(client->Read(b).error(), errors::EndOfStream());
    ASSERT_FALSE(listener->Close());
    ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), namedpipes::ErrPipeListenerClosed());
  }
  {
    auto listener = Listen(
        name_,
        namedpipes::PipeConfig{.SecurityDescriptor = "O:SYD:PAI(A;;GA;;;OW)(A;;GA;;;S-1-5-18)"});
    ASSERT_TRUE(listener);
    auto [server, client] = Connect(*listener, name_);
    EXPECT_TRUE(server && client);
  }
}
#endif

#ifdef _WIN32
// Message-type pipes: CloseWrite ends the stream with a zero-length message once the peer has read
// everything, and only once.
TEST_F(PipeTest, MessagePipeCloseWriteEndsTheStreamOnce) {
  auto listener = Listen(name_, namedpipes::PipeConfig{.MessageMode = true});
  ASSERT_TRUE(listener);
  auto [server, client] = Connect(*listener, name_);
  ASSERT_TRUE(server && client);
  auto* pipe = dynamic_cast<namedpipes::PipeConn*>(server.get());
  ASSERT_NE(pipe, nullptr);
  WriteAll(*server, "first message");
  EXPECT_FALSE(server->Write(std::span<const char>()).error())
      << "a zero-length write sends nothing";
  auto closed =
      std::async(std::launch::async, [&] { return pipe->CloseWrite(); });  // waits for the reader
  EXPECT_EQ(ReadAll(*client), "first message");
  ASSERT_EQ(closed.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(pipe->CloseWrite(), namedpipes::ErrPipeWriteClosed());
  EXPECT_EQ(server->Write(std::span<const char>("x", 1)).error(), namedpipes::ErrPipeWriteClosed());
  // The other direction still works.
  WriteAll(*client, "reply");
  char b[16];
  auto n = server->Read(b);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string(b, *n), "reply");
}

// A message longer than the reader's buffer comes in pieces that each finish at once, yet the
// system still announces each on the completion port: no such announcement may be taken for a later
// read's, nor land on an operation that is gone.
TEST_F(PipeTest, MessageReadInPiecesThenAReadThatWaits) {
  auto listener = Listen(name_, namedpipes::PipeConfig{.MessageMode = true});
  ASSERT_TRUE(listener);
  auto [server, client] = Connect(*listener, name_);
  ASSERT_TRUE(server && client);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    WriteAll(*client, "abcdef");
    auto probe = server->Read(std::span<char>());
    ASSERT_TRUE(probe.has_value()) << probe.error().Text();
    EXPECT_EQ(*probe, 0u);
    std::string got;
    char one = 0;
    while (got.size() < 6) {
      auto n = server->Read(std::span<char>(&one, 1));
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      ASSERT_EQ(*n, 1u);
      got += one;
    }
    EXPECT_EQ(got, "abcdef");
    auto later = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(2ms);
      WriteAll(*client, "z");
    });
    char b[8];
    auto n = server->Read(b);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(std::string(b, *n), "z");
    later.get();
  }
}

// The agent link's descriptor grants the local system account alone: an ordinary user's dial is
// refused, while the listener itself is made.
TEST_F(PipeTest, SystemOnlyDescriptorRefusesOtherUsers) {
  if (testsupport::UnderWine()) GTEST_SKIP() << "Wine does not enforce pipe security descriptors";
  auto listener =
      Listen(name_, namedpipes::PipeConfig{.SecurityDescriptor = "D:P(A;OICI;GA;;;SY)"});
  ASSERT_TRUE(listener);
  auto c = namedpipes::GetPipeClient()->DialPipe(name_, 5s);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Text().starts_with("open " + name_ + ": ")) << c.error().Text();
}

// The event-per-operation transport of systems without CancelIoEx, forced into service: its own
// error texts, a dial that waits for the pipe to appear, deadlines that only bound what starts
// after them.
class FallbackPipeTest : public PipeTest {
 protected:
  void SetUp() override { namedpipes::ForceFallbackTransport(true); }
  void TearDown() override { namedpipes::ForceFallbackTransport(false); }
};

TEST_F(FallbackPipeTest, TheSwitchChoosesTheTransport) {
  const std::string missing = PipeName(R"(\\.\pipe\GatewayToCore)");
  auto c = namedpipes::GetPipeClient()->DialPipe(missing, 150ms);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "Timed out waiting for pipe '" + missing + "' to come available");
  EXPECT_TRUE(namedpipes::IsTimeout(c.error()));
  const auto* net = c.error().As<namedpipes::NetError>();
  ASSERT_NE(net, nullptr);
  EXPECT_FALSE(net->Temporary());
  namedpipes::ForceFallbackTransport(false);
  c = namedpipes::GetPipeClient()->DialPipe(missing, 150ms);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Text().starts_with("open " + missing + ": ")) << c.error().Text();
}

TEST_F(FallbackPipeTest, DialWaitsForThePipeThenBytesFlowBothWays) {
  auto dialled = std::async(std::launch::async,
                            [&] { return namedpipes::GetPipeClient()->DialPipe(name_, kWait); });
  std::this_thread::sleep_for(300ms);  // the dial is waiting for a pipe that does not exist yet
  auto listener = Listen(name_);
  ASSERT_TRUE(listener);
  auto accepted = listener->Accept();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Text();
  ASSERT_EQ(dialled.wait_for(kWait), std::future_status::ready);
  auto client = dialled.get();
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto server = *accepted;

  auto peek = std::async(std::launch::async, [&] { return server->Read(std::span<char>()); });
  WriteAll(**client, "POST /statistics HTTP/1.1\r\n\r\n");
  ASSERT_EQ(peek.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(peek.get().value_or(99), 0u);
  ASSERT_FALSE((*client)->Close());
  EXPECT_EQ(ReadAll(*server), "POST /statistics HTTP/1.1\r\n\r\n");

  // Later accepts make new instances.
  auto [server2, client2] = Connect(*listener, name_);
  ASSERT_TRUE(server2 && client2);
  WriteAll(*server2, "HTTP/1.1 200 OK\r\n\r\nDONE");
  ASSERT_FALSE(server2->Close());
  EXPECT_EQ(ReadAll(*client2), "HTTP/1.1 200 OK\r\n\r\nDONE");
}

TEST_F(FallbackPipeTest, ClosingTheListenerReleasesAWaitingAccept) {
  auto listener = Listen(name_);
  ASSERT_TRUE(listener);
  // The first accept is served by the instance made at listen time, the second makes its own.
  auto [server, client] = Connect(*listener, name_);
  ASSERT_TRUE(server && client);
  auto waiting = std::async(std::launch::async, [&] { return listener->Accept(); });
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(listener->Close());
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  auto accepted = waiting.get();
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().Text(), "Pipe has been closed.");
  EXPECT_TRUE(listener->Accept().error());
  EXPECT_FALSE(listener->Close());
  // An unused first instance goes with the listener too.
  auto unused = Listen(name_);
  ASSERT_TRUE(unused);
  ASSERT_FALSE(unused->Close());
  auto c = namedpipes::GetPipeClient()->DialPipe(name_, 150ms);
  EXPECT_FALSE(c.has_value());
}

TEST_F(FallbackPipeTest, DeadlinesBoundOnlyWhatStartsBeforeThem) {
  auto listener = Listen(name_);
  auto [server, client] = Connect(*listener, name_);
  ASSERT_TRUE(server && client);
  char b[16];
  // A deadline already passed is ignored.
  WriteAll(*client, "x");
  server->SetReadDeadline(std::chrono::system_clock::now() - 1s);
  auto r = server->Read(b);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(std::string(b, *r), "x");
  // One ahead stops a read that waits past it; the connection stays usable.
  server->SetReadDeadline(std::chrono::system_clock::now() + 100ms);
  r = server->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Pipe IO timed out waiting for '" + name_ + "'");
  EXPECT_TRUE(namedpipes::IsTimeout(r.error()));
  server->SetReadDeadline({});
  WriteAll(*client, "y");
  r = server->Read(b);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(std::string(b, *r), "y");
}

TEST_F(FallbackPipeTest, CloseReleasesAWaitingReadAndThePeerSeesTheEnd) {
  auto listener = Listen(name_);
  auto [server, client] = Connect(*listener, name_);
  ASSERT_TRUE(server && client);
  auto waiting = std::async(std::launch::async, [&] {
    char b[16];
    return server->Read(b);
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(server->Close());
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());
  char b[4];
  EXPECT_FALSE(server->Read(b).has_value());
  EXPECT_FALSE(server->Close());
  EXPECT_EQ(client->Read(b).error(), errors::EndOfStream());
}
#endif

}  // namespace
