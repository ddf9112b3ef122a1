#include "wire/codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <vector>

namespace {

// The agent core and the endpoints match these texts byte for byte, misspellings included: a
// constant whose text was "corrected" fails here.
TEST(WireCodes, KeepTheirTextsByteForByte) {
  struct Code {
    std::string_view constant;
    std::string_view text;
  };
  const std::vector<Code> codes = {
      {wire::kHandlerFailed, "HandlerFailed"},
      {wire::kGracefulShutdownError, "GracefullShutdownError"},
      {wire::kHTTPServerFailed, "HTTPServerFailed"},
      {wire::kFileSizeUnknown, "FileSizeUnknown"},
      {wire::kClientStatisticsError, "ErrClientStats"},
      {wire::kUpdatePackageServeCountFault, "updatePackageServeCount"},
      {wire::kUpdatePackageServeCountFailed, "UpdatePackageServeCountFailed"},
      {wire::kDownloadPackageFailed, "DownloadPacakge"},
      {wire::kFailedToDownload, "FailedToDownload"},
      {wire::kBlacklistPackageFailed, "BlacklistPackageFailed"},
      {wire::kResumeDownloadsFault, "ResumeDownloads"},
      {wire::kResumeDownloadsFailed, "ResumeDownloadsFailed"},
      {wire::kFailedToDownloadPackage, "FailedTODownloadPAckage"},
      {wire::kHostedFileChanged, "HostedFileChanged"},
      {wire::kHostedFileUnreadable, "HostedFileUnreadable"},
      {wire::kScrubFailed, "ScrubHostedFilesFailed"},
      {wire::kCacheInitFailed, "CacheInitFailed"},
      {wire::kFailedToAddRecord, "FailedTOAddRecord"},
      {wire::kFailedToWriteToSQLite, "FailedToWriteToSQLITE"},
      {wire::kWriteToLocalDBFailed, "writeToLocalDBFailed"},
      {wire::kFailedToCloseConnection, "FailedToCloseCnnection"},
      {wire::kDatabaseInitFailed, "InitFailed"},
      {wire::kReadingConfigFailed, "ReadingConfigFailed"},
      {wire::kFailedToDeleteFile, "FailedToDeleteFile"},
      {wire::kForceCleanupFailed, "ForceCleanupFailed"},
      {wire::kDownloadDirSizeInMBFailed, "DownloadDirSizeInMBFailed"},
      {wire::kFailedToRetrievePackage, "FailedToRetrievePackage"},
      {wire::kCleanupDownloadingFailed, "CleanupDownloadingFailed"},
      {wire::kCleanupDownloadingFault, "cleanupDownloadingFailed"},
      {wire::kFailedToDeletePackage, "FailedToDeletePackage"},
      {wire::kCleanupFailed, "CleanupFailed"},
      {wire::kFailedToGetAllHostedPackages, "FailedToGetAllHostedPAckages"},
      {wire::kFailedToGetAllBlacklistedPackages, "FailedToGetAllBlacklistedPckages"},
      {wire::kFailedToGetDownloadFolderSize, "FailedToGetDownloadFolderSize"},
      {wire::kFailedToGetClientStats, "FailedToGetClientStats"},
      {wire::kFailedToMarshalToJSON, "FaildTOMarshalTOJson"},
      {wire::kFailedToDeleteClientStats, "FailedToDeleteClientStats"},
      {wire::kFailedToSendErrorToAgentCore, "FailedToSendErrorToAC"},
      {wire::kFailedToClosePipe, "FailedToClosePipe"},
      {wire::kProcessFailed, "ProcessFailed"},
      {wire::kHandleRouteRequestError, "ErrHandleRouteRequest"},
      {wire::kSendResponseToAgentCoreFailed, "SendResponseToACFailed"},
      {wire::kClosingListenerFailed, "ClosingListnerFailed"},
      {wire::kStartHTTPClientFailed, "StartHTTPClientFailed"},
      {wire::kInfraReadyFailed, "InfraReadyFailed"},
      {wire::kStartServerFailed, "StartServerFailed"},
      {wire::kUpdateServeCountFailed, "UpdateServeCountFailed"},
      {wire::kCleanStaleDownloadsFailed, "CleanStaleDownloadsFailed"},
      {wire::kPersistBeforeExitFailed, "PersistBeforeExitFailed"},
      {wire::kConfigLoadFailed, "ConfigLoadFailed"},
      {wire::kAppInitFailed, "AppInitFailed"},
      {wire::kNamedPipeCreationFailed, "NamedPipCreationFailed"},
      {wire::kUnmarshalFailed, "UnmarshalFailed"},
      {wire::kNoResponseError, "ErrorNoResponse"},
      {wire::kFailedToCreatePipes, "FailedCreatePipes"},
      {wire::kLoggerInitFailed, "LoggerInitFailed"},
      {wire::kGatewayMessageListenerError, "ErrGatewayMsgListener"},
      {wire::kErrorReportType, "Gateway-Plugin-Failure"},
      {wire::kErrorReportCode, "Plugin-Failed"},
      {wire::kDownloadSizeTooLarge, "DownloadSizeTooLarge"},
      {wire::kNotEnoughDiskSpace, "NotEnoughDiscSpace"},
      {wire::kDownloadFolderUnusable, "DownloadFolderUnusable"},
      {wire::kInvalidForceDownload, "InvalidForceDownload"},
      {wire::kShutdownReply, "STOP NOW"},
      {wire::kReloadedReply, "RELOADED"},
      {wire::kPurgeDoneReply, "DONE"},
      {wire::kReloadConfigFailed, "ReloadConfigFailed"},
  };
  std::set<std::string_view> seen;
  for (const auto& c : codes) {
    EXPECT_EQ(c.constant, c.text);
    EXPECT_TRUE(seen.insert(c.constant).second) << "two constants hold " << c.constant;
  }
}

}  // namespace
