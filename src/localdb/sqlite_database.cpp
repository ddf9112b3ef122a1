#include "localdb/sqlite_database.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/private_file.h"
#include "runtime/util/fault.h"
#include "textfmt/textfmt.h"
#include "wire/codes.h"

namespace localdb {

namespace {

using gateway::ClientDetails;
using gateway::PackageDetails;
using sqlite::Row;
using sqlite::Value;

// Compared as text with lower(type) in packageTableUpToDate, so the column types here have to be
// lower case, and changing one makes the next Init rebuild the package table.
constexpr const char* kVarchar = "varchar(255)";

sqlite::ColumnDef col(std::string_view field, const char* type) {
  return {sqlite::ColumnName(field), type};
}

// Reads the row's fields in column order; the first value that cannot be read fails the row.
struct RowReader {
  const Row& row;
  std::size_t i = 0;
  // Set by the first failure only. Reading goes on after it, so that i stays in step with the
  // columns.
  errors::Error err;
  const sqlite::TableDef& table;

  void text(std::string& out) {
    if (const auto* s = std::get_if<std::string>(&row[i])) {
      out.assign(*s);  // into the text `out` holds: a record reused for many rows does not allocate
    } else {
      // A cell that holds no string is converted, so a text column never fails the row.
      out = sqlite::AsText(row[i]);
    }
    ++i;
  }
  void integer(std::int64_t& out) { take(sqlite::AsInt(row[i]), out); }
  void flag(bool& out) { take(sqlite::AsBool(row[i]), out); }
  void time(util::Time& out) { take(sqlite::AsDateTime(row[i]), out); }

  // On failure the target keeps its former value, which may come from the row before when the
  // record is reused, so a record whose FromRow reported an error must not be used.
  template <class R, class T>
  void take(R r, T& out) {
    if (r) {
      out = *r;
    } else if (!err) {
      err = textfmt::Errorf("column %s: %v", table.Columns[i].Name, r.error());
    }
    ++i;
  }
};

sqlite::Mapping<PackageDetails> buildPackageMapping() {
  sqlite::Mapping<PackageDetails> m;
  m.Table.Name = "package_details";
  m.Table.Columns = {
      col("Checksum", kVarchar),
      col("HashAlgorithm", kVarchar),
      col("RequestedURL", kVarchar),
      col("Filename", kVarchar),
      col("FileSizeInBytes", "bigint"),
      col("FileLocation", kVarchar),
      col("DownloadTimeStampUTC", "datetime"),
      col("LastAccessedTimeStampUTC", "datetime"),
      col("Status", kVarchar),
      col("DownloadRetryCount", "integer"),
      col("ServeCount", "integer"),
      col("Deleted", "bool"),
      col("ErrorCode", kVarchar),
      col("HTTPStatus", "integer"),
      col("ErrorMessage", kVarchar),
      col("Headers", kVarchar),
      col("DownloadPath", kVarchar),
      // Added later: a file of an older build gains the column (empty) when its table is opened.
      col("VerifiedFileTimeUTC", "datetime"),
  };
  m.Table.PrimaryKey = {"file_location"};
  m.ToRow = [](const PackageDetails& p, Row& r) {
    r[0] = sqlite::Text(p.Checksum);
    r[1] = sqlite::Text(p.HashAlgorithm);
    r[2] = sqlite::Text(p.RequestedURL);
    r[3] = sqlite::Text(p.Filename);
    r[4] = sqlite::Int(p.FileSizeInBytes);
    r[5] = sqlite::Text(p.FileLocation);
    r[6] = sqlite::DateTime(p.DownloadTimeStampUTC);
    r[7] = sqlite::DateTime(p.LastAccessedTimeStampUTC);
    r[8] = sqlite::Text(p.Status);
    r[9] = sqlite::Int(p.DownloadRetryCount);
    r[10] = sqlite::Int(p.ServeCount);
    r[11] = sqlite::Bool(p.Deleted);
    r[12] = sqlite::Text(p.ErrorCode);
    r[13] = sqlite::Int(p.HTTPStatus);
    r[14] = sqlite::Text(p.ErrorMessage);
    r[15] = sqlite::Text(p.Headers);
    r[16] = sqlite::Text(p.DownloadPath);
    r[17] = sqlite::DateTime(p.VerifiedFileTimeUTC);
  };
  m.FromRow = [](const Row& row, PackageDetails& p) {
    RowReader rd{row, 0, {}, PackageDetailsTable().Table};
    rd.text(p.Checksum);
    rd.text(p.HashAlgorithm);
    rd.text(p.RequestedURL);
    rd.text(p.Filename);
    rd.integer(p.FileSizeInBytes);
    rd.text(p.FileLocation);
    rd.time(p.DownloadTimeStampUTC);
    rd.time(p.LastAccessedTimeStampUTC);
    rd.text(p.Status);
    rd.integer(p.DownloadRetryCount);
    rd.integer(p.ServeCount);
    rd.flag(p.Deleted);
    rd.text(p.ErrorCode);
    rd.integer(p.HTTPStatus);
    rd.text(p.ErrorMessage);
    rd.text(p.Headers);
    rd.text(p.DownloadPath);
    rd.time(p.VerifiedFileTimeUTC);
    return rd.err;
  };
  return m;
}

sqlite::Mapping<ClientDetails> buildClientMapping() {
  sqlite::Mapping<ClientDetails> m;
  m.Table.Name = "client_details";
  m.Table.Columns = {col("EndpointId", kVarchar), col("Statistics", kVarchar)};
  m.Table.PrimaryKey = {"endpoint_id"};
  m.ToRow = [](const ClientDetails& c, Row& r) {
    r[0] = sqlite::Text(c.EndpointId);
    r[1] = sqlite::Text(c.Statistics);
  };
  // Both cells are read as text, so no row is refused here. Statistics text that cannot be parsed
  // shows up later, in GetStatistics.
  m.FromRow = [](const Row& row, ClientDetails& c) {
    c.EndpointId = sqlite::AsText(row[0]);
    c.Statistics = sqlite::AsText(row[1]);
    return errors::Error();
  };
  return m;
}

}  // namespace

const sqlite::Mapping<PackageDetails>& PackageDetailsTable() {
  // Built once, even when several threads make the first call together, and kept until the process
  // exits, so callers may hold the reference.
  static const auto m = buildPackageMapping();
  return m;
}

const sqlite::Mapping<ClientDetails>& ClientDetailsTable() {
  static const auto m = buildClientMapping();
  return m;
}

std::string SetAsideName(const std::string& dbPath, util::Time when) {
  using namespace std::chrono;
  const auto t = floor<seconds>(when);
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return dbPath + std::string(kSetAsideInfix) +
         textfmt::Sprintf("%04d%02d%02dT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

SqliteDatabase::SqliteDatabase(std::shared_ptr<logger::Log> log, config::ConfigPtr cfg,
                               std::string dbPath, sqlite::Config connection)
    : logger_(logger::OrDiscard(std::move(log))),
      dbHandle_(sqlite::New([&] {
        connection.DBName = dbPath;
        return connection;
      }())),
      cfg_(std::move(cfg)),
      dbPath_(std::move(dbPath)) {}

bool SqliteDatabase::onDisk() const {
  return !dbPath_.empty() && dbPath_ != ":memory:" && !dbPath_.starts_with("file:");
}

void SqliteDatabase::noteReplacement(const std::string& text) {
  logger_->Error(config::kTxn, wire::kLocalDBReplaced, "%s", text);
  std::lock_guard lock(reportsMu_);
  reports_.push_back(textfmt::Sprintf("%s : %s", wire::kLocalDBReplaced, text));
}

void SqliteDatabase::sendReports() {
  std::vector<std::string> due;
  {
    std::lock_guard lock(reportsMu_);
    due.swap(reports_);
  }
  if (!report_) return;
  for (const auto& text : due) report_(text);
}

errors::Error SqliteDatabase::createTables() {
  if (auto e = dbHandle_->CreateTable(PackageDetailsTable().Table)) return e;
  if (auto e = dbHandle_->CreateTable(ClientDetailsTable().Table)) return e;
  // The rows the gateway writes are current: later starts need not read them to check.
  return markRowsCurrent();
}

void SqliteDatabase::close() {
  if (auto err = dbHandle_->Close()) {
    logger_->Error(config::kTxn, wire::kFailedToCloseConnection,
                   "failed to close connection for %s storage; %+v", dbPath_, err);
  }
}

errors::Error SqliteDatabase::open() {
  auto* env = platform::Env::Default();
  bool madeAnew = false;
  if (onDisk() && !env->Exists(dbPath_)) {
    // SQLite makes the file but not its folder: a folder removed by hand (or never made) would
    // leave the whole run without its catalogue.
    const std::string folder = platform::FromFsPath(platform::ToFsPath(dbPath_).parent_path());
    if (!folder.empty() && !env->Exists(folder)) {
      if (auto err = env->CreateDirectories(folder)) {
        return textfmt::Errorf("failed to make the database folder %s with error : %v", folder,
                               err);
      }
      noteReplacement(textfmt::Sprintf(
          "the database folder %s was missing: made it%s", folder,
          opened_ ? ", with a new database file holding the whole catalogue from the next sync"
                  : ""));
    } else if (opened_) {
      noteReplacement(
          textfmt::Sprintf("the database file %s has gone while the gateway runs: made it anew, "
                           "with the whole catalogue from the next sync",
                           dbPath_));
    }
    if (opened_) {
      madeAnew = true;
      generation_.fetch_add(1);
    }
    filePrivate_ = false;  // the new file is made private as the first one was
  }
  // The file holds the credential headers of fetches in progress. It is made private before
  // SQLite first opens it; SQLite gives the journal files it makes later the file's own mode on
  // POSIX, and those an earlier run left are tightened here.
  if (onDisk() && !filePrivate_) {
    if (auto err = platform::MakePrivateFile(dbPath_)) {
      // A file that cannot be made at all (no folder) is SQLite's to report, as it always was.
      if (!platform::Env::Default()->Exists(dbPath_)) return dbHandle_->Init();
      return textfmt::Errorf("failed to make the database file %s private with error : %v", dbPath_,
                             err);
    }
    for (const char* side : {"-journal", "-wal", "-shm"}) {
      if (platform::Env::Default()->Exists(dbPath_ + side))
        (void)platform::MakePrivateFile(dbPath_ + side);
    }
    filePrivate_ = true;
  }
  if (auto err = dbHandle_->Init()) return err;
  opened_ = true;
  // A unit's work expects the tables; Init makes them itself.
  if (madeAnew) {
    if (auto err = createTables()) {
      close();
      return textfmt::Errorf(
          "failed to make the tables of the new database file %s with error : %v", dbPath_, err);
    }
  }
  return {};
}

errors::Error SqliteDatabase::replaceDamaged(const errors::Error& cause) {
  close();
  auto* env = platform::Env::Default();
  // A second damaged file within the same second gets a number after the stamp.
  std::string aside = SetAsideName(dbPath_, util::Now());
  for (int n = 2; env->Exists(aside); ++n)
    aside = SetAsideName(dbPath_, util::Now()) + "-" + std::to_string(n);
  if (auto err = platform::RenameOver(dbPath_, aside)) {
    return textfmt::Errorf("the database file %s cannot be read (%v) and cannot be moved aside: %v",
                           dbPath_, cause, err);
  }
  // A journal left beside the damaged file belongs to it: beside a new file SQLite would play it
  // back into that one.
  for (const char* side : {"-journal", "-wal", "-shm"}) {
    if (env->Exists(dbPath_ + side)) (void)platform::RenameOver(dbPath_ + side, aside + side);
  }
  generation_.fetch_add(1);
  filePrivate_ = false;
  noteReplacement(textfmt::Sprintf(
      "the database file %s cannot be read (%v): moved it aside to %s and made a new one, "
      "which the next sync gives the whole catalogue (at a start the catalogue is rebuilt "
      "from the download folder)",
      dbPath_, cause, aside));
  if (auto err = dbHandle_->Init()) return err;
  opened_ = true;
  if (auto err = createTables())
    return textfmt::Errorf("failed to make the tables of the new database file %s with error : %v",
                           dbPath_, err);
  return {};
}

errors::Error SqliteDatabase::unit(const std::function<errors::Error()>& work, bool* openFailed) {
  errors::Error out;
  {
    // One whole open-work-close at a time: another operation's open or close never replaces or
    // closes the connection this one is using.
    std::lock_guard lock(unitMu_);
    if (openFailed) *openFailed = false;
    if (auto err = open()) {
      if (openFailed) *openFailed = true;
      out = err;
    } else {
      struct closer {
        SqliteDatabase* self;
        ~closer() { self->close(); }
      } guard{this};
      out = work();
      // A damaged file stays damaged: it is replaced, and the work runs once more on the new one.
      if (out && dbHandle_->LastFailure().Is(sqlite::ErrDamaged()) && onDisk()) {
        if (auto err = replaceDamaged(out)) {
          out = err;
        } else {
          out = work();
        }
      }
      // Another process holding the file past the busy timeout is told apart by its kind: callers
      // try again later.
      if (out && !out.Is(sqlite::ErrBusy()) && dbHandle_->LastFailure().Is(sqlite::ErrBusy())) {
        out = errors::Error::Wrap(out.Text(), sqlite::ErrBusy());
      }
    }
  }
  sendReports();
  return out;
}

errors::Error SqliteDatabase::EnsureFile() {
  // Cheap while the file is there: one look at the disk, no open.
  if (!onDisk() || platform::Env::Default()->Exists(dbPath_)) return {};
  return unit([] { return errors::Error(); });
}

// ---- package rows ----

errors::Error SqliteDatabase::forEachPackageRow(
    const std::function<void(const PackageDetails&)>& fn) {
  // A row with a cell that cannot be read is skipped with a warning naming its key: one bad row
  // must not cost the whole catalogue (a failed load would leave every package of the run
  // unsaved). The rebuild at Init then leaves it out of the table.
  const auto& m = PackageDetailsTable();
  constexpr std::size_t kLocationColumn = 5;
  PackageDetails rec;  // one record for every row: its texts keep their room from row to row
  auto err =
      dbHandle_->GetWhere(m.Table, -1, "checksum  != ?", {sqlite::Text("")}, [&](const Row& row) {
        if (auto e = m.FromRow(row, rec)) {
          const std::string key =
              row.size() > kLocationColumn ? sqlite::AsText(row[kLocationColumn]) : std::string();
          logger_->Warn(config::kTxn, "skipped unreadable package row %q: %v", key, e);
          return errors::Error();
        }
        fn(rec);
        return errors::Error();
      });
  if (err) return textfmt::Errorf("Failed to get package. Error %v", err);
  return {};
}

errors::Result<std::vector<PackageDetails>> SqliteDatabase::getAllPackageRecords() {
  std::vector<PackageDetails> out;
  if (auto err = forEachPackageRow([&](const PackageDetails& rec) { out.push_back(rec); }))
    return errors::Fail(err);
  return out;
}

errors::Error SqliteDatabase::replacePackageRows(gateway::PackageList pkgs) {
  // The delete and the inserts are one transaction: the table holds either the old rows or the
  // new ones, never neither (a failure between the two used to leave the catalogue unsaved).
  bool began = false;
  errors::Error stepErr;
  errors::Error err = dbHandle_->InTransaction([&]() -> errors::Error {
    began = true;
    if (auto e = dbHandle_->DeleteWhere(PackageDetailsTable().Table, "checksum != ?",
                                        {sqlite::Text("")})) {
      return stepErr = textfmt::Errorf("Failed to delete packages: %v. Error %v",
                                       gateway::PackageListSummary{pkgs}, e);
    }
    const auto& m = PackageDetailsTable();
    if (auto e = dbHandle_->AddAll(m.Table, pkgs.size(),
                                   [&](std::size_t i, Row& row) { m.ToRow(pkgs[i], row); })) {
      return stepErr = textfmt::Errorf("Failed to save packages: %v. Error %v",
                                       gateway::PackageListSummary{pkgs}, e);
    }
    return {};
  });
  if (!err || stepErr) return err;
  if (!began)
    return textfmt::Errorf("Failed to delete packages: %v. Error %v",
                           gateway::PackageListSummary{pkgs}, err);
  return textfmt::Errorf("Failed to save packages: %v. Error %v", gateway::PackageListSummary{pkgs},
                         err);
}

errors::Error SqliteDatabase::ForEachPackageRecord(
    const std::function<void(const PackageDetails&)>& fn, const gateway::Transaction&) {
  return unit([&] { return forEachPackageRow(fn); });
}

errors::Result<std::vector<PackageDetails>> SqliteDatabase::GetAllPackageRecords(
    const gateway::Transaction&) {
  errors::Result<std::vector<PackageDetails>> out;
  auto err = unit([&] {
    out = getAllPackageRecords();
    return out ? errors::Error() : out.error();
  });
  if (err) return errors::Fail(err);
  return out;
}

errors::Error SqliteDatabase::AddAllPackageRecords(gateway::PackageList pkgs,
                                                   const gateway::Transaction&) {
  return unit([&] { return replacePackageRows(pkgs); });
}

errors::Error SqliteDatabase::WritePackageChanges(gateway::PackageList changed,
                                                  const std::vector<std::string>& removed,
                                                  const gateway::Transaction&) {
  return unit([&]() -> errors::Error {
    const auto& m = PackageDetailsTable();
    errors::Error err = dbHandle_->InTransaction([&]() -> errors::Error {
      if (auto e = dbHandle_->PutAll(m.Table, changed.size(),
                                     [&](std::size_t i, Row& row) { m.ToRow(changed[i], row); })) {
        return textfmt::Errorf("Failed to save packages: %v. Error %v",
                               gateway::PackageListSummary{changed}, e);
      }
      std::vector<Row> keys;
      keys.reserve(removed.size());
      for (const auto& loc : removed) keys.push_back(Row{sqlite::Text(loc)});
      if (auto e = dbHandle_->DeleteKeys(m.Table, keys)) {
        return textfmt::Errorf("Failed to delete %d packages. Error %v", removed.size(), e);
      }
      return {};
    });
    return err;
  });
}

errors::Error SqliteDatabase::createPackageTable() {
  return unit([&] { return dbHandle_->CreateTable(PackageDetailsTable().Table); });
}

errors::Error SqliteDatabase::createClientStatsticsTable() {
  return unit([&] { return dbHandle_->CreateTable(ClientDetailsTable().Table); });
}

errors::Error SqliteDatabase::dropTable() {
  return unit([&]() -> errors::Error {
    const std::string stmt = textfmt::Sprintf("DROP TABLE %s", PackageDetailsTable().Table.Name);
    if (auto e = dbHandle_->Execute(stmt, {}))
      return textfmt::Errorf("Failed to drop table : %s. Error %v", stmt, e);
    return {};
  });
}

// ---- Init ----

namespace {

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; });
}

}  // namespace

std::vector<PackageDetails> NormalizePackageLocations(const std::string& downloadDir,
                                                      const std::vector<PackageDetails>& pkgs) {
  std::vector<PackageDetails> out = pkgs;
  for (auto& p : out) {
    if (blank(p.DownloadPath) && !blank(p.FileLocation)) {
      p.FileLocation = platform::JoinPath(downloadDir, p.FileLocation);
      p.DownloadPath = downloadDir;
    }
  }
  return out;
}

errors::Error SqliteDatabase::initSteps() {
  if (auto e = dbHandle_->CreateTable(PackageDetailsTable().Table)) {
    return textfmt::Errorf("failed to Create Table PackageDetails table not exist case, Error: %+v",
                           e);
  }
  if (auto e = dbHandle_->CreateTable(ClientDetailsTable().Table)) {
    return textfmt::Errorf("failed to Create Table ClientDetails, Error: %+v", e);
  }
  // The rebuild below rewrites every row; at an ordinary start there is nothing for it to change.
  if (auto upToDate = packageTableUpToDate(); upToDate && *upToDate) return markRowsCurrent();
  auto rows = getAllPackageRecords();
  if (!rows) return textfmt::Errorf("failed to load records into memory, Error: %+v", rows.error());
  const std::vector<PackageDetails> current =
      NormalizePackageLocations(cfg_ ? cfg_->DownloadPath : std::string(), *rows);

  // Drop, re-create and refill as one transaction, so a failure leaves the previous table whole
  // instead of an empty or missing one.
  errors::Error stepErr;
  errors::Error err = dbHandle_->InTransaction([&]() -> errors::Error {
    const std::string stmt = textfmt::Sprintf("DROP TABLE %s", PackageDetailsTable().Table.Name);
    if (auto e = dbHandle_->Execute(stmt, {})) {
      return stepErr =
                 textfmt::Errorf("failed to drop table into memory, Error: %+v",
                                 textfmt::Errorf("Failed to drop table : %s. Error %v", stmt, e));
    }
    if (auto e = dbHandle_->CreateTable(PackageDetailsTable().Table)) {
      return stepErr = textfmt::Errorf("failed to Create Table PackageDetails, Error: %+v", e);
    }
    if (auto e = replacePackageRows(current)) {
      return stepErr =
                 textfmt::Errorf("failed to add memory records in PackageDetails, Error: %+v", e);
    }
    return stepErr = markRowsCurrent();
  });
  if (!err || stepErr) return err;
  return textfmt::Errorf("failed to add memory records in PackageDetails, Error: %+v", err);
}

namespace {

// The file's own version number (SQLite's user_version) once Init has found or made every row of
// the package table current (a checksum, an absolute location with its download folder). The rows
// the gateway writes are always current, so later starts skip reading every row to check them,
// which at a million rows is most of a second.
constexpr std::int64_t kRowsCurrent = 1;

}  // namespace

errors::Result<std::int64_t> SqliteDatabase::fileVersion() {
  std::int64_t version = 0;
  auto err = dbHandle_->Execute("PRAGMA user_version", {}, [&](const Row& r) {
    // SQLite gives 0 for a file whose version was never set, so such a file counts as not yet
    // current.
    version = std::get<std::int64_t>(r[0]);
    return errors::Error();
  });
  if (err) return errors::Fail(err);
  return version;
}

errors::Error SqliteDatabase::markRowsCurrent() {
  auto version = fileVersion();
  if (!version) return version.error();
  // A number already at or above the mark is left alone, so it is never lowered and an ordinary
  // start writes nothing.
  if (*version >= kRowsCurrent) return {};
  // A number, not a value: PRAGMA takes no bound parameters.
  return dbHandle_->Execute(textfmt::Sprintf("PRAGMA user_version = %d", kRowsCurrent), {});
}

errors::Result<bool> SqliteDatabase::packageTableUpToDate() {
  const auto& table = PackageDetailsTable().Table;
  const auto keys = table.KeyPositions();
  // The position of column i in the primary key, from 1; 0 for a column outside it.
  auto keyRank = [&](std::size_t i) -> std::int64_t {
    const auto at = std::find(keys.begin(), keys.end(), i);
    return at == keys.end() ? 0 : (at - keys.begin()) + 1;
  };
  std::size_t column = 0;
  bool same = true;
  auto err = dbHandle_->Execute(
      "SELECT name, lower(type), pk FROM pragma_table_info(?) ORDER BY cid",
      {sqlite::Text(table.Name)}, [&](const Row& r) {
        const std::size_t i = column++;
        same = same && i < table.Columns.size() && sqlite::AsText(r[0]) == table.Columns[i].Name &&
               sqlite::AsText(r[1]) == table.Columns[i].Type &&
               std::get<std::int64_t>(r[2]) == keyRank(i);
        return errors::Error();
      });
  if (err) return errors::Fail(err);
  if (!same || column != table.Columns.size()) return false;
  auto version = fileVersion();
  if (!version) return errors::Fail(version.error());
  if (*version >= kRowsCurrent) return true;
  // Whitespace as the location check counts it: space, tab, line feed, vertical tab, form feed,
  // carriage return.
  std::int64_t pending = 0;
  err = dbHandle_->Execute(
      "SELECT count(*) FROM package_details WHERE checksum IS NULL OR checksum = '' OR "
      "((download_path IS NULL OR trim(download_path, char(32, 9, 10, 11, 12, 13)) = '') AND "
      "trim(coalesce(file_location, ''), char(32, 9, 10, 11, 12, 13)) != '')",
      {}, [&](const Row& r) {
        pending = std::get<std::int64_t>(r[0]);
        return errors::Error();
      });
  if (err) return errors::Fail(err);
  return pending == 0;
}

errors::Error SqliteDatabase::Init() {
  // Init is one unit: no other operation runs between its steps. A fault is logged and Init runs
  // once more; a fault in that further run is logged too and ends the call (no endless re-runs).
  errors::Error out;
  {
    std::lock_guard lock(unitMu_);
    for (int run = 0; run < 2; ++run) {
      try {
        errors::Error err = open();
        if (!err) {
          struct closer {
            SqliteDatabase* self;
            ~closer() { self->close(); }
          } guard{this};
          err = initSteps();
          // A file that is no database, or a damaged one, is moved aside and the steps run on a
          // new one; the catalogue then comes from the download folder.
          if (err && dbHandle_->LastFailure().Is(sqlite::ErrDamaged()) && onDisk()) {
            err = replaceDamaged(err);
            if (!err) err = initSteps();
          }
        }
        // Another process holding the file past the busy timeout is told apart: the caller waits
        // and tries again.
        if (err && dbHandle_->LastFailure().Is(sqlite::ErrBusy()))
          err = errors::Error::Wrap(err.Text(), sqlite::ErrBusy());
        if (run == 0) out = err;  // the outcome of a re-run is not reported
        break;
      } catch (...) {
        logger_->Error(config::kTxn, wire::kDatabaseInitFailed,
                       "init: crashed with : %v error and trace is : %s",
                       util::FaultText(std::current_exception()), util::StackTrace());
      }
    }
  }
  sendReports();
  return out;
}

// ---- client statistics ----

errors::Result<ClientDetails> SqliteDatabase::GetClientStatistics(const std::string& endpointId) {
  errors::Result<ClientDetails> out;
  auto err = unit([&] {
    out = sqlite::First(*dbHandle_, ClientDetailsTable(), "endpoint_id  == ?",
                        {sqlite::Text(endpointId)});
    return out ? errors::Error() : out.error();
  });
  if (err) return errors::Fail(err);
  return out;
}

errors::Error SqliteDatabase::AddClientStatistics(const ClientDetails& c) {
  return unit([&] { return sqlite::Add(*dbHandle_, ClientDetailsTable(), c); });
}

errors::Error SqliteDatabase::UpdateClientStatistics(const ClientDetails& c) {
  return unit([&] { return sqlite::Update(*dbHandle_, ClientDetailsTable(), c); });
}

errors::Result<std::vector<ClientDetails>> SqliteDatabase::GetAllClientStatistics() {
  errors::Result<std::vector<ClientDetails>> out;
  bool openFailed = false;
  auto err = unit(
      [&] {
        out = sqlite::Get(*dbHandle_, ClientDetailsTable(), -1);
        return out ? errors::Error() : out.error();
      },
      &openFailed);
  if (openFailed) return errors::Fail(err);  // an open failure is returned as it is
  if (err) return errors::Fail(textfmt::Errorf("Failed to fetch client stats, Error: %v", err));
  return out;
}

errors::Error SqliteDatabase::DeleteAllClientStats() {
  bool openFailed = false;
  auto err = unit([&] { return sqlite::Delete(*dbHandle_, ClientDetailsTable(), ClientDetails{}); },
                  &openFailed);
  if (openFailed) return err;  // an open failure is returned as it is
  if (err) return textfmt::Errorf("Failed to delete client stats, Error: %v", err);
  return {};
}

errors::Error SqliteDatabase::ApplyClientStatisticsBatch(
    const std::vector<model::ClientStatsDelta>& deltas) {
  if (deltas.empty()) return {};
  std::string unreadable;
  auto err = unit([&] {
    return dbHandle_->InTransaction([&]() -> errors::Error {
      for (const auto& d : deltas) {
        auto row = sqlite::First(*dbHandle_, ClientDetailsTable(), "endpoint_id == ?",
                                 {sqlite::Text(d.EndpointId)});
        if (!row && !row.error().Is(sqlite::ErrRecordNotFound())) return row.error();
        // What a delivered report carried is only taken off a row that still holds it; a row gone
        // since (cleared after all, or the file made anew) has nothing of it left.
        if (!row && d.BytesServed == 0 && d.LastRequestedTimeStampUTC == util::kZeroTime) continue;
        ClientDetails rec;
        gateway::ClientStatistics stats;
        if (row) {
          rec = std::move(*row);
          auto [parsed, perr] = rec.GetStatistics();
          if (perr) {
            // Such a row is never repaired by an update; the others still count.
            if (!unreadable.empty()) unreadable += "; ";
            unreadable += textfmt::Sprintf("endpoint %s: %v", d.EndpointId, perr);
            continue;
          }
          stats = parsed;
        } else {
          rec.EndpointId = d.EndpointId;
        }
        const bool reportedBefore =
            row && d.Reported && stats.LastRequestedTimeStampUTC <= d.ReportedTime;
        if (row && d.Reported)
          stats.TotalBytesServed -= std::min(stats.TotalBytesServed, d.BytesReported);
        stats.TotalBytesServed += d.BytesServed;
        stats.LastRequestedTimeStampUTC =
            std::max(stats.LastRequestedTimeStampUTC, d.LastRequestedTimeStampUTC);
        if (reportedBefore && stats.TotalBytesServed == 0 &&
            d.LastRequestedTimeStampUTC <= d.ReportedTime) {
          // Nothing since the report: the row goes, as a clearing right after the reply would have.
          if (auto e = sqlite::Delete(*dbHandle_, ClientDetailsTable(), rec)) return e;
          continue;
        }
        if (auto e = rec.SetStatistics(stats)) return e;
        auto e = row ? sqlite::Update(*dbHandle_, ClientDetailsTable(), rec)
                     : sqlite::Add(*dbHandle_, ClientDetailsTable(), rec);
        if (e) return e;
      }
      return {};
    });
  });
  if (err) {
    return errors::Error::Wrap(
        textfmt::Sprintf("failed to apply client statistics batch, nothing applied: %v", err),
        model::ErrNothingApplied());
  }
  if (!unreadable.empty())
    return textfmt::Errorf("client statistics left unchanged for unreadable rows: %s", unreadable);
  return {};
}

errors::Error SqliteDatabase::DeleteReportedClientStats(
    const std::vector<ClientDetails>& reported) {
  if (reported.empty()) return {};
  auto removeReported = [&]() -> errors::Error {
    for (const auto& sent : reported) {
      auto row = sqlite::First(*dbHandle_, ClientDetailsTable(), "endpoint_id == ?",
                               {sqlite::Text(sent.EndpointId)});
      if (!row) {
        if (row.error().Is(sqlite::ErrRecordNotFound())) continue;
        return row.error();
      }
      if (row->Statistics == sent.Statistics) {
        if (auto e = sqlite::Delete(*dbHandle_, ClientDetailsTable(), *row)) return e;
        continue;
      }
      auto [now, nerr] = row->GetStatistics();
      auto [then, terr] = sent.GetStatistics();
      if (nerr || terr) continue;
      now.TotalBytesServed -= std::min(now.TotalBytesServed, then.TotalBytesServed);
      ClientDetails rest = *row;
      if (auto e = rest.SetStatistics(now)) return e;
      if (auto e = sqlite::Update(*dbHandle_, ClientDetailsTable(), rest)) return e;
    }
    return {};
  };
  bool openFailed = false;
  auto err = unit([&] { return dbHandle_->InTransaction(removeReported); }, &openFailed);
  if (openFailed) return err;  // an open failure is returned as it is, as by DeleteAllClientStats
  if (err)
    return errors::Error::Wrap(textfmt::Sprintf("Failed to delete client stats, Error: %v", err),
                               err);
  return {};
}

}  // namespace localdb
