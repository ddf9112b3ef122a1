/*
 * Pins down how a downloader config fills in unset fields, settles on a file name and finds a
 * logger, and how a response prints. No download runs here. A generated name is stored in the
 * config, so the order in which fields are set and names are asked for matters.
 */
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated initializers leave the rest default

#include <string>

#include "downloader/downloader.h"
#include "platform/platform.h"
#include "runtime/logger/logger.h"

namespace {

TEST(DownloaderConfig, AccessorDefaults) {
  downloader::Config c;
  EXPECT_EQ(c.GetDownloadRetryCount(), 1);
  EXPECT_EQ(c.GetRetryableStatuses(), (std::set<int>{404, 429}));
  EXPECT_EQ(c.UsrAgent(), "downloader");
  EXPECT_EQ(c.BuffSize(), 32768);
  c.DownloadRetryCount = 4;
  // Replaces the default set instead of adding to it: 404 and 429 are no longer retried.
  c.RetryableStatuses = std::set<int>{503};
  c.UserAgent = "agent";
  c.BufferSize = 10;
  EXPECT_EQ(c.GetDownloadRetryCount(), 4);
  EXPECT_EQ(c.GetRetryableStatuses(), (std::set<int>{503}));
  EXPECT_EQ(c.UsrAgent(), "agent");
  EXPECT_EQ(c.BuffSize(), 10);
  // An explicitly empty set means nothing is retried.
  c.RetryableStatuses = std::set<int>{};
  EXPECT_TRUE(c.GetRetryableStatuses().empty());
}

TEST(DownloaderConfig, GenerateFileNameIsRememberedAndDestinationUsesTheSeparator) {
  const std::string sep(1, platform::kPathSeparator);
  downloader::Config named;
  named.DownloadLocation = "dl";
  named.FileName = "a.msi";
  EXPECT_EQ(named.Destination(), "dl" + sep + "a.msi");

  downloader::Config fromResponse;
  fromResponse.DownloadLocation = "dl";
  fromResponse.KeepOriginalName = true;
  // With the original name wanted and none known yet, a dot holds its place; this call also stores
  // it.
  EXPECT_EQ(fromResponse.Destination(), "dl" + sep + ".");
  fromResponse.FileName = "later.msi";  // remembered: the first result stays
  EXPECT_EQ(fromResponse.GenerateFileName(), ".");

  downloader::Config digest;
  digest.DownloadLocation = "dl";
  const std::string n = digest.GenerateFileName();
  // The prefix has 8 characters, so a longer name has at least one digit after it; the search from
  // index 8 then finds nothing but digits.
  ASSERT_GT(n.size(), 8u);
  EXPECT_EQ(n.substr(0, 8), "platform");
  EXPECT_EQ(n.find_first_not_of("0123456789", 8), std::string::npos) << n;
  EXPECT_EQ(digest.GenerateFileName(), n);
}

TEST(DownloaderConfig, LoggerFallsBackToADiscardingLogger) {
  downloader::Config c;
  auto quiet = c.Logger();
  ASSERT_NE(quiet, nullptr);
  // The fallback is registered by name, so repeated calls share one instance.
  EXPECT_EQ(quiet, logger::GetViaName("downloader-service"));
  EXPECT_EQ(c.Logger(), quiet);
  auto mine = logger::Update(logger::Config{.Name = "downloader-config-test"});
  c.LoggerFunc = [mine] { return mine; };
  EXPECT_EQ(c.Logger(), mine);
}

TEST(DownloaderResponse, PrintsItsFields) {
  downloader::Response r;
  r.Error = errors::Error::New("boom");
  r.ErrorCode = "HandleResponseFailed";
  r.Destination = "d";
  EXPECT_EQ(textfmt::Sprintf("%+v", r),
            "{Error:boom ErrorCode:HandleResponseFailed Destination:d Size:0 StatusCode:0 MirrorFailure:false "
            "MirrorFailureError:<nil>}");
}

}  // namespace
