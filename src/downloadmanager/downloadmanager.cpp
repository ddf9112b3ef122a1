#include "downloadmanager/downloadmanager.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "downloader/http/http_service.h"
#include "downloader/partial_body.h"
#include "downloadmanager/fetch_progress.h"
#include "downloadmanager/scrub.h"
#include "downloadmanager/workers.h"
#include "platform/durable.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "purging/purging.h"
#include "runtime/io/io.h"
#include "runtime/util/ascii.h"
#include "runtime/util/fault.h"
#include "textfmt/textfmt.h"
#include "utils/checksum_algo.h"
#include "utils/headers.h"
#include "utils/layout.h"
#include "wire/codes.h"

namespace downloadmanager {

namespace {

using gateway::PackageDetails;

// Header values that carry credentials are not written to the log.
std::map<std::string, std::string> redacted(const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers)
    out[name] = gateway::IsCredentialHeader(name) ? "<redacted>" : value;
  return out;
}

std::string baseName(const std::string& path) {
  const auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool isNotFound(const errors::Error& err) { return err.Is(model::ErrPackageNotFound()); }

// One serve: the record's count goes up by one and its last access becomes now, in one write of
// the catalogue, so concurrent serves (and a purge or re-download meanwhile) are never lost.
errors::Error countServe(const std::shared_ptr<logger::Log>& log,
                         const std::shared_ptr<model::Catalogue>& cache,
                         const std::string& fileLocation, std::int64_t serves = 1) {
  // One line per serve, also for serves counted together.
  for (std::int64_t i = 0; i < serves; ++i)
    log->Info("", "updatePackageServeCount absPath %s", fileLocation);
  try {
    auto res = cache->UpdatePackageRecordFunc(
        fileLocation,
        [serves](PackageDetails& p) {
          p.ServeCount += serves;
          p.LastAccessedTimeStampUTC = util::Now();
          return errors::Error();
        },
        gateway::Transaction{fileLocation});
    if (res) return {};
    if (!isNotFound(res.error())) {
      return textfmt::Errorf("failed to update PackageServeCount for file:%s with error: %s",
                             fileLocation, res.error());
    }
    // The record cannot be read: the serve is not counted.
    log->Error(config::kTxn, wire::kUpdatePackageServeCountFault,
               "panic recovered updatePackageServeCount with error: %v, stack trace:  %s \n",
               res.error(), std::string());
  } catch (...) {
    log->Error(config::kTxn, wire::kUpdatePackageServeCountFault,
               "panic recovered updatePackageServeCount with error: %v, stack trace:  %s \n",
               util::FaultText(std::current_exception()), util::StackTrace());
  }
  return {};
}

void logServeFailure(const std::shared_ptr<logger::Log>& log, const std::string& loc,
                     const errors::Error& err) {
  log->Error(loc, wire::kUpdatePackageServeCountFailed,
             "failed to update PackageServeCount for file :%s with error: %s", loc, err);
}

// Ends the job's hold on its content on every way out, faults included, so the content is never
// left owned by nobody.
class ContentRelease {
 public:
  ContentRelease(inflight::Registry& reg, const std::string& checksumType,
                 const std::string& checksum)
      : reg_(reg), type_(checksumType), checksum_(checksum) {}
  ~ContentRelease() {
    if (!done_) reg_.Drop(type_, checksum_);
  }
  // Ends the hold when no request joined beyond the first `handled`.
  bool Release(std::size_t handled) {
    done_ = reg_.RemoveEntry(type_, checksum_, handled);
    return done_;
  }

 private:
  inflight::Registry& reg_;
  const std::string& type_;
  const std::string& checksum_;
  bool done_ = false;
};

// A record of the content under `key`, with what every record this manager writes shares.
PackageDetails newRecord(const std::string& checksum, const std::string& checksumType,
                         std::string key, std::string_view status, util::Time at,
                         const std::string& downloadPath) {
  PackageDetails rec;
  rec.Checksum = checksum;
  rec.HashAlgorithm = checksumType;
  rec.FileLocation = std::move(key);
  rec.DownloadTimeStampUTC = at;
  rec.LastAccessedTimeStampUTC = at;
  rec.Status = std::string(status);
  rec.DownloadPath = downloadPath;
  return rec;
}

// The files the content's live (hosted) records name, by their place below the download folder,
// whatever spelling of the folder a record was written with.
std::unordered_set<std::string> namedFiles(const std::vector<PackageDetails>& recs) {
  std::unordered_set<std::string> named;
  for (const auto& rec : recs) {
    if (rec.Status == gateway::kStatusDownloaded && !rec.Deleted)
      named.insert(utils::FilePlace(rec));
  }
  return named;
}

// The file's last change, as the times of a record adopted from disk.
util::Time modifiedTime(platform::Env& env, const std::string& path) {
  const auto t = env.ModifiedTime(path);
  if (!t) return util::Now();
  return std::chrono::time_point_cast<util::Time::duration>(*t);
}

// Whether the file's bytes hash to `expected`; a file reached through a link below the download
// folder is not read.
errors::Result<bool> fileMatches(const std::string& root, const std::string& path,
                                 const checksum::Type& type, const std::string& expected) {
  auto svc = checksum::ServiceFor(type);
  if (!svc) return errors::Fail("unsupported checksum type");
  auto file = platform::OpenReadOnlyBelow(root, path);
  if (!file) return errors::Fail(file.error());
  struct Reader final : io::Reader {
    platform::ReadOnlyFile& f;
    std::uint64_t at = 0;
    explicit Reader(platform::ReadOnlyFile& file) : f(file) {}
    errors::Result<std::size_t> Read(std::span<char> buf) override {
      auto n = f.ReadAt(buf.data(), buf.size(), at);
      if (!n) return n;
      if (*n == 0) return errors::Fail(errors::EndOfStream());
      at += *n;
      return n;
    }
  } reader(**file);
  // The digest is computed rather than validated, so a read failure (the file is kept) is told
  // apart from bytes that do not match (the file goes).
  auto sum = svc->Calculate(reader);
  if (!sum) return errors::Fail(sum.error());
  return util::EqualFold(*sum, expected);
}

}  // namespace

Manager::Manager(Parts parts)
    : config_(parts.Cfg ? std::move(parts.Cfg) : std::make_shared<const config::Config>()),
      log_(logger::OrDiscard(std::move(parts.Logger))),
      catalogue_(std::move(parts.Catalogue)),
      purger_(std::move(parts.Purging)),
      downloader_(std::move(parts.Downloader)),
      inflight_(std::move(parts.Registry)),
      queue_(parts.Queue),
      handedOut_(std::move(parts.HandedOut)),
      pool_(parts.Pool),
      env_(parts.Env ? parts.Env : platform::Env::Default()),
      recovery_(parts.Recovery),
      // Under a cap, as many fetches as the pool has under way at once share it.
      limits_(parts.Limits.UnderCap(config_->MaxDownloadRateInKBps * 1024,
                                    pool_ ? pool_->Fibers() : 1)),
      recent_(std::make_shared<RecentFiles>(parts.FileCheckWindow)),
      budget_(parts.Budget
                  ? parts.Budget->For({config_->MaxAllowedSizeInMBInt, config_->DownloadPath})
                  : nullptr),
      report_(std::move(parts.Report)),
      faults_(parts.Faults ? std::move(parts.Faults) : std::make_shared<LocalFaults>()),
      hosted_(std::make_shared<HostedFiles>(
          HostedFiles::Parts{log_, config_, catalogue_, env_, report_})) {
  // The pause ends early when the pool stops, so the wind-down is not held by a retry delay.
  pause_ = parts.Pause ? std::move(parts.Pause)
                       : [pool = pool_](std::chrono::seconds d) { pool->SleepFor(d); };
}

std::string Manager::getAbsolutePath(const std::string& url, const std::string& checksum,
                                     const std::string& checksumType) const {
  return utils::RequestLocation(config_->DownloadPath, url, checksum, checksumType);
}

std::string Manager::recordKey(const std::string& url, const std::string& checksum,
                               const std::string& checksumType) const {
  const gateway::Transaction txn{checksum};
  std::string location = getAbsolutePath(url, checksum, checksumType);
  bool other = false;
  const bool found =
      catalogue_->ViewPackageRecord(location, txn, [&](const model::PackageView& rec) {
        // A record that names no URL (one adopted from disk) is the file's, not another URL's.
        other = !rec.RequestedURL.empty() && rec.RequestedURL != url;
      });
  if (found && !other) return location;
  std::string own = utils::URLLocation(config_->DownloadPath, url, checksum, checksumType);
  if (own.empty()) return location;
  // A URL that has a record of its own keeps it, whatever came to hold the shared location since.
  if (found || catalogue_->ViewPackageRecord(own, txn, [](const model::PackageView&) {}))
    return own;
  return location;
}

errors::Result<bool> Manager::admit(const std::string& url, const std::string& checksum,
                                    const std::string& checksumType, const std::string& endpointId,
                                    model::HeaderMap headers, bool force) {
  if (!utils::SafeDirName(checksum) || !utils::SafeDirName(checksumType)) {
    log_->Error(endpointId, wire::kDownloadPackageFailed,
                "refused download endpointID: %v checksum: %q checksumType: %q: they cannot name a "
                "package directory",
                endpointId, checksum, checksumType);
    return errors::Fail("refused");
  }
  auto created = inflight_->AddEntry(
      checksumType, checksum, inflight::FetchRequest{url, endpointId, std::move(headers), force});
  if (!created) {
    log_->Error(endpointId, wire::kDownloadPackageFailed,
                "failed to add in downloading cache endpointID: %v checksum: %v with error: %v ",
                endpointId, checksum, created.error());
  }
  return created;
}

void Manager::guarded(const std::string& endpointId, const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    log_->Error(
        endpointId, wire::kFailedToDownload,
        "panic in download, download failed for endpointID: %v  with error: %s, stack trace is %s",
        endpointId, util::FaultText(std::current_exception()), util::StackTrace());
  }
}

void Manager::Download(const std::string& url, const std::string& checksum,
                       const std::string& checksumType, const std::string& endpointId,
                       const model::HeaderMap& headers) {
  guarded(endpointId, [&] {
    auto created = admit(url, checksum, checksumType, endpointId, headers, false);
    if (created && *created) fetchContent(checksum, checksumType);
  });
}

bool Manager::StartDownload(const std::string& url, const std::string& checksum,
                            const std::string& checksumType, const std::string& endpointId,
                            model::HeaderMap headers, bool force) {
  auto created = admit(url, checksum, checksumType, endpointId, std::move(headers), force);
  if (!created) return false;
  if (!*created) return true;  // the content's job answers it
  if (submitFetch(checksum, checksumType)) return true;
  log_->Warn(endpointId, "download of url %s not queued: downloads are stopping", url);
  return false;
}

bool Manager::JoinDownload(const std::string& url, const std::string& checksum,
                           const std::string& checksumType, const std::string& endpointId,
                           model::HeaderMap headers, bool force) {
  if (!inflight_->HasContent(checksumType, checksum)) return false;
  // This very URL is in the fetch already (a request told of a fault while its job pauses).
  if (inflight_->HasURL(checksumType, checksum, url)) return true;
  // The fetch may end in between: the request then starts the content's next one.
  return StartDownload(url, checksum, checksumType, endpointId, std::move(headers), force) ||
         inflight_->HasURL(checksumType, checksum, url);
}

bool Manager::submitFetch(const std::string& checksum, const std::string& checksumType) {
  // The job keeps what it uses alive: this manager may be gone before the job runs.
  auto self = std::make_shared<Manager>(*this);
  auto registry = inflight_;
  const bool queued = pool_->Submit(
      {[self, checksum, checksumType] {
         self->guarded("", [&] { self->fetchContent(checksum, checksumType); });
       },
       // Never run: the content goes back, so a later request starts its fetch anew.
       [registry, checksum, checksumType] { registry->Drop(checksumType, checksum); }});
  if (!queued) inflight_->Drop(checksumType, checksum);
  return queued;
}

void Manager::fetchContent(const std::string& checksum, const std::string& checksumType) {
  ContentRelease release(*inflight_, checksumType, checksum);
  log_->Info("", "downloading package in go-routine checksum: %s", checksum);
  // The job owns the package folder: temporary files found now were left by a run that died.
  removeLeftovers(checksum, checksumType);

  struct member {
    inflight::FetchRequest req;
    std::int64_t attempts = 0;
    downloader::Response last;
    bool answered = false;  // hosted for it, or blacklisted
    bool fetchIt = false;   // only an attempt of its own (or one of this job) answers it
    bool refused =
        false;           // its body was too large: another attempt would fetch it again for nothing
    bool local = false;  // its last attempt was stopped by a fault of this machine
  };
  std::vector<member> members;
  auto refresh = [&] {
    auto reqs = inflight_->Requests(checksumType, checksum);
    for (std::size_t i = members.size(); i < reqs.size(); ++i) {
      member m;
      m.req = std::move(reqs[i]);
      m.fetchIt = m.req.Force;
      members.push_back(std::move(m));
    }
  };
  // The next request whose URL is to be tried: in turn, from the one after the last tried.
  std::size_t cursor = 0;
  // Attempts stopped by faults of this machine: they count against no URL, and past a few the job
  // gives the content back (still asked for, not blacklisted) for a later request to try again.
  int localFaults = 0;
  errors::Error lastLocal;
  auto next = [&]() -> std::optional<std::size_t> {
    if (localFaults >= LocalFaults::kAttemptsPerJob) return std::nullopt;
    for (std::size_t k = 0; k < members.size(); ++k) {
      const std::size_t i = (cursor + k) % members.size();
      if (!members[i].answered && !members[i].refused &&
          members[i].attempts < config_->DownloadRetry)
        return i;
    }
    return std::nullopt;
  };

  bool fetched = false;  // an attempt of this job succeeded: forced requests are answered too
  bool lookedOnDisk = false;
  for (;;) {
    refresh();
    std::optional<PackageDetails> hosted = findHosted(checksum, checksumType);
    if (!hosted && !lookedOnDisk) {
      // Before anything is fetched: a complete file of the content may lie in its folder already.
      lookedOnDisk = true;
      hosted = adoptFromDisk(checksum, checksumType);
    }
    if (hosted) {
      for (auto& m : members) {
        if (m.answered || (m.fetchIt && !fetched)) continue;
        auto given = hostFor(m.req.URL, checksum, checksumType, *hosted, /*mayCopy=*/true);
        if (given) {
          m.answered = true;
          continue;
        }
        log_->Warn(
            m.req.EndpointId,
            "package of checksum %s not given to url %s from its hosted file: %v; fetching it",
            checksum, m.req.URL, given.error());
        m.fetchIt = true;
      }
    }
    const auto i = next();
    if (!i) {
      // Every request is answered, or every URL has had its attempts: the failed ones are
      // blacklisted before the content is given back, so a request arriving after finds them so.
      for (auto& m : members) {
        if (m.answered) continue;
        m.answered = true;
        if (lastLocal && !m.refused && m.attempts < config_->DownloadRetry) {
          // The machine stopped the job before this URL had its attempts: it stays to be fetched.
          recordLocalFault(m.req.URL, checksum, checksumType, m.local ? m.last.Error : lastLocal);
          continue;
        }
        log_->Info(m.req.EndpointId,
                   "failed to download package for endpointID: %v  with error: %v",
                   m.req.EndpointId, m.last.Error);
        if (m.attempts > 0) BlacklistPackage(m.last, m.req.URL, checksum, checksumType, m.attempts);
      }
      if (!members.empty()) {
        // Every request is answered: nothing will continue what a cut-short fetch kept. It goes,
        // and an empty folder with it. (A job that found no request, the recovery of a folder at
        // start, leaves it to the fetch that resumes the content.)
        const std::string dir = utils::PackageDir(config_->DownloadPath, checksumType, checksum);
        downloader::RemovePartialBodies(dir);
        (void)cleanup(dir);
      }
      if (release.Release(members.size())) {
        // Brings the download directory back under its cap, once the content is no longer in
        // flight: a pass leaves the files of contents being fetched alone.
        if (fetched) startPurge();
        return;
      }
      continue;  // more requests joined meanwhile
    }
    member& m = members[*i];
    cursor = *i + 1;
    log_->Info(config::kTxn, "download retry count:  %v, endpointID: %v checksum %s url %s",
               m.attempts + 1, m.req.EndpointId, checksum, m.req.URL);
    // Another URL waits while a request joined since, or one of those known has attempts left.
    const std::size_t current = *i;
    auto othersWait = [&, current] {
      if (inflight_->Joined(checksumType, checksum) > members.size()) return true;
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (k != current && !members[k].answered && members[k].attempts < config_->DownloadRetry)
          return true;
      }
      return false;
    };
    attempt a =
        download(m.req.URL, checksum, checksumType, m.req.EndpointId, m.req.Headers, othersWait);
    m.last = std::move(a.resp);
    // A failure that the downloader did not report itself (before it ran, or while recording its
    // file) still names its cause in the blacklisted record.
    if (a.err && !m.last.Error) m.last.Error = a.err;
    m.refused = m.last.Error.Is(downloader::ErrBodyTooLarge());
    if (!a.err) {
      m.answered = true;
      m.local = false;
      fetched = true;
      faults_->Clear();  // the volume took a whole package: what stopped fetches before is gone
      continue;
    }
    m.local = downloader::IsLocalFault(m.last.Error);
    if (m.local) {
      // Not the package's failure: the URL keeps its attempts, and the job tries again after a
      // pause that grows, so a full or broken volume is not written to again and again.
      ++localFaults;
      lastLocal = m.last.Error;
      localFault(m.req.URL, checksum, checksumType, m.req.EndpointId, m.last.Error);
      if (localFaults < LocalFaults::kAttemptsPerJob) {
        pause_(LocalFaults::PauseAfter(localFaults, config_->DownloadRetryDelayInSeconds));
      }
      if (pool_->Stopping()) return;
      continue;
    }
    ++m.attempts;
    log_->Info(m.req.EndpointId, "failed to download package for endpointID: %v  with error: %v,",
               m.req.EndpointId, a.err);
    // A URL is tried again only after a pause, so a flapping upstream is not hammered; the other
    // requests' URLs are tried at once.
    const std::int64_t tried = m.attempts;
    refresh();  // `m` may move
    const auto then = next();
    if (!then || members[*then].attempts >= tried) pause_(config_->DownloadRetryDelayInSeconds);
    if (pool_->Stopping()) {
      // The process is winding down: the package is not blacklisted for that. The records of the
      // URLs tried stay in progress, and the next start resumes them.
      return;
    }
  }
}

Manager::attempt Manager::download(const std::string& url, const std::string& checksum,
                                   const std::string& checksumType, const std::string& endpointId,
                                   const model::HeaderMap& headers,
                                   const std::function<bool()>& othersWait) {
  const util::Time start = util::Now();
  const gateway::Transaction txn{checksum};
  auto headerText = utils::MapTOString(headers);
  if (!headerText) {
    return {
        {},
        textfmt::Errorf("failed to download file with checksum: %s: endpointID: %v with error: %v",
                        checksum, endpointId, headerText.error())};
  }
  const std::string location = recordKey(url, checksum, checksumType);
  const std::string packageDir = utils::PackageDir(config_->DownloadPath, checksumType, checksum);
  log_->Debug(endpointId, "absolute download path :%s", location);

  PackageDetails rec = newRecord(checksum, checksumType, location, gateway::kStatusDownloading,
                                 start, config_->DownloadPath);
  rec.RequestedURL = url;
  rec.Headers = *headerText;
  const bool exists = catalogue_->GetPackageRecord(location, txn).has_value();
  if (auto err = putRecord(rec, txn, exists)) {
    return {{},
            textfmt::Errorf("failed to save file details into database for checksum: %s: "
                            "endpointID: %v with error: %v",
                            checksum, endpointId, err)};
  }

  auto type = utils::ValidateChecksumAlgo(checksumType);
  if (!type) {
    return {{},
            textfmt::Errorf(
                "checksum validation failed for checksumType: %s checksumValue %s with error: %s",
                checksumType, checksum, type.error())};
  }

  downloader::Config dc;
  dc.URL = url;
  dc.DownloadLocation = packageDir;
  dc.CheckSumType = *type;
  dc.CheckSum = checksum;
  dc.KeepOriginalName = true;
  // A body cut short is continued, in this attempt and the next, instead of fetched again.
  dc.Resume = true;
  FetchProgress progress(log_, endpointId, url);
  AttemptWatch watch(limits_, othersWait);
  dc.OnProgress = [&progress, &watch](const downloader::Progress& p) {
    progress.Update(p);
    watch.Update(p);
  };
  dc.GiveUp = [&watch] { return watch.Check(); };
  dc.Budget = budget_;
  utils::ApplyHeaders(dc, headers);
  log_->Info(endpointId, "downloading the package with headers %v,", redacted(dc.Header));
  downloader::Response resp = downloader_->Download(dc);
  progress.Finish(!resp.Failed());

  auto failed = [&](errors::Error err) {
    // The downloader has removed its own temporary file; an empty package directory goes too.
    if (auto rm = cleanup(packageDir)) {
      log_->Info(endpointId, "failed to remove temporary package %s with error: %v,", packageDir,
                 rm);
    }
    return attempt{resp, std::move(err)};
  };
  if (resp.Failed()) {
    if (resp.Error.Is(downloader::ErrBodyTooLarge()))
      reportRefusedBody(url, endpointId, resp.Error);
    return failed(
        textfmt::Errorf("download failure with error :%v endpointID: %v ", resp.Error, endpointId));
  }

  // A file that cannot even be measured is not recorded as hosted: the attempt fails and is
  // retried.
  const auto size = env_->FileSize(resp.Destination);
  if (!size) {
    return failed(downloader::LocalFault(errors::Error::Wrap(
        textfmt::Sprintf("failed to read the size of file %s with error: %s endpointID: %v ",
                         resp.Destination, size.error(), endpointId),
        size.error())));
  }

  PackageDetails done = rec;
  done.Filename = baseName(resp.Destination);
  done.FileSizeInBytes = static_cast<std::int64_t>(*size);
  // The file's time as its bytes were verified: "/file/" serves it only while it still has it.
  if (const auto modified = env_->ModifiedTime(resp.Destination))
    done.VerifiedFileTimeUTC = RecordTime(*modified);
  done.Status = std::string(gateway::kStatusDownloaded);
  done.HTTPStatus = resp.StatusCode;
  // The credentials were needed to resume the fetch; a hosted package keeps none of them.
  done.Headers = gateway::SettledHeaders(rec.Headers);
  if (auto err = putRecord(done, txn, true)) {
    return {resp, textfmt::Errorf("failed to save file details into database: %v endpointID: %v  ",
                                  err, endpointId)};
  }

  log_->Info(endpointId, "File downloaded & saved at location: %s", resp.Destination);
  return {resp, {}};
}

void Manager::reportRefusedBody(const std::string& url, const std::string& endpointId,
                                const errors::Error& err) {
  const std::string_view code = wire::kDownloadSizeTooLarge;
  const std::string text = textfmt::Sprintf("endpointID %s downloading url %s from gateway - %s",
                                            endpointId, url, err.Text());
  log_->Error(endpointId, code, "%s", text);
  if (report_) report_(textfmt::Sprintf("%s : %s", code, text), std::string(config::kTxn));
}

void Manager::localFault(const std::string& url, const std::string& checksum,
                         const std::string& checksumType, const std::string& endpointId,
                         const errors::Error& err) {
  const auto cause = LocalFaults::CauseOf(err);
  const std::string_view code = LocalFaults::CodeOf(cause);
  const std::string text = textfmt::Sprintf("endpointID %s downloading url %s from gateway - %s",
                                            endpointId, url, err.Text());
  log_->Error(endpointId, code, "%s", text);
  // Once per cause: many requests, packages and attempts meeting the same full volume are one
  // report.
  if (faults_->Note(cause) && report_)
    report_(textfmt::Sprintf("%s : %s", code, text), std::string(config::kTxn));
  recordLocalFault(url, checksum, checksumType, err);
}

void Manager::recordLocalFault(const std::string& url, const std::string& checksum,
                               const std::string& checksumType, const errors::Error& err) {
  PackageDetails rec = newRecord(checksum, checksumType, recordKey(url, checksum, checksumType),
                                 gateway::kStatusDoesNotExists, util::Now(), config_->DownloadPath);
  rec.RequestedURL = url;
  rec.Deleted = true;  // nothing of it is on disk; it ages out as removed packages do
  rec.ErrorCode = std::string(LocalFaults::CodeOf(LocalFaults::CauseOf(err)));
  rec.ErrorMessage = err.Text();
  if (auto failed = catalogue_->UpdatePackageRecord(rec, gateway::Transaction{checksum})) {
    log_->Error(checksum, wire::kFailedToAddRecord,
                "failed to record package for checksum: %v as still to be fetched with error: %v ",
                checksum, failed);
  }
}

void Manager::startPurge() {
  auto purger = purger_;
  if (!purger) return;
  auto st = purge_;
  {
    std::lock_guard lock(st->m);
    if (st->running) {
      st->again = true;
      return;
    }
    st->running = true;
  }
  auto endPass = [st] {
    std::lock_guard lock(st->m);
    st->running = false;
    st->again = false;
  };
  const bool started = pool_->Submit({[st, purger] {
                                        for (;;) {
                                          purger->ForceCleanUp();  // catches its own faults
                                          std::lock_guard lock(st->m);
                                          if (!st->again) {
                                            st->running = false;
                                            return;
                                          }
                                          st->again = false;
                                        }
                                      },
                                      endPass});
  if (!started) endPass();
}

errors::Error Manager::cleanup(const std::string& dir) { return env_->RemoveDirIfEmpty(dir); }

void Manager::removeLeftovers(const std::string& checksum, const std::string& checksumType) {
  // Only the content's job writes in its folder, and it calls this before its first attempt: a
  // temporary file found now was left by a fetch that died with an earlier run of the process. The
  // body of a fetch that was cut short stays while a record says the content is being fetched: the
  // next attempt continues it.
  const std::string dir = utils::PackageDir(config_->DownloadPath, checksumType, checksum);
  if (utils::RefuseLinks(*env_, config_->DownloadPath, dir)) return;  // not the gateway's to empty
  auto names = env_->ListDir(dir);
  if (!names) return;
  std::string keep;
  if (auto kept = downloader::FindPartialBody(dir)) {
    auto recs = catalogue_->GetPackageRecordsUnder(
        utils::PackageKeyPrefix(config_->DownloadPath, checksumType, checksum));
    const bool fetching =
        recs && std::any_of(recs->begin(), recs->end(), [](const PackageDetails& r) {
          return r.Status == gateway::kStatusDownloading;
        });
    if (fetching) {
      keep = kept->Path;
      log_->Info(config::kTxn, "keeping %s: %d bytes of a fetch cut short, to be continued", keep,
                 kept->Have);
    }
  }
  for (const auto& name : *names) {
    const std::string path = platform::JoinPath(dir, name);
    if (!utils::IsTemporaryName(name) ||
        (!keep.empty() && (path == keep || path == downloader::PartialStatePath(keep))))
      continue;
    (void)env_->RemovePathIfExists(path);
  }
}

errors::Error Manager::putRecord(const PackageDetails& pkg, const gateway::Transaction& txn,
                                 bool exists) {
  // A whole-record write: the in-progress, downloaded and blacklisted records replace everything
  // stored under the key, so there is no earlier value to keep.
  return exists ? catalogue_->UpdatePackageRecord(pkg, txn)
                : catalogue_->AddPackageRecord(pkg, txn);
}

void Manager::BlacklistPackage(const downloader::Response& failed, const std::string& url,
                               const std::string& checksum, const std::string& checksumType,
                               std::int64_t attempts) {
  // Under the URL's own record, so the next request for this URL finds the package blacklisted and
  // a request for any other URL of the content does not.
  PackageDetails rec = newRecord(checksum, checksumType, recordKey(url, checksum, checksumType),
                                 gateway::kStatusBlacklisted, util::Now(), config_->DownloadPath);
  rec.RequestedURL = url;
  rec.FileSizeInBytes = failed.Size;
  rec.DownloadRetryCount = attempts;
  rec.Deleted = true;
  rec.ErrorCode = failed.ErrorCode;
  rec.HTTPStatus = failed.StatusCode;
  rec.ErrorMessage = failed.Error ? failed.Error.Text() : failed.ErrorCode;
  if (auto err = catalogue_->UpdatePackageRecord(rec, gateway::Transaction{checksum})) {
    log_->Error(checksum, wire::kBlacklistPackageFailed,
                "failed to blacklist package for checksum: %v with error: %v ", checksum, err);
  }
}

bool Manager::IsExistsInCache(const std::string& checksumType, const std::string& checksum,
                              const std::string& url) {
  return inflight_->HasURL(checksumType, checksum, url);
}

bool Manager::onDisk(const std::string& file) const {
  if (recent_->Seen(file)) return true;
  if (!env_->IsRegularFile(file)) return false;
  recent_->Found(file);
  return true;
}

std::string Manager::servableFile(const PackageDetails& rec) const {
  if (rec.Status != gateway::kStatusDownloaded || rec.Deleted) return {};
  std::string file = utils::PackageFilePath(rec);
  return onDisk(file) ? file : std::string();
}

model::PackageLookup Manager::LookUpPackage(const std::string& url, const std::string& checksum,
                                            const std::string& checksumType,
                                            const std::string& endpointId) {
  using model::PackageState;
  // The record is read in place: a hit needs its state and where its file lies, nothing else. What
  // the view fills sits in one struct, so the callback captures a single reference and its
  // std::function needs no allocation.
  struct Seen {
    const std::string* url = nullptr;
    std::string location, status, file;
    bool found = false, deleted = false, other = false;  // other: the record is another URL's
  } seen;
  seen.url = &url;
  auto view = [&](std::string location) {
    seen.location = std::move(location);
    seen.file.clear();
    seen.found = catalogue_->ViewPackageRecord(
        seen.location, gateway::Transaction{checksum}, [&seen](const model::PackageView& rec) {
          seen.status.assign(rec.Status);
          seen.deleted = rec.Deleted;
          seen.other = !rec.RequestedURL.empty() && rec.RequestedURL != *seen.url;
          if (rec.Status == gateway::kStatusDownloaded && !rec.Deleted) {
            seen.file = utils::PackageFilePath(seen.location, rec.Filename, rec.DownloadPath,
                                               rec.HashAlgorithm, rec.Checksum);
          }
        });
  };
  auto hosted = [&]() -> std::optional<model::PackageLookup> {
    if (seen.file.empty() || !onDisk(seen.file)) return std::nullopt;
    queueServe(std::move(seen.location));  // the record's key is the location it was found at
    return model::PackageLookup{PackageState::Hosted, utils::FileURLPath(seen.file)};
  };
  view(getAbsolutePath(url, checksum, checksumType));
  // A hosted file at the request's location is the content's, whichever URL fetched it.
  if (auto hit = hosted()) return *hit;
  if (!seen.found || seen.other) {
    // What another URL did there is not this URL's state: the URL's own record says it, if any.
    if (std::string own = utils::URLLocation(config_->DownloadPath, url, checksum, checksumType);
        !own.empty()) {
      view(std::move(own));
      if (auto hit = hosted()) return *hit;
    }
  }
  // The last fetch was stopped by a fault of this machine that still holds: the request is told so
  // (and starts or joins the next try), whether or not a job pauses before trying again.
  if (seen.found && !seen.other && seen.status == gateway::kStatusDoesNotExists) {
    if (auto rec = catalogue_->GetPackageRecord(seen.location, gateway::Transaction{checksum});
        rec && !rec->ErrorCode.empty() && faults_->Holds(rec->ErrorCode)) {
      model::PackageLookup missing{PackageState::Missing};
      missing.faultCode = rec->ErrorCode;
      missing.faultText = rec->ErrorMessage;
      return missing;
    }
  }
  // Queued or running in this process: being downloaded, whatever the record said before.
  if (inflight_->HasURL(checksumType, checksum, url)) return {PackageState::Downloading};
  if (!seen.found) return {PackageState::Missing};
  if (seen.status == gateway::kStatusDownloaded && !seen.deleted) {
    log_->Debug(endpointId, "package is not found at location %s", seen.file);
    return {PackageState::Missing};
  }
  return model::LookupOfRecordState(seen.status);
}

void Manager::queueServe(std::string fileLocation) {
  // Noted before the serve is queued: the record's last access changes only once the queue has
  // been drained, and a purge choosing meanwhile must not take the package for an old one.
  if (handedOut_) handedOut_->Redirected(fileLocation);
  // Never waits and never starts a task: past its capacity the queue merges serves per package.
  // A closed queue refuses the location and leaves it here for the message.
  if (!queue_->Offer(std::move(fileLocation))) {
    log_->Warn(fileLocation, "serve of %s not counted: the serve-count queue is closed",
               fileLocation);
  }
}

errors::Error Manager::updatePackageServeCount(const std::string& fileLocation) {
  return countServe(log_, catalogue_, fileLocation);
}

void Manager::UpdatePackageServeCount(servecount::Queue& queue, const contextutil::Context& ctx) {
  for (;;) {
    // A burst's serves of one package are counted in one change of its record.
    auto serves = queue.ReceiveAll(ctx.Token());
    if (serves.empty()) return;  // closed, or the run cycle stopped
    for (const auto& serve : serves) {
      try {
        if (auto err = countServe(log_, catalogue_, serve.FileLocation, serve.Count)) {
          logServeFailure(log_, serve.FileLocation, err);
        }
      } catch (...) {
        // One bad serve never ends the reader.
        log_->Error(config::kTxn, wire::kUpdatePackageServeCountFault,
                    "panic recovered updatePackageServeCount with error: %v, stack trace:  %s \n",
                    util::FaultText(std::current_exception()), util::StackTrace());
      }
    }
  }
}

std::string Manager::ServeHostedContent(const std::string& url, const std::string& checksum,
                                        const std::string& checksumType,
                                        const std::string& endpointId) {
  // A content of type NONE is known by its URL alone: there is nothing to share.
  if (checksumType == checksum::NONE().Name || !utils::SafeDirName(checksum) ||
      !utils::SafeDirName(checksumType))
    return {};
  auto hosted = findHosted(checksum, checksumType);
  if (!hosted) return {};
  // A copy would hold this thread for as long as it takes: where the volume cannot link files, the
  // request joins the content's job, which copies.
  auto rec = hostFor(url, checksum, checksumType, *hosted, /*mayCopy=*/false);
  if (!rec) {
    log_->Debug(endpointId, "package of checksum %s not given to url %s at once: %v", checksum, url,
                rec.error());
    return {};
  }
  const std::string file = utils::PackageFilePath(*rec);
  log_->Info(endpointId, "package of checksum %s is hosted: served for url %s from %s", checksum,
             url, file);
  queueServe(std::move(rec->FileLocation));
  return utils::FileURLPath(file);
}

bool Manager::ServableFile(const std::string& file, std::uint64_t size,
                           std::optional<std::chrono::system_clock::time_point> modified) {
  return hosted_->Servable(
      file, HostedFiles::Seen{size, modified ? RecordTime(*modified) : util::kZeroTime});
}

void Manager::UnreadableFile(const std::string& file, const errors::Error& err) {
  (void)hosted_->Unreadable(file, err);
}

void Manager::ScrubHostedFiles(const contextutil::Context& ctx) {
  Scrub({log_, config_, catalogue_, hosted_}).Run(ctx);
}

std::optional<PackageDetails> Manager::findHosted(const std::string& checksum,
                                                  const std::string& checksumType) const {
  auto recs = catalogue_->GetPackageRecordsUnder(
      utils::PackageKeyPrefix(config_->DownloadPath, checksumType, checksum));
  if (!recs) return std::nullopt;
  for (auto& rec : *recs) {
    if (rec.Checksum == checksum && rec.HashAlgorithm == checksumType && !servableFile(rec).empty())
      return std::move(rec);
  }
  return std::nullopt;
}

errors::Result<PackageDetails> Manager::hostFor(const std::string& url, const std::string& checksum,
                                                const std::string& checksumType,
                                                const PackageDetails& hosted, bool mayCopy) {
  const std::string key = recordKey(url, checksum, checksumType);
  if (key == hosted.FileLocation) return hosted;  // the hosted record is the request's own
  const std::string dir = utils::PackageDir(config_->DownloadPath, checksumType, checksum);
  const std::string hostedFile = utils::PackageFilePath(hosted);
  std::string name = downloader::FileNameForURL(url);
  if (!downloader::SafeFileName(dir, name)) name = baseName(hostedFile);
  const std::string file = platform::JoinPath(dir, name);
  if (utils::PackagePlace(checksumType, checksum, name) !=
      utils::PackagePlace(checksumType, checksum, baseName(hostedFile))) {
    // The request names the file otherwise: the same bytes under its own name. A file of that name
    // that a live record names is that content already; any other is replaced.
    bool present = false;
    if (env_->IsRegularFile(file)) {
      auto recs = catalogue_->GetPackageRecordsUnder(
          utils::PackageKeyPrefix(config_->DownloadPath, checksumType, checksum));
      present =
          recs && namedFiles(*recs).count(utils::PackagePlace(checksumType, checksum, name)) > 0;
      if (!present && !mayCopy) return errors::Fail("a file of that name is there already");
      if (!present) (void)env_->RemovePathIfExists(file);
    }
    if (!present) {
      if (auto err = env_->HardLink(hostedFile, file)) {
        if (!mayCopy) return errors::Fail(err);
        // Copied under a temporary name and renamed, so the name never stands for part of the
        // bytes; the bytes reach the disk before the name, as a fetch's do.
        const std::string tmp = platform::JoinPath(dir, downloader::NewPartialName());
        errors::Error copied = env_->CopyRegularFile(hostedFile, tmp);
        if (!copied) copied = platform::FlushFile(tmp);
        if (!copied) copied = platform::RenameOver(tmp, file);
        if (copied) {
          (void)env_->RemovePathIfExists(tmp);
          return errors::Fail(copied);
        }
      }
      // The new name reaches the disk before the record that names it.
      if (auto err = platform::FlushFolder(dir)) return errors::Fail(err);
    }
  }
  PackageDetails rec = newRecord(checksum, checksumType, key, gateway::kStatusDownloaded,
                                 util::Now(), config_->DownloadPath);
  rec.RequestedURL = url;
  rec.Filename = name;
  rec.FileSizeInBytes = hosted.FileSizeInBytes;
  rec.HTTPStatus = hosted.HTTPStatus;
  // Another name of the verified bytes has their time; a copy has a time of its own.
  rec.VerifiedFileTimeUTC = hosted.VerifiedFileTimeUTC;
  if (file != hostedFile) {
    const auto modified = env_->ModifiedTime(file);
    rec.VerifiedFileTimeUTC = modified ? RecordTime(*modified) : util::kZeroTime;
  }
  if (auto err = catalogue_->UpdatePackageRecord(rec, gateway::Transaction{checksum}))
    return errors::Fail(err);
  return rec;
}

std::optional<PackageDetails> Manager::adoptFromDisk(const std::string& checksum,
                                                     const std::string& checksumType) {
  const std::string dir = utils::PackageDir(config_->DownloadPath, checksumType, checksum);
  // A linked package folder leads out of the download folder: nothing in it is adopted or removed.
  if (auto linked = utils::RefuseLinks(*env_, config_->DownloadPath, dir)) {
    log_->Warn(config::kTxn, "package folder %s is left alone: %v", dir, linked);
    return std::nullopt;
  }
  auto names = env_->ListDir(dir);
  if (!names) return std::nullopt;
  auto recs = catalogue_->GetPackageRecordsUnder(
      utils::PackageKeyPrefix(config_->DownloadPath, checksumType, checksum));
  if (!recs) return std::nullopt;
  const auto named = namedFiles(*recs);
  const auto type = utils::ValidateChecksumAlgo(checksumType);
  const bool verifiable = type && *type != checksum::NONE();
  std::optional<PackageDetails> adopted;
  for (const auto& name : *names) {
    const std::string path = platform::JoinPath(dir, name);
    // Temporary files went when the job started (removeLeftovers).
    if (utils::IsTemporaryName(name) || !env_->IsRegularFile(path) ||
        named.count(utils::PackagePlace(checksumType, checksum, name)))
      continue;
    // Only bytes that hash to the folder's checksum are hosted; a file whose content cannot be told
    // (checksum type NONE names its URL, not its bytes) is not.
    const auto before = env_->ModifiedTime(path);
    auto matches = verifiable ? fileMatches(config_->DownloadPath, path, *type, checksum)
                              : errors::Result<bool>(false);
    if (matches && *matches) {
      const auto size = env_->FileSize(path);
      PackageDetails rec = newRecord(checksum, checksumType, path, gateway::kStatusDownloaded,
                                     modifiedTime(*env_, path), config_->DownloadPath);
      rec.Filename = name;
      rec.FileSizeInBytes = size ? static_cast<std::int64_t>(*size) : 0;
      // The time the bytes had when they were read and found to match; a change while they were
      // read leaves it unnoted (the size alone is checked until the next verification).
      if (const auto after = env_->ModifiedTime(path); before && after && *before == *after)
        rec.VerifiedFileTimeUTC = RecordTime(*after);
      if (auto err = catalogue_->UpdatePackageRecord(rec, gateway::Transaction{checksum})) {
        log_->Warn(config::kTxn, "found %s on disk but could not record it: %v", path, err);
        continue;
      }
      log_->Info(config::kTxn, "adopted %s: found on disk, its bytes match its checksum", path);
      if (!adopted) adopted = std::move(rec);
      continue;
    }
    if (!matches) {
      log_->Warn(config::kTxn, "could not verify %s, found on disk: %v", path, matches.error());
      continue;
    }
    if (auto err = env_->RemovePathIfExists(path)) {
      log_->Warn(config::kTxn, "failed to remove %s, left by an earlier run, with error: %v", path,
                 err);
      continue;
    }
    log_->Info(
        config::kTxn,
        "removed %s: found on disk, no record names it and its bytes do not match its checksum",
        path);
  }
  if (!adopted && recs->empty()) (void)cleanup(dir);
  return adopted;
}

std::size_t Manager::RecoverFromDisk() {
  const std::string& root = config_->DownloadPath;
  std::size_t handed = 0;
  utils::ForEachPackageFolder(*env_, root, [&](const std::string& type, const std::string& sum) {
    auto names = env_->ListDir(utils::PackageDir(root, type, sum));
    if (!names || names->empty()) return;
    auto recs = catalogue_->GetPackageRecordsUnder(utils::PackageKeyPrefix(root, type, sum));
    if (!recs) return;
    const auto named = namedFiles(*recs);
    const bool unnamed = std::any_of(names->begin(), names->end(), [&](const std::string& n) {
      return utils::IsTemporaryName(n) || !named.count(utils::PackagePlace(type, sum, n));
    });
    // A content whose fetch runs is seen to by that fetch; any other is taken for a job of its own.
    if (!unnamed || !inflight_->Reserve(type, sum)) return;
    if (submitFetch(sum, type)) ++handed;
  });
  if (handed > 0)
    log_->Info(config::kTxn, "recovering %d packages found on disk that no record names", handed);
  return handed;
}

void Manager::ResumeDownloads() {
  if (recovery_ && recovery_->Take()) {
    try {
      RecoverFromDisk();
    } catch (...) {
      log_->Error(config::kTxn, wire::kResumeDownloadsFault,
                  "panic recovered ResumeDownloads with error: %v, stack trace:  %s \n",
                  util::FaultText(std::current_exception()), util::StackTrace());
    }
  }
  try {
    // Every download a previous run left in progress is resumed, also one whose start lies in the
    // future (the clock was set back since): it takes the present as its start, and the present
    // second counts (what this process runs is known by the registry and skipped below).
    if (auto settled = catalogue_->SettleFutureTimes(util::Now()); settled && *settled > 0) {
      log_->Warn(config::kTxn,
                 "%d package records had times in the future (the clock was set back): they count "
                 "from now",
                 *settled);
    }
    auto stale = catalogue_->GetStaleDownloadingPackages(util::Now() + std::chrono::seconds(1));
    if (!stale) {
      log_->Error(config::kTxn, wire::kResumeDownloadsFailed,
                  "fialed to update ResumeDownloads  with error: %v", stale.error());
      return;
    }
    if (stale->empty()) {
      log_->Info(config::kTxn, "no stale downloading packages found");
      return;
    }
    for (const auto& rec : *stale) {
      // A fetch of this URL that outlived the cycle before (a reload) still runs and answers it.
      if (inflight_->HasURL(rec.HashAlgorithm, rec.Checksum, rec.RequestedURL)) continue;
      auto [headers, err] = utils::StringTOMap(rec.Headers);
      if (err) {
        log_->Error(rec.Checksum, wire::kFailedToDownloadPackage,
                    "failed to download package: %v with error %v", rec, err);
        continue;
      }
      StartDownload(rec.RequestedURL, rec.Checksum, rec.HashAlgorithm, "", std::move(headers),
                    false);
    }
  } catch (...) {
    log_->Error(config::kTxn, wire::kResumeDownloadsFault,
                "panic recovered ResumeDownloads with error: %v, stack trace:  %s \n",
                util::FaultText(std::current_exception()), util::StackTrace());
  }
}

}  // namespace downloadmanager
