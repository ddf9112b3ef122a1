// The Windows host operations: wide-character Win32 calls on UTF-16 paths. The tree walks are our
// own so that a reparse point (a symbolic link or a junction) below the root is removed or skipped
// itself and never entered: removing through a junction would delete what it points to.
#include <windows.h>

#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "textfmt/textfmt.h"

namespace platform {
namespace {

bool Missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

std::wstring Child(const std::wstring& dir, const wchar_t* name) {
  std::wstring p = dir;
  if (!p.empty() && p.back() != L'\\' && p.back() != L'/') p += L'\\';
  return p + name;
}

bool IsDots(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// Calls `visit` for every entry of `dir`; stops at the first error (of the listing or the visit).
template <class Visit>
DWORD ForEachEntry(const std::wstring& dir, Visit visit) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(Child(dir, L"*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                              nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD rc = 0;
  do {
    if (IsDots(fd.cFileName)) continue;
    if ((rc = visit(fd)) != 0) break;
  } while (FindNextFileW(h, &fd));
  if (rc == 0 && GetLastError() != ERROR_NO_MORE_FILES) rc = GetLastError();
  FindClose(h);
  return rc;
}

// Removes one file, clearing a read-only attribute that would refuse it. With POSIX semantics
// (Windows 10 1709 and later) the name goes at once even while readers have the file open (a
// purged package still being sent), so a new file can take that name right away; elsewhere the
// name stays until the last reader closes it.
DWORD DeleteOneFile(const std::wstring& path, DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  constexpr DWORD kDelete = 0x1, kPosixSemantics = 0x2;
  // A link is opened as itself, never its target.
  HANDLE h =
      CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    DWORD flags = kDelete | kPosixSemantics;
    const BOOL gone = SetFileInformationByHandle(h, kFileDispositionInfoEx, &flags, sizeof(flags));
    CloseHandle(h);
    if (gone) return 0;
  }
  return DeleteFileW(path.c_str()) ? 0 : GetLastError();
}

DWORD RemoveTree(const std::wstring& path, DWORD attrs) {
  const bool dir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  if (!dir) return DeleteOneFile(path, attrs);
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    const DWORD rc = ForEachEntry(path, [&](const WIN32_FIND_DATAW& fd) {
      return RemoveTree(Child(path, fd.cFileName), fd.dwFileAttributes);
    });
    if (rc != 0 && rc != ERROR_NO_MORE_FILES) return rc;
  }
  if (attrs & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  return RemoveDirectoryW(path.c_str()) ? 0 : GetLastError();
}

class WindowsEnv final : public Env {
 public:
  errors::Error RemovePathIfExists(const std::string& path) override {
    const std::wstring w = SystemPath(path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      const DWORD code = GetLastError();
      if (Missing(code)) return {};
      return OSFailure(
          textfmt::Sprintf("failed to delete file saved at location: %s with error: ", path),
          static_cast<long>(code));
    }
    if (const DWORD rc = RemoveTree(w, attrs); rc != 0 && !Missing(rc)) {
      return OSFailure(
          textfmt::Sprintf("failed to delete file saved at location: %s with error: ", path),
          static_cast<long>(rc));
    }
    return {};
  }

  errors::Error RemoveDirIfEmpty(const std::string& dir) override {
    const std::wstring w = SystemPath(dir);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
        (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
      return {};
    bool empty = true;
    ForEachEntry(w, [&](const WIN32_FIND_DATAW&) {
      empty = false;
      return DWORD(1);
    });
    if (!empty) return {};
    if (!RemoveDirectoryW(w.c_str())) {
      return OSFailure(
          textfmt::Sprintf("failed to delete file saved at location %v with error : ", dir),
          LastOSErrorCode());
    }
    return {};
  }

  std::pair<std::int64_t, errors::Error> DirSizeInMB(const std::string& dir) override {
    std::uint64_t total = 0;
    auto result = [&](errors::Error err) {
      return std::pair<std::int64_t, errors::Error>{
          static_cast<std::int64_t>(total / (1024 * 1024)), std::move(err)};
    };
    const std::wstring root = SystemPath(dir);
    // The root is opened through any link or junction: the packages may really live there.
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(root.c_str(), GetFileExInfoStandard, &info)) {
      return result(PathError("lstat", dir, LastOSErrorCode()));
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      total = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
      return result({});
    }
    std::string failedAt;
    // A file with several names (a package stored once under two names, always in one folder) is
    // counted once. Telling them apart takes opening the file, so only the files of a folder with
    // more than one are looked at.
    using FileID = std::tuple<DWORD, DWORD, DWORD>;  // volume, index high, index low
    std::set<FileID> linked;
    auto countFiles = [&](const std::wstring& d,
                          std::vector<std::pair<std::wstring, std::uint64_t>>& files) {
      for (const auto& [name, size] : files) {
        if (files.size() > 1) {
          HANDLE h = CreateFileW(Child(d, name.c_str()).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
          if (h != INVALID_HANDLE_VALUE) {
            BY_HANDLE_FILE_INFORMATION bh;
            const bool known = GetFileInformationByHandle(h, &bh);
            CloseHandle(h);
            if (known && bh.nNumberOfLinks > 1 &&
                !linked.emplace(bh.dwVolumeSerialNumber, bh.nFileIndexHigh, bh.nFileIndexLow)
                     .second) {
              continue;
            }
          }
        }
        total += size;
      }
      files.clear();
    };
    std::function<DWORD(const std::wstring&)> walk = [&](const std::wstring& d) -> DWORD {
      std::vector<std::pair<std::wstring, std::uint64_t>> files;
      const DWORD rc = ForEachEntry(d, [&](const WIN32_FIND_DATAW& fd) -> DWORD {
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
          return 0;  // neither followed nor counted
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
          files.emplace_back(
              fd.cFileName, (static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
          return 0;
        }
        // A folder removed while it is walked (a purge pass or a failed download at the same
        // time) takes no room: skipped, not reported. Which error its walk meets depends on the
        // moment (a folder whose removal is under way cannot be opened), so it is told by the
        // folder being gone, looked at again for a while (up to about 100 ms: a removal on a busy
        // machine takes longer than a few milliseconds) while it may still be going.
        const std::wstring sub = Child(d, fd.cFileName);
        const std::uint64_t before = total;
        DWORD rc = walk(sub);
        for (int look = 0; rc != 0; ++look) {
          if (GetFileAttributesW(sub.c_str()) == INVALID_FILE_ATTRIBUTES) {
            total = before;
            failedAt.clear();  // the failure was this folder's own: nothing else has failed yet
            return 0;
          }
          const bool going = rc == ERROR_SHARING_VIOLATION || rc == ERROR_ACCESS_DENIED ||
                             rc == ERROR_DELETE_PENDING;
          if (!going || look == 20) break;
          Sleep(look < 4 ? 1 : 8);
          total = before;
          failedAt.clear();
          rc = walk(sub);
        }
        return rc;
      });
      countFiles(d, files);
      if (rc != 0 && failedAt.empty()) failedAt = UserPath(d);
      return rc;
    };
    if (const DWORD rc = walk(root); rc != 0) {
      return result(PathError("walk", failedAt.empty() ? dir : failedAt, static_cast<long>(rc)));
    }
    return result({});
  }

  errors::Result<std::uint64_t> FreeDiskSpace(const std::string& path) override {
    return platform::FreeDiskSpace(path);
  }

  errors::Result<std::uint64_t> FileSize(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(SystemPath(path).c_str(), GetFileExInfoStandard, &info)) {
      return errors::Fail(OSError(LastOSErrorCode()));
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return errors::Fail("is a directory");
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }

  bool IsRegularFile(const std::string& path) override {
    const DWORD attrs = GetFileAttributesW(SystemPath(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES &&
           !(attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  }

  bool IsLink(const std::string& path) override {
    const DWORD attrs = GetFileAttributesW(SystemPath(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
  }

  errors::Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    std::vector<std::string> names;
    const DWORD rc = ForEachEntry(SystemPath(dir), [&](const WIN32_FIND_DATAW& fd) {
      names.push_back(Narrow(fd.cFileName));
      return DWORD(0);
    });
    if (rc != 0) return errors::Fail(PathError("open", dir, static_cast<long>(rc)));
    return names;
  }

  errors::Error HardLink(const std::string& existing, const std::string& target) override {
    if (!CreateHardLinkW(SystemPath(target).c_str(), SystemPath(existing).c_str(), nullptr)) {
      return PathError("link", existing + " " + target, LastOSErrorCode());
    }
    return {};
  }

  // Folder by folder from the first missing one; each folder's own name goes in its long form
  // when it is long, which the system's own recursive call would not do.
  errors::Error CreateDirectories(const std::string& dir) override {
    const std::wstring w = SystemPath(dir);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
      return PathError("mkdir", dir, static_cast<long>(ERROR_ALREADY_EXISTS));
    }
    const std::string parent = FromFsPath(ToFsPath(dir).parent_path());
    if (!parent.empty() && parent != dir) {
      if (auto err = CreateDirectories(parent)) return err;
    }
    if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return PathError("mkdir", dir, LastOSErrorCode());
    }
    return {};
  }

  bool Exists(const std::string& path) override {
    return GetFileAttributesW(SystemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  errors::Result<std::chrono::system_clock::time_point> ModifiedTime(
      const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(SystemPath(path).c_str(), GetFileExInfoStandard, &info)) {
      return errors::Fail(PathError("stat", path, LastOSErrorCode()));
    }
    // FILETIME counts 100 ns from 1601; the system clock counts from 1970.
    constexpr std::uint64_t k1601To1970 = 116444736000000000ULL;
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime;
    const auto since1970 = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(
        static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(k1601To1970));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since1970));
  }

  errors::Error CopyRegularFile(const std::string& from, const std::string& to) override {
    if (!CopyFileW(SystemPath(from).c_str(), SystemPath(to).c_str(), FALSE)) {
      return PathError("copy", from + " " + to, LastOSErrorCode());
    }
    return {};
  }

  std::optional<unsigned> FileMode(const std::string&) override { return std::nullopt; }
  void SetFileMode(const std::string&, unsigned) override {}
};

}  // namespace

Env* Env::Default() {
  static auto* env = new WindowsEnv();
  return env;
}

}  // namespace platform
