/*
 * Checks that system error codes become the same few portable errors, with the same texts, on each
 * platform. The first test feeds codes straight into the conversion, as raw numbers and as
 * standard library codes, then adds an operation and a path. The second provokes real failures on
 * a path that does not exist and checks that file, folder and disk-space calls report them through
 * the same kinds.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/env.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

// The kind is held by address, so the functions that supply it must return a reference to an
// object that outlives the table.
struct Case {
  long code;
  const errors::Error* kind;
};

// The system's codes of each kind, as this platform names them.
std::vector<Case> NativeCases() {
#ifdef _WIN32
  // Windows tells a missing file from a missing folder on the way to it; both become the one "not
  // exist" kind.
  return {{ERROR_FILE_NOT_FOUND, &platform::ErrNotExist()},
          {ERROR_PATH_NOT_FOUND, &platform::ErrNotExist()},
          {ERROR_ACCESS_DENIED, &platform::ErrPermission()},
          {ERROR_FILE_EXISTS, &platform::ErrExist()},
          {ERROR_ALREADY_EXISTS, &platform::ErrExist()},
          {ERROR_DISK_FULL, &platform::ErrNoSpace()}};
#else
  // EACCES and EPERM are separate codes but one kind, so callers need a single check for
  // permission.
  return {{ENOENT, &platform::ErrNotExist()},
          {EACCES, &platform::ErrPermission()},
          {EPERM, &platform::ErrPermission()},
          {EEXIST, &platform::ErrExist()},
          {ENOSPC, &platform::ErrNoSpace()}};
#endif
}

TEST(OSError, EachPlatformsCodesMapOntoTheSameKindsAndTexts) {
  for (const auto& c : NativeCases()) {
    const auto err = platform::OSError(c.code);
    EXPECT_TRUE(err.Is(*c.kind)) << c.code << ": " << err.Text();
    // The text has to equal the kind's own, so the system's wording, which varies by platform and
    // language, does not show through.
    EXPECT_EQ(err.Text(), c.kind->Text()) << c.code;
    // The standard library's codes of the system category read the same.
    EXPECT_TRUE(platform::OSError(std::error_code(static_cast<int>(c.code), std::system_category()))
                    .Is(*c.kind))
        << c.code;
  }
  // The C library's codes (errno) are portable.
  EXPECT_TRUE(platform::OSError(std::make_error_code(std::errc::no_such_file_or_directory))
                  .Is(platform::ErrNotExist()));
  EXPECT_TRUE(platform::OSError(std::make_error_code(std::errc::permission_denied))
                  .Is(platform::ErrPermission()));
  EXPECT_TRUE(platform::OSError(std::make_error_code(std::errc::no_space_on_device))
                  .Is(platform::ErrNoSpace()));

  // A code of no kind keeps the system's message and is of none of the kinds.
  const auto other = platform::OSError(std::make_error_code(std::errc::invalid_argument));
  EXPECT_FALSE(other.Text().empty());
  for (const auto* kind : {&platform::ErrNotExist(), &platform::ErrPermission(),
                           &platform::ErrExist(), &platform::ErrNoSpace()}) {
    EXPECT_FALSE(other.Is(*kind)) << other.Text();
  }
  // Code 0 gives an error that tests false, meaning success.
  EXPECT_FALSE(platform::OSError(0));

  const auto placed = platform::PathError(
      "open", "/a b", std::make_error_code(std::errc::no_such_file_or_directory));
  // The path is put in as it is, without quotes even around a space, and the kind can still be
  // found beneath the added text.
  EXPECT_EQ(placed.Text(), "open /a b: file does not exist");
  EXPECT_TRUE(placed.Is(platform::ErrNotExist()));
}

// The platform layer's operations on a missing path fail with the same kind and text everywhere.
TEST(OSError, MissingPathsReadTheSameOnEveryPlatform) {
  testsupport::TempDir dir;
  // The parent folder exists, so only the last name is missing.
  const std::string missing = platform::FromFsPath(dir.Path() / "nothere");

  auto file = platform::OpenReadOnly(missing);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Text(), "open " + missing + ": file does not exist");
  EXPECT_TRUE(file.error().Is(platform::ErrNotExist()));

  auto* env = platform::Env::Default();
  // The size comes in a pair with the error, not in place of it, so it must be 0 on failure.
  auto [mb, sizeErr] = env->DirSizeInMB(missing);
  EXPECT_EQ(mb, 0);
  EXPECT_EQ(sizeErr.Text(), "lstat " + missing + ": file does not exist");
  EXPECT_TRUE(sizeErr.Is(platform::ErrNotExist()));

  auto list = env->ListDir(missing);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), "open " + missing + ": file does not exist");

  auto size = env->FileSize(missing);
  ASSERT_FALSE(size.has_value());
  EXPECT_TRUE(size.error().Is(platform::ErrNotExist())) << size.error().Text();

  // The missing path is an error here; the free space of its existing parent is not reported
  // instead.
  auto space = platform::FreeDiskSpace(missing);
  ASSERT_FALSE(space.has_value());
  EXPECT_TRUE(space.error().Is(platform::ErrNotExist())) << space.error().Text();
}

}  // namespace
