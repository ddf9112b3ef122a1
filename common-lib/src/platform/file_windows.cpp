#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace platform {
namespace {

class WinFile final : public ReadOnlyFile {
 public:
  explicit WinFile(HANDLE h) : h_(h) {}
  ~WinFile() override { CloseHandle(h_); }

  errors::Result<std::size_t> ReadAt(void* buf, std::size_t n, std::uint64_t offset) override {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // One call reads at most what a DWORD counts; the caller asks again for the rest.
    const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    if (!ReadFile(h_, buf, want, &got, &ov)) {
      if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
      return errors::Fail(OSError(LastOSErrorCode()));
    }
    return static_cast<std::size_t>(got);
  }
  errors::Result<std::uint64_t> Size() override {
    LARGE_INTEGER li{};
    if (!GetFileSizeEx(h_, &li)) return errors::Fail(OSError(LastOSErrorCode()));
    return static_cast<std::uint64_t>(li.QuadPart);
  }
  errors::Result<std::chrono::system_clock::time_point> ModifiedTime() override {
    FILETIME written{};
    if (!GetFileTime(h_, nullptr, nullptr, &written))
      return errors::Fail(OSError(LastOSErrorCode()));
    // FILETIME counts 100 ns from 1601; the system clock counts from 1970.
    constexpr std::uint64_t k1601To1970 = 116444736000000000ULL;
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    const auto since1970 = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(
        static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(k1601To1970));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since1970));
  }
  std::intptr_t NativeHandle() const override { return reinterpret_cast<std::intptr_t>(h_); }

 private:
  HANDLE h_;
};

}  // namespace

errors::Error RenameOver(const std::string& from, const std::string& to) {
  const std::wstring wfrom = SystemPath(from), wto = SystemPath(to);
  // A rename with POSIX semantics (Windows 10 1607 and later) replaces the old file in one step
  // even while readers have it open with delete sharing: they keep its bytes, the name moves on.
  // FILE_RENAME_INFO with its flags word, declared here because the tool chain's header may lack
  // it.
  struct RenameInfoEx {
    DWORD Flags;
    HANDLE RootDirectory;
    DWORD FileNameLength;
    WCHAR FileName[1];
  };
  constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;
  HANDLE h = CreateFileW(wfrom.c_str(), DELETE | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    std::vector<char> buf(sizeof(RenameInfoEx) + wto.size() * sizeof(WCHAR));
    auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
    info->Flags = kReplaceIfExists | kPosixSemantics;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(wto.size() * sizeof(WCHAR));
    std::memcpy(info->FileName, wto.data(), info->FileNameLength);
    const BOOL renamed =
        SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()));
    CloseHandle(h);
    if (renamed) return {};
  }
  // Systems without it: a plain replace, and the system's own replacement of a file in use.
  if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return {};
  const long moveErr = LastOSErrorCode();
  if (ReplaceFileW(wto.c_str(), wfrom.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                   nullptr))
    return {};
  return PathError("rename", from + " " + to, moveErr);
}

errors::Result<std::unique_ptr<ReadOnlyFile>> OpenReadOnly(const std::string& path) {
  HANDLE h = CreateFileW(SystemPath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errors::Fail(PathError("open", path, LastOSErrorCode()));
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return errors::Fail("open " + path + ": not a regular file");
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return errors::Fail("open " + path + ": not a regular file");
  }
  return std::unique_ptr<ReadOnlyFile>(new WinFile(h));
}

errors::Result<std::unique_ptr<ReadOnlyFile>> OpenReadOnlyBelow(const std::string& root,
                                                                const std::string& path) {
  const std::vector<std::string> names = NamesBelow(root, path);
  if (names.empty()) return errors::Fail("open " + path + ": not below " + root);
  // Every folder on the way is held open without delete sharing, so none can be renamed or
  // replaced by a link until the file is open; each is opened as it is, not where it leads.
  std::vector<HANDLE> held;
  const auto release = [&held] {
    for (HANDLE h : held) CloseHandle(h);
  };
  std::string at = root;
  const auto isLink = [](HANDLE h, DWORD* attrs) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return true;
    *attrs = info.dwFileAttributes;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  };
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    at = JoinPath(at, names[i]);
    HANDLE h = CreateFileW(SystemPath(at).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const long err = LastOSErrorCode();
      release();
      return errors::Fail(PathError("open", path, err));
    }
    held.push_back(h);
    DWORD attrs = 0;
    if (isLink(h, &attrs)) {
      release();
      return errors::Fail(
          errors::Error::Wrap("open " + path + ": " + at + " is a link", ErrLinkRefused()));
    }
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      release();
      return errors::Fail("open " + path + ": not a regular file");
    }
  }
  HANDLE h =
      CreateFileW(SystemPath(path).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const long openErr = h == INVALID_HANDLE_VALUE ? LastOSErrorCode() : 0;
  release();
  if (h == INVALID_HANDLE_VALUE) return errors::Fail(PathError("open", path, openErr));
  DWORD attrs = 0;
  if (isLink(h, &attrs)) {
    CloseHandle(h);
    return errors::Fail(errors::Error::Wrap("open " + path + ": it is a link", ErrLinkRefused()));
  }
  if (GetFileType(h) != FILE_TYPE_DISK || (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return errors::Fail("open " + path + ": not a regular file");
  }
  return std::unique_ptr<ReadOnlyFile>(new WinFile(h));
}

// TransmitFile is not used: client editions of Windows run at most two of them at a time and queue
// the rest, and its completion would be posted to the completion port the socket's owner already
// waits on. A positional read and a non-blocking send keep the interface's semantics: what the
// socket does not take now is read again on the next call.
errors::Result<SendFileResult> SendFile(SocketHandle socket, ReadOnlyFile& file,
                                        std::uint64_t offset, std::size_t count) {
  constexpr std::size_t kPiece = 256 * 1024;
  // A buffer per call: a thread_local one with a destructor would be freed before its destructor
  // runs when the thread ends (this toolchain's runtime), and a piece costs far more than its
  // buffer.
  const std::size_t piece = count < kPiece ? count : kPiece;
  const auto buf = std::make_unique_for_overwrite<char[]>(piece);
  auto n = file.ReadAt(buf.get(), piece, offset);
  if (!n) return errors::Fail(n.error());
  if (*n == 0) return SendFileResult{0, false};
  const int r = ::send(static_cast<SOCKET>(socket), buf.get(), static_cast<int>(*n), 0);
  if (r != SOCKET_ERROR) return SendFileResult{static_cast<std::size_t>(r), false};
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return SendFileResult{0, true};
  return errors::Fail("send: socket error " + std::to_string(err));
}

// Not every Windows version tells: every byte handed over counts.
std::optional<std::uint64_t> AcknowledgedBytes(SocketHandle) { return std::nullopt; }

}  // namespace platform
