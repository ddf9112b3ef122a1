// The codes the gateway puts on the wire: the code of a log record, the code an error's text starts
// with, the type and code of an error report, and the status or body of a reply.
//
// The agent core and the endpoints read these texts and act on them, byte for byte. Their spelling,
// the misspelled ones included ("ClosingListnerFailed", "GracefullShutdownError", ...), is part of
// the interface: never correct or reword one. A constant's name says what it means; its text stays.
//
// Texts kept elsewhere, each beside the record it belongs to:
// - the package states a download reply's "status" and a record carry ("Downloaded",
//   "Downloading", "Blacklisted", "DoesNotExists"): gateway::kStatus* in gateway/package_details.h;
// - the codes of a failed fetch that a package record keeps in ErrorCode ("RequestExecutionFailed",
//   ...): downloader::k*Failed in common-lib's downloader/downloader.h.
#pragma once

#include <string_view>

namespace wire {

// ---- Log records: the code of an error record (the argument after the transaction) ----

// Download service.
inline constexpr std::string_view kHandlerFailed = "HandlerFailed";
inline constexpr std::string_view kGracefulShutdownError = "GracefullShutdownError";
inline constexpr std::string_view kHTTPServerFailed = "HTTPServerFailed";
inline constexpr std::string_view kFileSizeUnknown = "FileSizeUnknown";
inline constexpr std::string_view kClientStatisticsError = "ErrClientStats";

// Download manager.
inline constexpr std::string_view kUpdatePackageServeCountFault = "updatePackageServeCount";
inline constexpr std::string_view kUpdatePackageServeCountFailed = "UpdatePackageServeCountFailed";
inline constexpr std::string_view kDownloadPackageFailed = "DownloadPacakge";
inline constexpr std::string_view kFailedToDownload = "FailedToDownload";
inline constexpr std::string_view kBlacklistPackageFailed = "BlacklistPackageFailed";
inline constexpr std::string_view kResumeDownloadsFault = "ResumeDownloads";
inline constexpr std::string_view kResumeDownloadsFailed = "ResumeDownloadsFailed";
inline constexpr std::string_view kFailedToDownloadPackage = "FailedTODownloadPAckage";
// A hosted file that is no longer what was verified (size, time or bytes), or cannot be read: the
// code of the error record and the code the report's text starts with.
inline constexpr std::string_view kHostedFileChanged = "HostedFileChanged";
inline constexpr std::string_view kHostedFileUnreadable = "HostedFileUnreadable";
inline constexpr std::string_view kScrubFailed = "ScrubHostedFilesFailed";

// Catalogue.
inline constexpr std::string_view kCacheInitFailed = "CacheInitFailed";
inline constexpr std::string_view kFailedToAddRecord = "FailedTOAddRecord";
inline constexpr std::string_view kFailedToWriteToSQLite = "FailedToWriteToSQLITE";
inline constexpr std::string_view kWriteToLocalDBFailed = "writeToLocalDBFailed";

// Local database.
inline constexpr std::string_view kFailedToCloseConnection = "FailedToCloseCnnection";
inline constexpr std::string_view kDatabaseInitFailed = "InitFailed";
// The database file was replaced by a new one (a damaged file set aside, a file or folder gone):
// the code of the error record and of the report to the agent.
inline constexpr std::string_view kLocalDBReplaced = "LocalDBReplaced";

// Configuration.
inline constexpr std::string_view kReadingConfigFailed = "ReadingConfigFailed";

// Purging.
inline constexpr std::string_view kFailedToDeleteFile = "FailedToDeleteFile";
inline constexpr std::string_view kForceCleanupFailed = "ForceCleanupFailed";
inline constexpr std::string_view kDownloadDirSizeInMBFailed = "DownloadDirSizeInMBFailed";
inline constexpr std::string_view kFailedToRetrievePackage = "FailedToRetrievePackage";

// Stale-download cleanup.
inline constexpr std::string_view kCleanupDownloadingFailed = "CleanupDownloadingFailed";
inline constexpr std::string_view kCleanupDownloadingFault = "cleanupDownloadingFailed";
inline constexpr std::string_view kFailedToDeletePackage = "FailedToDeletePackage";

// Control requests (purge, statistics).
inline constexpr std::string_view kCleanupFailed = "CleanupFailed";
inline constexpr std::string_view kFailedToGetAllHostedPackages = "FailedToGetAllHostedPAckages";
inline constexpr std::string_view kFailedToGetAllBlacklistedPackages =
    "FailedToGetAllBlacklistedPckages";
inline constexpr std::string_view kFailedToGetDownloadFolderSize = "FailedToGetDownloadFolderSize";
inline constexpr std::string_view kFailedToGetClientStats = "FailedToGetClientStats";
inline constexpr std::string_view kFailedToMarshalToJSON = "FaildTOMarshalTOJson";
inline constexpr std::string_view kFailedToDeleteClientStats = "FailedToDeleteClientStats";

// Agent request loop, run cycle and exit.
inline constexpr std::string_view kFailedToSendErrorToAgentCore = "FailedToSendErrorToAC";
inline constexpr std::string_view kFailedToClosePipe = "FailedToClosePipe";
inline constexpr std::string_view kProcessFailed = "ProcessFailed";
inline constexpr std::string_view kHandleRouteRequestError = "ErrHandleRouteRequest";
inline constexpr std::string_view kSendResponseToAgentCoreFailed = "SendResponseToACFailed";
inline constexpr std::string_view kClosingListenerFailed = "ClosingListnerFailed";
inline constexpr std::string_view kStartHTTPClientFailed = "StartHTTPClientFailed";
inline constexpr std::string_view kInfraReadyFailed = "InfraReadyFailed";
inline constexpr std::string_view kStartServerFailed = "StartServerFailed";
inline constexpr std::string_view kUpdateServeCountFailed = "UpdateServeCountFailed";
inline constexpr std::string_view kCleanStaleDownloadsFailed = "CleanStaleDownloadsFailed";
inline constexpr std::string_view kPersistBeforeExitFailed = "PersistBeforeExitFailed";

// Start-up.
inline constexpr std::string_view kConfigLoadFailed = "ConfigLoadFailed";
inline constexpr std::string_view kAppInitFailed = "AppInitFailed";

// ---- Error values: the code an error's text starts with (logged, or answered to the agent) ----

// The agent's pipe could not be reached: the code of the reporter's error, and of the record
// logged when the agent-to-plugin pipe cannot be made.
inline constexpr std::string_view kNamedPipeCreationFailed = "NamedPipCreationFailed";
inline constexpr std::string_view kUnmarshalFailed = "UnmarshalFailed";
inline constexpr std::string_view kNoResponseError = "ErrorNoResponse";
inline constexpr std::string_view kFailedToCreatePipes = "FailedCreatePipes";
inline constexpr std::string_view kLoggerInitFailed = "LoggerInitFailed";
inline constexpr std::string_view kGatewayMessageListenerError = "ErrGatewayMsgListener";

// ---- Error reports to the agent core ----

// The report record's type, and its subtype and error code.
inline constexpr std::string_view kErrorReportType = "Gateway-Plugin-Failure";
inline constexpr std::string_view kErrorReportCode = "Plugin-Failed";

// A fetch refused before it starts: the code of the error record, the code the report's text
// starts with ("<code> : endpointID ...") and the download reply's "status", all three.
inline constexpr std::string_view kDownloadSizeTooLarge = "DownloadSizeTooLarge";
inline constexpr std::string_view kNotEnoughDiskSpace = "NotEnoughDiscSpace";
// A fetch could not make its folder or create, write, read back or rename its file for a reason
// of the machine other than room (no permission, an I/O error, a read-only volume): the code of
// the error record, of the report's text and of the download reply's "status".
inline constexpr std::string_view kDownloadFolderUnusable = "DownloadFolderUnusable";

// ---- Download replies: "status" (besides the package states and the refusals above) ----

inline constexpr std::string_view kInvalidForceDownload = "InvalidForceDownload";

// ---- Control replies to the agent core ----

inline constexpr std::string_view kShutdownReply = "STOP NOW";
inline constexpr std::string_view kReloadedReply = "RELOADED";
inline constexpr std::string_view kPurgeDoneReply = "DONE";
// A failed reload: the code of its error reply and of the error record.
inline constexpr std::string_view kReloadConfigFailed = "ReloadConfigFailed";

}  // namespace wire
