/*
 * Exercises the sqlite service through its public calls against a real database file in a
 * temporary directory. The free tests check pure conversions: field names to column names, and
 * times, booleans and integers to and from stored values. The fixture opens a fresh database per
 * test in SetUp, closes it in TearDown, and hands every test the same two-column table definition
 * plus a helper that collects query rows. Calls return an error object that converts to true on
 * failure, so ASSERT_FALSE around a call means it must succeed. The last test manages its own
 * connection, because it needs the states before Init and after Close.
 */
#include "db/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using sqlite::Row;
using sqlite::Value;

// The date goes through sys_days, so the fields are read as UTC and no local time zone enters. The
// remaining parts are added as durations and are not range-checked.
util::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  using namespace std::chrono;
  return util::Time{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} +
         microseconds{us};
}

TEST(SqliteNames, ColumnNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Checksum", "checksum"},
      {"HTTPStatus", "http_status"},
      {"RequestedURL", "requested_url"},
      {"DownloadTimeStampUTC", "download_time_stamp_utc"},
      {"LastAccessedTimeStampUTC", "last_accessed_time_stamp_utc"},
      {"EndpointId", "endpoint_id"},
      {"FileSizeInBytes", "file_size_in_bytes"},
      {"DownloadPath", "download_path"},
  };
  for (auto [field, column] : cases) EXPECT_EQ(sqlite::ColumnName(field), column) << field;
}

TEST(SqliteValues, DateTimeText) {
  const std::pair<util::Time, const char*> written[] = {
      {At(2024, 3, 5, 14, 7, 9, 500000), "2024-03-05 14:07:09.5+00:00"},
      {At(2024, 3, 5, 14, 7, 9), "2024-03-05 14:07:09+00:00"},
      {At(2024, 12, 31, 23, 59, 59, 123456), "2024-12-31 23:59:59.123456+00:00"},
      {At(2024, 1, 1, 0, 0, 0, 10), "2024-01-01 00:00:00.00001+00:00"},
      {util::kZeroTime, "0001-01-01 00:00:00+00:00"},
  };
  // Each text is parsed back as well, so the written form must lose nothing. Trailing zeros of the
  // fraction are dropped: 500000 microseconds become ".5", while 10 microseconds keep their
  // leading zeros as ".00001".
  for (auto [t, text] : written) {
    EXPECT_EQ(sqlite::FormatDateTime(t), text);
    auto back = sqlite::ParseDateTime(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, t) << text;
  }
  // Forms that are accepted but not written. An offset is subtracted to reach UTC:
  // 16:07:09.5+02:00 becomes 14:07:09.5. Nine fraction digits are cut to microseconds, so
  // .123456789 yields 123456, and missing time parts count as zero.
  const std::pair<const char*, util::Time> read[] = {
      {"2024-03-05T14:07:09Z", At(2024, 3, 5, 14, 7, 9)},
      {"2024-03-05 16:07:09.5+02:00", At(2024, 3, 5, 14, 7, 9, 500000)},
      {"2024-03-05 12:07:09-02:00", At(2024, 3, 5, 14, 7, 9)},
      {"2024-03-05 14:07:09.123456789+00:00", At(2024, 3, 5, 14, 7, 9, 123456)},
      {"2024-03-05 14:07:09", At(2024, 3, 5, 14, 7, 9)},
      {"2024-03-05 14:07", At(2024, 3, 5, 14, 7, 0)},
      {"2024-03-05", At(2024, 3, 5, 0, 0, 0)},
  };
  for (auto [text, t] : read) {
    auto got = sqlite::ParseDateTime(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, t) << text;
  }
  // Rejected are an empty text, a month of 13, a dot with no digits after it, and anything left
  // over behind a complete time.
  for (auto bad : {"", "yesterday", "2024-13-01 00:00:00", "2024-03-05 14:07:09.+00:00",
                   "2024-03-05 14:07:09 junk"}) {
    EXPECT_FALSE(sqlite::ParseDateTime(bad)) << bad;
  }
  // A default Value is SQL null: it reads as the zero time and as empty text rather than as a
  // failure. An integer text must be numeric to its end, so "12x" gives no result.
  EXPECT_EQ(*sqlite::AsDateTime(Value()), util::kZeroTime);
  EXPECT_EQ(*sqlite::AsBool(sqlite::Bool(true)), true);
  EXPECT_EQ(std::get<std::int64_t>(sqlite::Bool(false)), 0);
  EXPECT_EQ(sqlite::AsText(Value()), "");
  EXPECT_FALSE(sqlite::AsInt(Value(std::string("12x"))));
}

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(db->Init()); }
  void TearDown() override { EXPECT_FALSE(db->Close()); }

  // Collects matching rows in the order they are delivered. The default limit of -1 sets no bound,
  // and the callback returns an empty error so that the scan goes on. A failed query is recorded
  // as a test failure, yet the rows gathered so far are still returned.
  std::vector<Row> All(const sqlite::TableDef& t, std::string_view cond = "",
                       std::vector<Value> args = {}, std::int64_t limit = -1) {
    std::vector<Row> rows;
    auto err = db->GetWhere(t, limit, cond, args, [&](const Row& r) {
      rows.push_back(r);
      return errors::Error();
    });
    EXPECT_FALSE(err) << err.Text();
    return rows;
  }

  testsupport::TempDir dir;
  // Must stay declared after dir: its initializer asks dir for the path, and members are destroyed
  // in reverse order, so the service reference goes before the directory does.
  std::shared_ptr<sqlite::Service> db = sqlite::New({dir.File("t.db")});
  sqlite::TableDef items{"items", {{"id", "varchar(255)"}, {"n", "bigint"}}, {"id"}};
};

TEST_F(SqliteTest, CreateTableAddsOnlyMissingColumns) {
  ASSERT_FALSE(db->CreateTable(items));
  ASSERT_FALSE(db->Add(items, {Value(std::string("a")), Value(std::int64_t{1})}));
  // Gives the table a column that no definition mentions. CreateTable has to leave it in place
  // while adding what is missing.
  ASSERT_FALSE(db->Execute("ALTER TABLE items ADD extra text", {}));
  sqlite::TableDef wider = items;
  wider.Columns.push_back({"note", "varchar(255)"});
  wider.Columns.push_back({"ID", "integer"});  // names compare without letter case: not added twice
  ASSERT_FALSE(db->CreateTable(wider));
  std::vector<std::string> cols;
  ASSERT_FALSE(db->Execute("SELECT name || ':' || type FROM pragma_table_info('items')", {},
                           [&](const Row& r) {
                             cols.push_back(sqlite::AsText(r[0]));
                             return errors::Error();
                           }));
  EXPECT_EQ(cols, (std::vector<std::string>{"id:varchar(255)", "n:bigint", "extra:TEXT",
                                            "note:varchar(255)"}));
  // The row was stored before any column was added, so its third value has to read as null.
  auto rows = All(wider);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rows[0][2]));
}

TEST_F(SqliteTest, ValuesAreBoundNeverSpliced) {
  ASSERT_FALSE(db->CreateTable(items));
  // Spliced into the SQL text, this would end the literal and drop the table. Bound as a
  // parameter, it is stored and matched as plain data.
  const std::string nasty = "x'); DROP TABLE items; --";
  ASSERT_FALSE(db->Add(items, {Value(nasty), Value(std::int64_t{1})}));
  auto rows = All(items, "id = ?", {Value(nasty)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(sqlite::AsText(rows[0][0]), nasty);
}

TEST_F(SqliteTest, UpdateDeleteAndLimits) {
  ASSERT_FALSE(db->CreateTable(items));
  auto row = [](const char* id, std::int64_t n) { return Row{Value(std::string(id)), Value(n)}; };
  ASSERT_FALSE(db->Update(items, row("a", 1)));  // inserted when absent
  ASSERT_FALSE(db->Update(items, row("a", 2)));
  ASSERT_FALSE(db->Update(items, row("a", 2)));  // unchanged values: still one row
  ASSERT_FALSE(db->Add(items, row("b", 3)));
  ASSERT_FALSE(db->Add(items, row("c", 4)));
  EXPECT_TRUE(db->Add(items, row("c", 5)));  // the key is unique
  EXPECT_EQ(All(items).size(), 3u);
  EXPECT_EQ(All(items, "id = ?", {Value(std::string("a"))})[0][1], Value(std::int64_t{2}));
  EXPECT_EQ(All(items, "", {}, 2).size(), 2u);
  // At this point a holds 2, b holds 3 and c still holds 4 because the duplicate was refused, so n
  // > 2 matches two rows.
  EXPECT_EQ(All(items, "n > ?", {Value(std::int64_t{2})}).size(), 2u);
  ASSERT_FALSE(db->Delete(items, row("b", 0)));
  EXPECT_EQ(All(items).size(), 2u);
  ASSERT_FALSE(db->Delete(items, row("", 0)));  // an empty key deletes every row
  EXPECT_TRUE(All(items).empty());
}

TEST_F(SqliteTest, TransactionsCommitOrRollBack) {
  ASSERT_FALSE(db->CreateTable(items));
  const errors::Error stop = errors::Error::New("stop");
  auto err = db->InTransaction([&] {
    EXPECT_FALSE(db->Add(items, {Value(std::string("a")), Value(std::int64_t{1})}));
    // Transactional operations nest inside.
    EXPECT_FALSE(db->AddAll(items, 2, [](std::size_t i, Row& r) {
      r = {Value("n" + std::to_string(i)), Value(std::int64_t(i))};
    }));
    return stop;
  });
  EXPECT_EQ(err, stop);
  EXPECT_TRUE(All(items).empty());
  // An empty error from the callback commits. The later count of 1 also shows that nothing from
  // the rolled-back attempt came back.
  ASSERT_FALSE(db->InTransaction([&] {
    return db->Add(items, {Value(std::string("a")), Value(std::int64_t{1})});
  }));
  EXPECT_EQ(All(items).size(), 1u);
  // A statement that fails inside Execute is not reported.
  EXPECT_FALSE(db->Execute("INSERT INTO no_such_table VALUES (1)", {}));
}

TEST(SqliteConnection, NoConnectionNoConfig) {
  testsupport::TempDir dir;
  auto db = sqlite::New({dir.File("t.db")});
  sqlite::TableDef t{"t", {{"id", "text"}}, {"id"}};
  EXPECT_FALSE(db->Close());  // nothing to close
  // Before Init there is no connection, so calls fail with an error that names the configuration
  // instead of opening the file on demand.
  EXPECT_TRUE(db->CreateTable(t).Text().starts_with(
      "create Table :: Database connection to config : {DBName:"));
  EXPECT_TRUE(db->Add(t, {Value()}));
  auto empty = sqlite::New({""});
  EXPECT_EQ(empty->Init().Text(), "database connection to config : {DBName:} is not available");
  ASSERT_FALSE(db->Init());
  ASSERT_FALSE(db->Init());  // reopening closes the open connection first
  EXPECT_TRUE(db->IsOpen());
  EXPECT_FALSE(db->Close());
  EXPECT_FALSE(db->IsOpen());
}

}  // namespace
