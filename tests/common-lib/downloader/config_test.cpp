/*
 * Checks how a download configuration settles on a file name and joins it to its folder, and how a
 * response prints through the formatter. A name is fixed by the first call that asks for it,
 * whether directly or through Destination, and later calls return that result.
 */
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored \
    "-Wmissing-field-initializers"  // designated initializers leave the rest default

#include <string>

#include "downloader/downloader.h"
#include "platform/platform.h"

namespace {

TEST(DownloaderConfig, GenerateFileNameIsRememberedAndDestinationUsesTheSeparator) {
  const std::string sep(1, platform::kPathSeparator);
  downloader::Config named;
  named.DownloadLocation = "dl";
  named.FileName = "a.msi";
  EXPECT_EQ(named.Destination(), "dl" + sep + "a.msi");

  downloader::Config fromResponse;
  fromResponse.DownloadLocation = "dl";
  fromResponse.KeepOriginalName = true;
  // With the original name kept and no response seen yet, a dot stands in for the name.
  EXPECT_EQ(fromResponse.Destination(), "dl" + sep + ".");
  fromResponse.FileName = "later.msi";  // remembered: the first result stays
  EXPECT_EQ(fromResponse.GenerateFileName(), ".");

  downloader::Config digest;
  digest.DownloadLocation = "dl";
  const std::string n = digest.GenerateFileName();
  // The generated name is "platform" followed by decimal digits alone. Requiring more than 8
  // characters ensures at least one digit, since the search from position 8 would also succeed on
  // an empty remainder.
  ASSERT_GT(n.size(), 8u);
  EXPECT_EQ(n.substr(0, 8), "platform");
  EXPECT_EQ(n.find_first_not_of("0123456789", 8), std::string::npos) << n;
  EXPECT_EQ(digest.GenerateFileName(), n);
}

TEST(DownloaderResponse, PrintsItsFields) {
  downloader::Response r;
  r.Error = errors::Error::New("boom");
  r.ErrorCode = "HandleResponseFailed";
  r.Destination = "d";
  EXPECT_EQ(textfmt::Sprintf("%+v", r),
            "{Error:boom ErrorCode:HandleResponseFailed Destination:d Size:0 StatusCode:0}");
}

}  // namespace
