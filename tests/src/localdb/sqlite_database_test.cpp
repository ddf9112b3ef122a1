#include "localdb/sqlite_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/platform.h"
#include "platform/private_file.h"
#include "support/call_at_once.h"
#include "support/capture_log.h"
#include "support/db_lock.h"
#include "support/temp_dir.h"
#include "support/wine_windows.h"

namespace {

using gateway::ClientDetails;
using gateway::PackageDetails;

// A location stored relative to "/srv/dl", as the download directory joins it on this system.
std::string InDl(const std::string& rel) {
  return "/srv/dl" + std::string(1, platform::kPathSeparator) + rel;
}

util::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  using namespace std::chrono;
  return util::Time{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} +
         microseconds{us};
}

// Direct access to the file, to build old forms and to look at what was stored.
class Raw {
 public:
  explicit Raw(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~Raw() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
        << (msg ? msg : "") << "\n"
        << sql;
  }
  // Every value as text, NULL as "NULL".
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Column rows of PRAGMA table_info with the declared type in lower case: SQLite reports a type that
// is exactly one of its standard names (INTEGER) in capitals, while the file keeps it as written.
std::vector<std::vector<std::string>> Columns(Raw& raw, const std::string& table) {
  auto rows = raw.Query("PRAGMA table_info(" + table + ")");
  for (auto& r : rows) {
    for (auto& ch : r[2]) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return rows;
}

PackageDetails Full(const std::string& loc) {
  PackageDetails p;
  p.Checksum = "c-" + loc;
  p.HashAlgorithm = "SHA256";
  p.RequestedURL = "http://up/" + loc;
  p.Filename = "f.msi";
  p.FileSizeInBytes = 1234567890123;
  p.FileLocation = loc;
  p.DownloadTimeStampUTC = At(2024, 3, 5, 14, 7, 9, 500000);
  p.LastAccessedTimeStampUTC = At(2024, 3, 6, 1, 2, 3);
  p.Status = "Downloaded";
  p.DownloadRetryCount = 3;
  p.ServeCount = 17;
  p.Deleted = true;
  p.ErrorCode = "E";
  p.HTTPStatus = 404;
  p.ErrorMessage = "it's \"quoted\"; DROP TABLE package_details; --";
  p.Headers = R"({"a":["b"]})";
  p.DownloadPath = "/dl";
  p.VerifiedFileTimeUTC = At(2024, 3, 5, 14, 7, 8, 250001);
  return p;
}

std::vector<std::string> Locations(const std::vector<PackageDetails>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.FileLocation);
  return out;
}

class LocalDbTest : public ::testing::Test {
 protected:
  std::shared_ptr<config::Config> Cfg(const std::string& downloadPath) {
    auto c = std::make_shared<config::Config>();
    c->DownloadPath = downloadPath;
    return c;
  }
  testsupport::TempDir dir;
  std::string path = dir.File("gateway_db.db");
  std::shared_ptr<testsupport::CaptureLog> log = std::make_shared<testsupport::CaptureLog>();
  localdb::SqliteDatabase db{log, Cfg("/srv/dl"), path};
};

const std::vector<std::vector<std::string>> kPackageColumns = {
    // cid, name, type, notnull, dflt_value, pk
    {"0", "checksum", "varchar(255)", "0", "NULL", "0"},
    {"1", "hash_algorithm", "varchar(255)", "0", "NULL", "0"},
    {"2", "requested_url", "varchar(255)", "0", "NULL", "0"},
    {"3", "filename", "varchar(255)", "0", "NULL", "0"},
    {"4", "file_size_in_bytes", "bigint", "0", "NULL", "0"},
    {"5", "file_location", "varchar(255)", "0", "NULL", "1"},
    {"6", "download_time_stamp_utc", "datetime", "0", "NULL", "0"},
    {"7", "last_accessed_time_stamp_utc", "datetime", "0", "NULL", "0"},
    {"8", "status", "varchar(255)", "0", "NULL", "0"},
    {"9", "download_retry_count", "integer", "0", "NULL", "0"},
    {"10", "serve_count", "integer", "0", "NULL", "0"},
    {"11", "deleted", "bool", "0", "NULL", "0"},
    {"12", "error_code", "varchar(255)", "0", "NULL", "0"},
    {"13", "http_status", "integer", "0", "NULL", "0"},
    {"14", "error_message", "varchar(255)", "0", "NULL", "0"},
    {"15", "headers", "varchar(255)", "0", "NULL", "0"},
    {"16", "download_path", "varchar(255)", "0", "NULL", "0"},
    {"17", "verified_file_time_utc", "datetime", "0", "NULL", "0"},
};

TEST_F(LocalDbTest, FirstStartCreatesBothTablesEmpty) {
  ASSERT_FALSE(std::filesystem::exists(path));
  ASSERT_FALSE(db.Init());
  ASSERT_TRUE(std::filesystem::exists(path));
  Raw raw(path);
  EXPECT_EQ(Columns(raw, "package_details"), kPackageColumns);
  EXPECT_EQ(Columns(raw, "client_details"),
            (std::vector<std::vector<std::string>>{
                {"0", "endpoint_id", "varchar(255)", "0", "NULL", "1"},
                {"1", "statistics", "varchar(255)", "0", "NULL", "0"}}));
  // The primary key is a table constraint, and nothing else is indexed.
  auto sql = raw.Query("SELECT sql FROM sqlite_master WHERE name = 'package_details'");
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_NE(sql[0][0].find("PRIMARY KEY (\"file_location\")"), std::string::npos) << sql[0][0];
  EXPECT_NE(sql[0][0].find("\"serve_count\" integer,"), std::string::npos) << sql[0][0];
  EXPECT_EQ(
      raw.Query("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
      (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_EQ(raw.Query("SELECT count(*) FROM package_details"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_EQ(raw.Query("PRAGMA auto_vacuum"), (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_TRUE(log->Lines().empty());
}

// The file holds the credentials of fetches in progress: it is the gateway's account's alone, made
// so when it is first made and tightened when an older run left it open to others, journals too.
TEST_F(LocalDbTest, TheFileIsReadableByTheGatewaysAccountAlone) {
  const auto isPrivate = [](const std::string& p) {
#ifndef _WIN32
    if ((std::filesystem::status(p).permissions() & std::filesystem::perms::all) !=
        std::filesystem::perms(0600))
      return false;
#endif
    auto yes = platform::IsPrivateFile(p);
    // Wine takes an access list without keeping it (it reads back one made from the Unix mode).
#ifdef _WIN32
    if (testsupport::UnderWine()) return yes.has_value();
#endif
    return yes && *yes;
  };
  ASSERT_FALSE(db.Init());
  EXPECT_TRUE(isPrivate(path));

  const std::string older = dir.File("older.db");
  {
    Raw raw(older);
    raw.Exec("CREATE TABLE t (x)");
  }
  std::ofstream(older + "-shm").put('\0');
#ifndef _WIN32
  for (const auto& f : {older, older + "-shm"})
    std::filesystem::permissions(f, std::filesystem::perms(0644));
  ASSERT_FALSE(isPrivate(older));
#endif
  localdb::SqliteDatabase again{log, Cfg("/srv/dl"), older};
  ASSERT_FALSE(
      again.Init());  // a file in rollback mode leaves a shared-memory file of an earlier run alone
  EXPECT_TRUE(isPrivate(older));
  EXPECT_TRUE(isPrivate(older + "-shm"));
}

TEST_F(LocalDbTest, StoredValueFormsAndRoundTrip) {
  ASSERT_FALSE(db.Init());
  PackageDetails a = Full("/dl/a");
  PackageDetails b = Full("/dl/b");
  b.Deleted = false;
  b.DownloadTimeStampUTC = util::kZeroTime;
  ASSERT_FALSE(db.AddAllPackageRecords({a, b}, {}));
  Raw raw(path);
  EXPECT_EQ(
      raw.Query(
          "SELECT download_time_stamp_utc, typeof(download_time_stamp_utc), "
          "last_accessed_time_stamp_utc,"
          " deleted, typeof(deleted), file_size_in_bytes, typeof(file_size_in_bytes), error_message"
          " FROM package_details ORDER BY file_location"),
      (std::vector<std::vector<std::string>>{
          {"2024-03-05 14:07:09.5+00:00", "text", "2024-03-06 01:02:03+00:00", "1", "integer",
           "1234567890123", "integer", a.ErrorMessage},
          {"0001-01-01 00:00:00+00:00", "text", "2024-03-06 01:02:03+00:00", "0", "integer",
           "1234567890123", "integer", a.ErrorMessage}}));
  auto rows = db.GetAllPackageRecords({});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], a);
  EXPECT_EQ((*rows)[1], b);
}

// One cell that cannot be read costs its row, not the catalogue: the load at start goes on with
// the other rows, and the row is named in a warning.
TEST_F(LocalDbTest, AnUnreadableRowIsSkippedAndTheRestLoads) {
  ASSERT_FALSE(db.Init());
  ASSERT_FALSE(db.AddAllPackageRecords(
      {Full("/dl/a"), Full("/dl/bad-size"), Full("/dl/bad-time"), Full("/dl/z")}, {}));
  {
    Raw raw(path);
    raw.Exec(
        "UPDATE package_details SET file_size_in_bytes = '' WHERE file_location = '/dl/bad-size'");
    raw.Exec(
        "UPDATE package_details SET download_time_stamp_utc = 'yesterday' WHERE file_location = "
        "'/dl/bad-time'");
  }
  auto rows = db.GetAllPackageRecords({});
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(Locations(*rows), (std::vector<std::string>{"/dl/a", "/dl/z"}));
  EXPECT_EQ(log->Find("WARN",
                      "skipped unreadable package row \"/dl/bad-size\": column file_size_in_bytes")
                .size(),
            1u);
  EXPECT_EQ(
      log->Find("WARN",
                "skipped unreadable package row \"/dl/bad-time\": column download_time_stamp_utc")
          .size(),
      1u);
  // Init at start succeeds with the readable rows.
  EXPECT_FALSE(db.Init());
  EXPECT_EQ(Locations(*db.GetAllPackageRecords({})), (std::vector<std::string>{"/dl/a", "/dl/z"}));
}

TEST_F(LocalDbTest, OldFormFileIsBroughtUpToDate) {
  {
    Raw raw(path);
    // A file from before download_path existed: relative locations, an empty and a NULL checksum.
    raw.Exec(
        R"(CREATE TABLE `package_details` (`checksum` varchar(255),`hash_algorithm` varchar(255),
      `requested_url` varchar(255),`filename` varchar(255),`file_size_in_bytes` bigint,`file_location` varchar(255),
      `download_time_stamp_utc` datetime,`last_accessed_time_stamp_utc` datetime,`status` varchar(255),
      `download_retry_count` integer,`serve_count` integer,`deleted` bool,`error_code` varchar(255),
      `http_status` integer,`error_message` varchar(255),`headers` varchar(255),PRIMARY KEY (`file_location`)))");
    raw.Exec(R"(INSERT INTO package_details (checksum, file_location, status, serve_count, deleted,
      download_time_stamp_utc, last_accessed_time_stamp_utc) VALUES
      ('aa', 'SHA256/aa/a.msi', 'Downloaded', 4, 0, '2023-01-02 03:04:05.25+00:00', '2023-01-02 03:04:05+00:00'),
      ('', 'SHA256/empty/e.msi', 'Downloaded', 0, 0, NULL, NULL),
      (NULL, 'SHA256/null/n.msi', 'Downloaded', 0, 0, NULL, NULL),
      ('bb', 'MD5\bb\b.msi', 'Blacklisted', 0, 1, '2023-01-02T03:04:05Z', '2023-01-02 05:04:05+02:00'))");
    raw.Exec(
        "CREATE TABLE client_details (endpoint_id varchar(255), statistics varchar(255), PRIMARY "
        "KEY (endpoint_id))");
    raw.Exec(R"(INSERT INTO client_details VALUES ('ep1', '{"totalBytesServed":5}'))");
  }
  // The first step adds the missing columns at the end and keeps the rows.
  ASSERT_FALSE(db.createPackageTable());
  {
    Raw raw(path);
    auto cols = raw.Query("PRAGMA table_info(package_details)");
    ASSERT_EQ(cols.size(), 18u);
    EXPECT_EQ(cols[16][1], "download_path");
    EXPECT_EQ(cols[16][2], "varchar(255)");
    EXPECT_EQ(raw.Query("SELECT count(*) FROM package_details WHERE download_path IS NULL"),
              (std::vector<std::vector<std::string>>{{"4"}}));
  }
  ASSERT_FALSE(db.Init());
  Raw raw(path);
  EXPECT_EQ(Columns(raw, "package_details"), kPackageColumns);
  EXPECT_EQ(
      raw.Query(
          "SELECT checksum, file_location, download_path, serve_count, download_time_stamp_utc,"
          " last_accessed_time_stamp_utc FROM package_details ORDER BY checksum"),
      (std::vector<std::vector<std::string>>{
          {"aa", InDl("SHA256/aa/a.msi"), "/srv/dl", "4", "2023-01-02 03:04:05.25+00:00",
           "2023-01-02 03:04:05+00:00"},
          {"bb", InDl("MD5\\bb\\b.msi"), "/srv/dl", "0", "2023-01-02 03:04:05+00:00",
           "2023-01-02 03:04:05+00:00"}}));
  // The client table keeps its rows.
  EXPECT_EQ(raw.Query("SELECT endpoint_id FROM client_details"),
            (std::vector<std::vector<std::string>>{{"ep1"}}));
  // A second start changes nothing more.
  ASSERT_FALSE(db.Init());
  EXPECT_EQ(Locations(*db.GetAllPackageRecords({})),
            (std::vector<std::string>{InDl("SHA256/aa/a.msi"), InDl("MD5\\bb\\b.msi")}));
}

// Init rewrites the package table only when something in it needs the rewrite; an ordinary
// start leaves the rows where they are (their row ids show it).
TEST_F(LocalDbTest, InitRebuildsOnlyWhatNeedsIt) {
  const char* relative =
      "UPDATE package_details SET download_path = ' ', file_location = 'SHA256/b' WHERE "
      "file_location = '/dl/b'";
  struct Case {
    const char* name;
    const char* change;  // applied to an up-to-date table holding /dl/a and /dl/b
    bool oldFile;  // the file was last opened by a version that does not mark its rows current
    bool rebuilt;
  } cases[] = {
      {"up to date", "", true, false},
      {"relative location", relative, true, true},
      {"empty checksum", "UPDATE package_details SET checksum = '' WHERE file_location = '/dl/b'",
       true, true},
      // Once Init has found the rows current, it does not read them all again; such a row, written
      // by another program later, is brought to the current form by the catalogue's load.
      {"rows checked before", relative, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    ASSERT_FALSE(db.Init());
    ASSERT_FALSE(db.AddAllPackageRecords({Full("/dl/a"), Full("/dl/b")}, {}));
    {
      Raw raw(path);
      EXPECT_EQ(raw.Query("PRAGMA user_version"), (std::vector<std::vector<std::string>>{{"1"}}));
      raw.Exec("UPDATE package_details SET rowid = rowid + 100");
      if (*c.change) raw.Exec(c.change);
      if (c.oldFile) raw.Exec("PRAGMA user_version = 0");
    }
    ASSERT_FALSE(db.Init());
    Raw raw(path);
    EXPECT_EQ(Columns(raw, "package_details"), kPackageColumns);
    const auto ids = raw.Query("SELECT min(rowid) FROM package_details");
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0][0] == "101", !c.rebuilt) << ids[0][0];
    EXPECT_EQ(raw.Query("PRAGMA user_version"), (std::vector<std::vector<std::string>>{{"1"}}));
  }
  // A column of another declared type is brought to the current form.
  std::filesystem::remove(path);
  {
    Raw raw(path);
    std::string create = "CREATE TABLE package_details (";
    for (std::size_t i = 0; i < kPackageColumns.size(); ++i) {
      create += (i ? ", " : "") + kPackageColumns[i][1] + " " +
                (i == 4 ? std::string("integer") : kPackageColumns[i][2]);
    }
    raw.Exec(create + ", PRIMARY KEY (file_location))");
  }
  ASSERT_FALSE(db.Init());
  Raw raw(path);
  EXPECT_EQ(Columns(raw, "package_details"), kPackageColumns);
}

// A file of the build before the verified file time: the column is added empty, the rows stay
// where they are (no rebuild), and they load with no time noted.
TEST_F(LocalDbTest, AFileWithoutTheVerifiedTimeLoadsAndGainsTheColumn) {
  ASSERT_FALSE(db.Init());
  ASSERT_FALSE(db.AddAllPackageRecords({Full("/dl/a")}, {}));
  {
    Raw raw(path);
    raw.Exec("ALTER TABLE package_details DROP COLUMN verified_file_time_utc");
    raw.Exec("UPDATE package_details SET rowid = rowid + 100");
    ASSERT_EQ(raw.Query("PRAGMA table_info(package_details)").size(), kPackageColumns.size() - 1);
  }
  ASSERT_FALSE(db.Init());
  {
    Raw raw(path);
    EXPECT_EQ(Columns(raw, "package_details"), kPackageColumns);
    EXPECT_EQ(raw.Query("SELECT min(rowid) FROM package_details"),
              (std::vector<std::vector<std::string>>{{"101"}}));
  }
  auto rows = db.GetAllPackageRecords({});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  PackageDetails want = Full("/dl/a");
  want.VerifiedFileTimeUTC = util::kZeroTime;
  EXPECT_EQ(rows->front(), want);
  // Written again, the time is kept to the microsecond.
  ASSERT_FALSE(db.AddAllPackageRecords({Full("/dl/a")}, {}));
  rows = db.GetAllPackageRecords({});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().VerifiedFileTimeUTC, Full("/dl/a").VerifiedFileTimeUTC);
}

TEST_F(LocalDbTest, ReplacingPackageRows) {
  ASSERT_FALSE(db.Init());
  {
    Raw raw(path);
    raw.Exec(
        "INSERT INTO package_details (checksum, file_location, download_path) VALUES ('', "
        "'/dl/orphan', '/dl')");
  }
  // Two records with one location: the first is kept, and the call succeeds.
  PackageDetails first = Full("/dl/x");
  PackageDetails second = Full("/dl/x");
  second.ServeCount = 99;
  ASSERT_FALSE(db.AddAllPackageRecords({first, Full("/dl/y"), second}, {}));
  auto rows = db.GetAllPackageRecords({});
  ASSERT_TRUE(rows);
  EXPECT_EQ(Locations(*rows), (std::vector<std::string>{"/dl/x", "/dl/y"}));
  EXPECT_EQ((*rows)[0].ServeCount, 17);

  // An empty list leaves only the rows with an empty checksum.
  ASSERT_FALSE(db.AddAllPackageRecords({}, {}));
  EXPECT_TRUE(db.GetAllPackageRecords({})->empty());
  Raw raw(path);
  EXPECT_EQ(raw.Query("SELECT file_location FROM package_details"),
            (std::vector<std::vector<std::string>>{{"/dl/orphan"}}));
}

TEST_F(LocalDbTest, AFailedRewriteKeepsTheOldRows) {
  ASSERT_FALSE(db.Init());
  ASSERT_FALSE(db.AddAllPackageRecords({Full("/dl/old1"), Full("/dl/old2")}, {}));
  struct Case {
    const char* name;
    const char* trigger;
    bool fails;
    const char* errorStart;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      // A row refused on its own is skipped; the rest is written.
      {"row refused",
       "CREATE TRIGGER t BEFORE INSERT ON package_details WHEN NEW.checksum = 'c-/dl/boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END",
       false,
       "",
       {"/dl/new"}},
      // An insert that takes the transaction down must not leave the table without the catalogue.
      {"insert rolls back",
       "CREATE TRIGGER t BEFORE INSERT ON package_details WHEN NEW.checksum = 'c-/dl/boom' "
       "BEGIN SELECT RAISE(ROLLBACK, 'disk trouble'); END",
       true,
       "Failed to save packages: ",
       {"/dl/old1", "/dl/old2"}},
      {"delete fails",
       "CREATE TRIGGER t BEFORE DELETE ON package_details BEGIN SELECT RAISE(ABORT, 'locked'); END",
       true,
       "Failed to delete packages: ",
       {"/dl/old1", "/dl/old2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db.AddAllPackageRecords({Full("/dl/old1"), Full("/dl/old2")}, {}));
    {
      Raw raw(path);
      raw.Exec(c.trigger);
    }
    auto err = db.AddAllPackageRecords({Full("/dl/new"), Full("/dl/boom")}, {});
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Text();
    if (c.fails) {
      EXPECT_TRUE(err.Text().starts_with(c.errorStart)) << err.Text();
      // The list is named by its length and first keys, never record by record (a failed sync of
      // the catalogue would put every record, headers included, into one log line).
      EXPECT_NE(err.Text().find("2 packages: /dl/new, /dl/boom"), std::string::npos) << err.Text();
      EXPECT_EQ(err.Text().find("Headers"), std::string::npos) << err.Text();
    }
    EXPECT_EQ(Locations(*db.GetAllPackageRecords({})), c.after);
    Raw raw(path);
    raw.Exec("DROP TRIGGER t");
  }
}

// The sync's write: changed records replace their rows or are added, removed locations go, rows
// outside the catalogue (an empty checksum) stay; any failure leaves every row as it was, a refused
// row included (AddAll would skip it and write the rest).
TEST_F(LocalDbTest, WritingChangedRows) {
  ASSERT_FALSE(db.Init());
  {
    Raw raw(path);
    raw.Exec(
        "INSERT INTO package_details (checksum, file_location, download_path) VALUES ('', "
        "'/dl/orphan', '/dl')");
  }
  ASSERT_FALSE(db.AddAllPackageRecords({Full("/dl/a"), Full("/dl/b"), Full("/dl/c")}, {}));
  PackageDetails b = Full("/dl/b");
  b.ServeCount = 99;
  b.Headers.clear();
  ASSERT_FALSE(db.WritePackageChanges({b, Full("/dl/d")}, {"/dl/c", "/dl/never-stored"}, {}));
  auto rows = db.GetAllPackageRecords({});
  ASSERT_TRUE(rows);
  EXPECT_EQ(Locations(*rows), (std::vector<std::string>{"/dl/a", "/dl/b", "/dl/d"}));
  EXPECT_EQ((*rows)[1], b);
  EXPECT_EQ((*rows)[2], Full("/dl/d"));
  ASSERT_FALSE(db.WritePackageChanges(std::vector<PackageDetails>{}, {}, {}));
  {
    Raw raw(path);
    EXPECT_EQ(raw.Query("SELECT count(*) FROM package_details WHERE file_location = '/dl/orphan'"),
              (std::vector<std::vector<std::string>>{{"1"}}));
  }

  const std::vector<std::string> before = Locations(*db.GetAllPackageRecords({}));
  const char* triggers[] = {
      "CREATE TRIGGER t BEFORE INSERT ON package_details WHEN NEW.checksum = 'c-/dl/boom' BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END",
      "CREATE TRIGGER t BEFORE DELETE ON package_details WHEN OLD.file_location = '/dl/a' BEGIN "
      "SELECT RAISE(ABORT, 'locked'); END",
  };
  for (const char* trigger : triggers) {
    SCOPED_TRACE(trigger);
    {
      Raw raw(path);
      raw.Exec(trigger);
    }
    auto err = db.WritePackageChanges({Full("/dl/new"), Full("/dl/boom")}, {"/dl/a"}, {});
    EXPECT_TRUE(err);
    EXPECT_EQ(Locations(*db.GetAllPackageRecords({})), before);
    EXPECT_EQ((*db.GetAllPackageRecords({}))[1], b);
    Raw raw(path);
    raw.Exec("DROP TRIGGER t");
  }
}

TEST_F(LocalDbTest, AFaultInInitIsLoggedAndInitRunsOnceMore) {
  ASSERT_FALSE(db.Init());
  PackageDetails rel = Full("a/b.msi");
  rel.DownloadPath = "";
  ASSERT_FALSE(db.AddAllPackageRecords({rel, Full("/dl/unreadable")}, {}));
  Raw(path).Exec(
      "UPDATE package_details SET file_size_in_bytes = '' WHERE file_location = '/dl/unreadable'");
  Raw(path).Exec("PRAGMA user_version = 0");  // a file of a version that did not check its rows
  // The first warning about the unreadable row faults the run.
  int warnings = 0;
  log->beforeEmit = [&](const logger::Log::Call& call) {
    if (call.level.Name == "WARN" && ++warnings == 1) throw std::runtime_error("bad record");
  };
  auto err = db.Init();
  log->beforeEmit = nullptr;
  EXPECT_FALSE(err);
  EXPECT_EQ(warnings, 2);
  auto lines = log->Find("ERROR", "init: crashed with : bad record error and trace is : ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].code, "InitFailed");
  EXPECT_EQ(Locations(*db.GetAllPackageRecords({})), (std::vector<std::string>{InDl("a/b.msi")}));
}

TEST_F(LocalDbTest, ClientStatistics) {
  ASSERT_FALSE(db.Init());
  EXPECT_FALSE(db.DeleteAllClientStats());  // on an empty table
  auto none = db.GetClientStatistics("ep1");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("record not found"), std::string::npos);
  EXPECT_TRUE(none.error().Is(sqlite::ErrRecordNotFound()));

  ASSERT_FALSE(db.UpdateClientStatistics({"ep1", "s1"}));  // inserts the missing row
  ASSERT_FALSE(db.AddClientStatistics({"ep2", "s2"}));
  auto dup = db.AddClientStatistics({"ep2", "other"});
  ASSERT_TRUE(dup);
  EXPECT_NE(dup.Text().find("UNIQUE constraint failed"), std::string::npos) << dup.Text();
  ASSERT_FALSE(db.UpdateClientStatistics({"ep2", "s2b"}));
  EXPECT_EQ(db.GetClientStatistics("ep2")->Statistics, "s2b");
  EXPECT_FALSE(db.GetClientStatistics("EP2"));  // ids compare exactly

  auto all = db.GetAllClientStatistics();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].EndpointId, "ep1");
  EXPECT_EQ((*all)[1].Statistics, "s2b");
  ASSERT_FALSE(db.DeleteAllClientStats());
  EXPECT_TRUE(db.GetAllClientStatistics()->empty());
}

gateway::ClientStatistics Stats(localdb::SqliteDatabase& db, const std::string& id) {
  auto row = db.GetClientStatistics(id);
  EXPECT_TRUE(row) << id;
  if (!row) return {};
  auto [s, err] = row->GetStatistics();
  EXPECT_FALSE(err) << err.Text();
  return s;
}

TEST_F(LocalDbTest, StatisticsBatch) {
  ASSERT_FALSE(db.Init());
  const util::Time t1 = At(2024, 5, 1, 10, 0, 0), t2 = At(2024, 5, 1, 11, 0, 0, 250000);
  ClientDetails existing{"ep-old", ""};
  ASSERT_FALSE(existing.SetStatistics({100, t2}));
  ASSERT_FALSE(db.AddClientStatistics(existing));
  ASSERT_FALSE(db.ApplyClientStatisticsBatch({
      {"ep-old", 50, t1},  // bytes added, the later stored time kept
      {"ep-new", 7, t1},   // a new row
      {"ep-new", 3, t2},   // same endpoint twice in one batch
      {"ep-time", 0, t2},  // a request time alone
  }));
  auto old = Stats(db, "ep-old");
  EXPECT_EQ(old.TotalBytesServed, 150);
  EXPECT_EQ(old.LastRequestedTimeStampUTC, t2);
  auto fresh = Stats(db, "ep-new");
  EXPECT_EQ(fresh.TotalBytesServed, 10);
  EXPECT_EQ(fresh.LastRequestedTimeStampUTC, t2);
  EXPECT_EQ(Stats(db, "ep-time").TotalBytesServed, 0);

  // An unreadable row is left alone and named; the other deltas still count.
  ASSERT_FALSE(db.UpdateClientStatistics({"ep-bad", "not json"}));
  auto err = db.ApplyClientStatisticsBatch({{"ep-bad", 5, t1}, {"ep-old", 1, t1}});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("endpoint ep-bad"), std::string::npos) << err.Text();
  EXPECT_EQ(db.GetClientStatistics("ep-bad")->Statistics, "not json");
  EXPECT_EQ(Stats(db, "ep-old").TotalBytesServed, 151);
  EXPECT_FALSE(db.ApplyClientStatisticsBatch({}));
}

// A delivered report's clearing, applied with a batch: what the report carried comes off the row,
// and a row with nothing since the report goes, as the clearing right after the reply does.
TEST_F(LocalDbTest, StatisticsBatchTakesOffWhatADeliveredReportCarried) {
  ASSERT_FALSE(db.Init());
  const util::Time reportedAt = At(2024, 5, 1, 10, 0, 0), later = At(2024, 5, 1, 11, 0, 0);
  struct Case {
    const char* name;
    bool row;                // the row is there (100 bytes, reportedAt) when the batch comes
    std::int64_t servedNow;  // bytes of the same batch
    util::Time requestNow;   // request time of the same batch
    bool kept;               // the row is there afterwards
    std::int64_t bytesAfter;
  } cases[] = {
      {"nothing since: the row goes", true, 0, util::kZeroTime, false, 0},
      {"bytes since stay", true, 30, later, true, 30},
      {"a request since keeps the row", true, 0, later, true, 0},
      {"a row gone since is not made again", false, 0, util::kZeroTime, false, 0},
      {"a row gone since gets what came after", false, 30, later, true, 30},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(db.DeleteAllClientStats());
    if (tc.row) {
      ClientDetails c{"ep", ""};
      ASSERT_FALSE(c.SetStatistics({100, reportedAt}));
      ASSERT_FALSE(db.AddClientStatistics(c));
    }
    model::ClientStatsDelta d{"ep", tc.servedNow, tc.requestNow};
    d.Reported = true;
    d.BytesReported = 100;
    d.ReportedTime = reportedAt;
    ASSERT_FALSE(db.ApplyClientStatisticsBatch({d}));
    auto row = db.GetClientStatistics("ep");
    EXPECT_EQ(row.has_value(), tc.kept);
    if (row && tc.kept) EXPECT_EQ(Stats(db, "ep").TotalBytesServed, tc.bytesAfter);
  }
}

TEST_F(LocalDbTest, ConcurrentOperationsEachGetTheirOwnConnection) {
  ASSERT_FALSE(db.Init());
  std::vector<PackageDetails> pkgs;
  for (int i = 0; i < 200; ++i) pkgs.push_back(Full("/dl/" + std::to_string(i)));
  std::atomic<int> failures{0};
  std::thread sync([&] {
    for (int i = 0; i < 5; ++i) {
      if (db.AddAllPackageRecords(pkgs, {})) ++failures;
    }
  });
  std::thread stats([&] {
    for (int i = 0; i < 30; ++i) {
      if (db.ApplyClientStatisticsBatch({{"ep", 1, util::Now()}})) ++failures;
      if (!db.GetClientStatistics("ep")) ++failures;
    }
  });
  sync.join();
  stats.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db.GetAllPackageRecords({})->size(), 200u);
  EXPECT_EQ(Stats(db, "ep").TotalBytesServed, 30);
}

TEST_F(LocalDbTest, OpenFailureIsReportedAndRetried) {
  // The file cannot be opened: a file stands where its folder would be.
  const std::string blocker = dir.File("not-a-folder");
  std::ofstream(blocker) << "x";
  localdb::SqliteDatabase later(log, Cfg("/dl"), blocker + "/gateway_db.db");
  auto err = later.Init();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with(
      "failed to initilaize database connection for config : {DBName:" + blocker))
      << err.Text();
  // The client-statistics operations return an open failure as it is.
  EXPECT_EQ(later.GetAllClientStatistics().error().Text(), err.Text());
  EXPECT_EQ(later.DeleteAllClientStats().Text(), err.Text());
  std::filesystem::remove(blocker);
  EXPECT_FALSE(later.Init());
}

// What a replacement of the file told the agent, one text per report.
struct Reports {
  std::shared_ptr<std::vector<std::string>> texts = std::make_shared<std::vector<std::string>>();
  localdb::SqliteDatabase::Reporter Hook() const {
    return [t = texts](const std::string& text) { t->push_back(text); };
  }
};

// The files of `dir` whose name starts with `prefix`.
std::vector<std::filesystem::path> FilesStarting(const std::filesystem::path& dir,
                                                 const std::string& prefix) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(LocalDbTest, AMissingFolderIsMadeAndReportedOnce) {
  const std::string folder = dir.File("db");
  localdb::SqliteDatabase fresh(log, Cfg("/srv/dl"), folder + "/gateway_db.db");
  Reports reports;
  fresh.SetReporter(reports.Hook());
  ASSERT_FALSE(fresh.Init());
  ASSERT_FALSE(fresh.AddAllPackageRecords(std::vector<PackageDetails>{Full("/srv/dl/a.msi")}, {}));
  EXPECT_EQ(fresh.GetAllPackageRecords({})->size(), 1u);
  ASSERT_EQ(reports.texts->size(), 1u);
  EXPECT_TRUE(reports.texts->front().starts_with("LocalDBReplaced : the database folder " + folder))
      << reports.texts->front();
  EXPECT_EQ(log->Find("ERROR", "the database folder").size(), 1u) << log->Text();
  // The first file of a folder is no replacement: later starts read it as it is.
  EXPECT_EQ(fresh.FileGeneration(), 0u);
}

// A file SQLite cannot read is moved aside under a time-stamped name and a new one takes its place:
// at Init when its first pages are bad, at the load when only the rows' pages are.
TEST_F(LocalDbTest, AnUnreadableFileIsMovedAsideAndANewOneMade) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  const std::vector<Case> cases = {
      {"garbage",
       [](const std::string& p) {
         std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(4096, '\x5a');
       }},
      {"text file",
       [](const std::string& p) {
         std::ofstream(p, std::ios::trunc) << "not a database at all\n";
       }},
      {"truncated",
       [](const std::string& p) {
         std::filesystem::resize_file(p, std::filesystem::file_size(p) / 3);
       }},
      {"header cut", [](const std::string& p) { std::filesystem::resize_file(p, 50); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir here;
    const std::string file = here.File("gateway_db.db");
    {
      localdb::SqliteDatabase first(log, Cfg("/srv/dl"), file);
      ASSERT_FALSE(first.Init());
      std::vector<PackageDetails> many;
      for (int i = 0; i < 300; ++i)
        many.push_back(Full("/srv/dl/" + std::to_string(i) + "/" + std::string(200, 'p')));
      ASSERT_FALSE(first.AddAllPackageRecords(many, {}));
      ASSERT_FALSE(first.Init());  // the file is marked current: a later Init reads no rows
    }
    c.damage(file);
    const std::string damagedBytes = ReadAll(file);

    localdb::SqliteDatabase db2(log, Cfg("/srv/dl"), file);
    Reports reports;
    db2.SetReporter(reports.Hook());
    ASSERT_FALSE(db2.Init());
    std::size_t rows = 0;
    ASSERT_FALSE(db2.ForEachPackageRecord([&](const PackageDetails&) { ++rows; }, {}));
    EXPECT_LT(rows, 300u);  // only rows read before the damaged page, at most

    const auto aside = FilesStarting(here.Path(), "gateway_db.db.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadAll(aside.front()), damagedBytes);  // kept as it was, for the admin
    EXPECT_EQ(db2.FileGeneration(), 1u);
    ASSERT_EQ(reports.texts->size(), 1u);
    EXPECT_TRUE(reports.texts->front().starts_with("LocalDBReplaced : the database file " + file +
                                                   " cannot be read"))
        << reports.texts->front();
    EXPECT_NE(reports.texts->front().find(aside.front().filename().string()), std::string::npos);

    // The new file works and stays: writes, a restart, the statistics.
    ASSERT_FALSE(
        db2.AddAllPackageRecords(std::vector<PackageDetails>{Full("/srv/dl/new.msi")}, {}));
    ASSERT_FALSE(db2.ApplyClientStatisticsBatch({{"ep-1", 10, At(2026, 1, 1, 0, 0, 0)}}));
    localdb::SqliteDatabase db3(log, Cfg("/srv/dl"), file);
    ASSERT_FALSE(db3.Init());
    EXPECT_EQ(Locations(*db3.GetAllPackageRecords({})),
              std::vector<std::string>{"/srv/dl/new.msi"});
    EXPECT_EQ(db3.GetAllClientStatistics()->size(), 1u);
    EXPECT_EQ(FilesStarting(here.Path(), "gateway_db.db.corrupt-").size(), 1u);
    EXPECT_EQ(db3.FileGeneration(), 0u);
  }
}

TEST(SetAsideName, UTCStampToTheSecond) {
  EXPECT_EQ(localdb::SetAsideName("/x/gateway_db.db", At(2027, 1, 3, 19, 30, 5, 999999)),
            "/x/gateway_db.db.corrupt-20270103T193005Z");
}

TEST_F(LocalDbTest, AFileGoneWhileRunningIsMadeAnewWithItsTables) {
  for (const bool folderToo : {false, true}) {
    SCOPED_TRACE(folderToo ? "folder removed" : "file removed");
    testsupport::TempDir here;
    const std::string folder = here.File("db");
    const std::string file = folder + "/gateway_db.db";
    std::filesystem::create_directories(folder);
    localdb::SqliteDatabase running(log, Cfg("/srv/dl"), file);
    Reports reports;
    running.SetReporter(reports.Hook());
    ASSERT_FALSE(running.Init());
    ASSERT_FALSE(
        running.AddAllPackageRecords(std::vector<PackageDetails>{Full("/srv/dl/a.msi")}, {}));
    EXPECT_FALSE(running.EnsureFile());  // there: nothing to do
    EXPECT_EQ(running.FileGeneration(), 0u);

    std::filesystem::remove_all(folderToo ? folder : file);
    ASSERT_FALSE(running.EnsureFile());
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(running.FileGeneration(), 1u);
    ASSERT_EQ(reports.texts->size(), 1u) << reports.texts->front();
    EXPECT_TRUE(reports.texts->front().starts_with("LocalDBReplaced : ")) << reports.texts->front();
    // Its tables are there for the next write; the rows of the old file are not.
    EXPECT_TRUE(running.GetAllPackageRecords({})->empty());
    ASSERT_FALSE(
        running.WritePackageChanges(std::vector<PackageDetails>{Full("/srv/dl/b.msi")}, {}, {}));
    ASSERT_FALSE(running.ApplyClientStatisticsBatch({{"ep-1", 10, At(2026, 1, 1, 0, 0, 0)}}));
    EXPECT_EQ(Locations(*running.GetAllPackageRecords({})),
              std::vector<std::string>{"/srv/dl/b.msi"});
    EXPECT_EQ(reports.texts->size(), 1u);
  }
}

TEST_F(LocalDbTest, AFileLockedByAnotherProgramIsBusyAndNeverMovedAside) {
  ASSERT_FALSE(db.Init());
  ASSERT_FALSE(db.AddAllPackageRecords(std::vector<PackageDetails>{Full("/srv/dl/a.msi")}, {}));
  localdb::SqliteDatabase waiting(log, Cfg("/srv/dl"), path,
                                  sqlite::Config{.BusyTimeout = std::chrono::milliseconds(200)});
  Reports reports;
  waiting.SetReporter(reports.Hook());
  {
    testsupport::DbLockHolder other(path);
    ASSERT_TRUE(other.Held());
    auto err = waiting.Init();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(sqlite::ErrBusy())) << err.Text();
    EXPECT_TRUE(
        waiting.ForEachPackageRecord([](const PackageDetails&) {}, {}).Is(sqlite::ErrBusy()));
    EXPECT_TRUE(
        waiting.WritePackageChanges(std::vector<PackageDetails>{Full("/srv/dl/b.msi")}, {}, {})
            .Is(sqlite::ErrBusy()));
  }
  EXPECT_TRUE(FilesStarting(dir.Path(), "gateway_db.db.corrupt-").empty());
  EXPECT_TRUE(reports.texts->empty());
  EXPECT_EQ(waiting.FileGeneration(), 0u);
  // Once it is free, everything is where it was.
  ASSERT_FALSE(waiting.Init());
  EXPECT_EQ(Locations(*waiting.GetAllPackageRecords({})),
            std::vector<std::string>{"/srv/dl/a.msi"});
}

TEST_F(LocalDbTest, DropTableWithoutTheTableSucceeds) {
  EXPECT_FALSE(db.dropTable());
  EXPECT_FALSE(db.createClientStatsticsTable());
  EXPECT_FALSE(db.dropTable());
}

TEST(Normalize, RelativeLocationsGetTheDownloadDirectory) {
  gateway::PackageDetails current;
  current.FileLocation = "/other/x.msi";
  current.DownloadPath = "/other";
  gateway::PackageDetails old;
  old.FileLocation = "a\\b.msi";
  gateway::PackageDetails blankPath;
  blankPath.FileLocation = "c/d.msi";
  blankPath.DownloadPath = " \t";
  gateway::PackageDetails noLocation;
  noLocation.FileLocation = "  ";
  const std::vector<gateway::PackageDetails> in = {current, old, blankPath, noLocation};
  auto out = localdb::NormalizePackageLocations("/srv/dl", in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], current);
  EXPECT_EQ(out[1].FileLocation, InDl("a\\b.msi"));
  EXPECT_EQ(out[1].DownloadPath, "/srv/dl");
  EXPECT_EQ(out[2].FileLocation, InDl("c/d.msi"));
  EXPECT_EQ(out[3], noLocation);
  EXPECT_EQ(in[1].FileLocation, "a\\b.msi");  // the input list is not changed
}

}  // namespace
