/*
 * Stores and reads rows of described tables in a SQLite file. Helpers convert values to and from
 * their stored forms; the service builds SQL from a TableDef, and Stmt prepares it, binds the
 * values and steps through the rows. Init must succeed before tables or rows can be touched.
 * Writes of several steps mostly run inside inTxn, whose savepoints nest, and statement failures
 * are kept for LastFailure.
 */
#include "db/sqlite/sqlite.h"
#include "platform/path.h"
#include "runtime/util/ascii.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>

namespace sqlite {

// Only DBName is printed, so the busy timeout does not show in messages that include a Config.
void FormatValue(textfmt::State& st, const Config& c) {
  textfmt::WriteRecord(st, "DBName", c.DBName);
}

// One shared error that failure() wraps for both busy and locked results, keeping SQLite's own
// text as the message.
const errors::Error& ErrBusy() {
  static const errors::Error e = errors::Error::New("database is locked by another connection");
  return e;
}

const errors::Error& ErrDamaged() {
  static const errors::Error e = errors::Error::New("database file is damaged or no database");
  return e;
}

const errors::Error& ErrRecordNotFound() {
  static const errors::Error e = errors::Error::New("record not found");
  return e;
}

// ---- stored value forms ----

std::string FormatDateTime(util::Time t) {
  using namespace std::chrono;
  // floor, unlike truncation, rounds times before 1970 down to their own day, so the time of day
  // is not negative: one second before 1970 gives 1969-12-31 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  std::string out =
      textfmt::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The fraction is padded to six digits and then loses its trailing zeros: 120000 microseconds
  // give ".12", 50 give ".00005", and a whole second has no fraction.
  auto frac = hms.subseconds().count();
  if (frac != 0) {
    std::string digits = textfmt::Sprintf("%06d", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += "+00:00";
  return out;
}

namespace {

// Takes exactly n digits off the front of s. On failure neither s nor out has changed.
bool readInt(std::string_view& s, std::size_t n, int& out) {
  if (s.size() < n) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

// Leaves s alone when the character is absent, so a call whose result is ignored reads an optional
// character.
bool eat(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

// Accepts a date alone or a date and time; seconds, fraction and zone are optional, and a missing
// zone means UTC. Apart from trailing white space the whole text must be used up.
// "2024-03-01T10:30+02:00" has an offset of 7200 seconds and gives 08:30 UTC.
errors::Result<util::Time> ParseDateTime(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return errors::Fail(textfmt::Errorf("invalid date-time %q", text)); };
  std::string_view s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!readInt(s, 4, y) || !eat(s, '-') || !readInt(s, 2, mo) || !eat(s, '-') || !readInt(s, 2, d))
    return bad();
  std::int64_t micros = 0;
  int offset = 0;  // seconds east of UTC
  if (!s.empty()) {
    if (!eat(s, ' ') && !eat(s, 'T')) return bad();
    if (!readInt(s, 2, h) || !eat(s, ':') || !readInt(s, 2, mi)) return bad();
    if (eat(s, ':')) {
      if (!readInt(s, 2, sec)) return bad();
      if (eat(s, '.')) {
        int n = 0;
        std::int64_t scale = 100000;
        while (!s.empty() && std::isdigit(static_cast<unsigned char>(s.front()))) {
          // The first digit weighs 100000 microseconds, the next 10000: ".25" gives 200000 +
          // 50000. Digits seven to nine are accepted but dropped without rounding; a tenth makes
          // the text invalid.
          if (n < 6) micros += (s.front() - '0') * scale;
          scale /= 10;
          ++n;
          s.remove_prefix(1);
        }
        if (n == 0 || n > 9) return bad();
      }
    }
    // Nothing to do: the offset is already 0.
    if (eat(s, 'Z') || eat(s, 'z')) {
    } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      const int sign = s.front() == '-' ? -1 : 1;
      s.remove_prefix(1);
      int oh = 0, om = 0;
      if (!readInt(s, 2, oh)) return bad();
      // The colon is optional, so "+0530" gives 5 * 3600 + 30 * 60 = 19800 seconds.
      eat(s, ':');
      if (!readInt(s, 2, om)) return bad();
      offset = sign * (oh * 3600 + om * 60);
    }
    if (!s.empty()) return bad();
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // ok() rejects days such as 30 February. Second 60 is let through for leap seconds and rolls
  // over: 23:59:60 becomes midnight of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  return util::Time{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros} -
         seconds{offset};
}

Value DateTime(util::Time t) { return Value(FormatDateTime(t)); }

// Null becomes empty text, so the two cannot be told apart afterwards; Delete relies on this to
// spot an empty key.
std::string AsText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return textfmt::Sprintf("%v", *d);
  return {};
}

// Null counts as 0 and a fraction is cut off, 2.9 giving 2. Text must be a number from end to end:
// "", " 12" and "12x" are errors, as is a number too large for 64 bits.
errors::Result<std::int64_t> AsInt(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (std::holds_alternative<std::monostate>(v)) return std::int64_t{0};
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  const auto& s = std::get<std::string>(v);
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size())
    return errors::Fail(textfmt::Errorf("invalid integer %q", s));
  return out;
}

// Text is matched by exact spelling, so "True" is an error while empty text is false. Other values
// go through AsInt: null is false, and so is 0.5, which is cut to 0.
errors::Result<bool> AsBool(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (*s == "true" || *s == "TRUE" || *s == "t" || *s == "1") return true;
    if (*s == "false" || *s == "FALSE" || *s == "f" || *s == "0" || s->empty()) return false;
    return errors::Fail(textfmt::Errorf("invalid flag %q", *s));
  }
  auto i = AsInt(v);
  if (!i) return errors::Fail(i.error());
  return *i != 0;
}

// Null and empty text both give the zero time; other text must parse as a date-time.
errors::Result<util::Time> AsDateTime(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return util::kZeroTime;
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (s->empty()) return util::kZeroTime;
    return ParseDateTime(*s);
  }
  // A number counts as seconds since 1970.
  auto i = AsInt(v);
  if (!i) return errors::Fail(i.error());
  return util::Time{std::chrono::seconds{*i}};
}

// Turns a mixed-case name into lower case with underscores between words: "SiteID" gives
// "site_id". Digits count as lower case, so "SHA256Sum" gives "sha256_sum".
std::string ColumnName(std::string_view f) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const char c = f[i];
    if (upper(c) && i > 0) {
      const bool afterLower = lower(f[i - 1]);
      // The last capital of a run starts a new word when a lower-case letter follows: in
      // "HTTPServer" the S is split off, giving "http_server". A digit after the run does not
      // split it.
      const bool endOfRun = upper(f[i - 1]) && i + 1 < f.size() && lower(f[i + 1]) &&
                            !(f[i + 1] >= '0' && f[i + 1] <= '9');
      if (afterLower || endOfRun) out += '_';
    }
    out += upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Positions follow the order of PrimaryKey, not of Columns, and callers bind key values in that
// order. A key name that matches no column exactly, case included, is left out.
std::vector<std::size_t> TableDef::KeyPositions() const {
  std::vector<std::size_t> pos;
  for (const auto& k : PrimaryKey) {
    for (std::size_t i = 0; i < Columns.size(); ++i) {
      if (Columns[i].Name == k) pos.push_back(i);
    }
  }
  return pos;
}

// ---- the connection ----

namespace {

// Wraps a name as an SQL identifier so that reserved words and odd characters work; an inner quote
// is doubled, a"b becoming "a""b".
std::string quote(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The order here fixes the layout of rows: value i of a Row belongs to column i, both in inserts
// and in selected rows.
std::string columnList(const TableDef& t) {
  std::string out;
  for (std::size_t i = 0; i < t.Columns.size(); ++i) {
    if (i) out += ',';
    out += quote(t.Columns[i].Name);
  }
  return out;
}

// SQLite's failure `rc` as an error of its kind, noted in `last` when given.
errors::Error failure(sqlite3* db, int rc, errors::Error* last = nullptr) {
  // The connection's message describes its latest call, so it must be read before another SQLite
  // call replaces it. Without a connection the code's general text is used.
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  errors::Error err;
  // The low byte holds the primary code, so extended codes fall into the same case: 517 & 0xff is
  // 5, SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      err = errors::Error::Wrap(std::move(text), ErrBusy());
      break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      err = errors::Error::Wrap(std::move(text), ErrDamaged());
      break;
    default:
      err = errors::Error::New(std::move(text));
  }
  if (last) *last = err;
  return err;
}

// A prepared statement, finalised when it goes out of scope. Its failures are noted in `last`.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql, errors::Error* last = nullptr) : db_(db), last_(last) {
    // A constructor returns nothing, so the outcome waits in rc_; Prepared must be checked before
    // Bind or Run. The length is passed, so the text needs no terminating zero.
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
  }
  // Finalising a null statement, as left by a failed prepare, does nothing.
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  errors::Error Prepared() const {
    return rc_ == SQLITE_OK ? errors::Error() : failure(db_, rc_, last_);
  }

  // SQLite numbers parameters from 1, so args[0] goes to parameter `from`. Parameters left unbound
  // in a fresh statement are NULL; more values than parameters is an error.
  errors::Error Bind(const std::vector<Value>& args, int from = 1) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (auto e = BindOne(from + static_cast<int>(i), args[i])) return e;
    }
    return {};
  }
  errors::Error BindOne(int idx, const Value& v) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(st_, idx);
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(st_, idx, *i);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(st_, idx, *d);
    } else {
      const auto& s = std::get<std::string>(v);
      // SQLITE_TRANSIENT makes SQLite copy the text, so the value may change or vanish before the
      // statement runs.
      rc = sqlite3_bind_text64(st_, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    return rc == SQLITE_OK ? errors::Error() : failure(db_, rc, last_);
  }

  // Steps until done, handing each row to sink.
  errors::Error Run(const RowSink& sink = nullptr) {
    for (;;) {
      const int rc = sqlite3_step(st_);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return failure(db_, rc, last_);
      // Rows nobody wants are still stepped over, so the statement runs to its end.
      if (!sink) continue;
      const int n = sqlite3_column_count(st_);
      row_.resize(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) ReadColumn(i, row_[static_cast<std::size_t>(i)]);
      // The sink sees row_ itself, which the next step overwrites; to keep a row it must copy it.
      // Its error stops the reading and is returned, but is not noted as a SQLite failure.
      if (auto e = sink(row_)) return e;
    }
  }
  // A text column goes into the text the row's value already holds, so reading many rows does not
  // allocate for every cell.
  void ReadColumn(int i, Value& out) const {
    switch (sqlite3_column_type(st_, i)) {
      case SQLITE_NULL:
        out = Value();
        return;
      case SQLITE_INTEGER:
        out = static_cast<std::int64_t>(sqlite3_column_int64(st_, i));
        return;
      case SQLITE_FLOAT:
        out = sqlite3_column_double(st_, i);
        return;
      default: {
        // Blobs arrive here too. The text is fetched before its byte count, so the count is that
        // of the UTF-8 form; a null pointer becomes empty text.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
        const std::string_view text(p ? p : "",
                                    static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
        if (auto* s = std::get_if<std::string>(&out)) {
          s->assign(text);
        } else {
          out.emplace<std::string>(text);
        }
      }
    }
  }
  // Needed between two runs: SQLite refuses new bindings on a statement that has been stepped and
  // not reset. The reset repeats the run's failure code, which Run has already reported.
  void Reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

 private:
  sqlite3* db_;
  errors::Error* last_;
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
  Row row_;
};

// One connection with its savepoint depth and last failure. Row operations take no lock, so
// callers must not overlap them.
class service final : public Service {
 public:
  explicit service(Config cfg) : config_(std::move(cfg)) {}
  ~service() override {
    // A destructor cannot report a refusal; the v2 call defers the close if statements are still
    // open.
    if (connection_) sqlite3_close_v2(connection_);
  }

  errors::Error Init() override {
    if (connection_ != nullptr) {
      // Close takes mutex_ itself and the mutex is not recursive, so this must come before the
      // lock below.
      if (auto err = Close()) {
        return textfmt::Errorf(
            "failed to close database connection for config : %+v with error : %+v", config_, err);
      }
    }
    if (config_.DBName.empty())
      return textfmt::Errorf("database connection to config : %+v is not available", config_);
    std::lock_guard lock(mutex_);
    sqlite3* db = nullptr;
    // No locking inside SQLite for each call (a load of a million rows makes fifty million of
    // them): a connection is used by one caller at a time, who holds the database's own lock
    // throughout.
    const std::string name = platform::SystemPathText(config_.DBName);
    const int rc =
        sqlite3_open_v2(name.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    lastFailure_ = errors::Error();
    if (rc != SQLITE_OK) {
      // A failed open usually still yields a handle. Its message is read first, then the handle is
      // closed.
      errors::Error cause = failure(db, rc, &lastFailure_);
      sqlite3_close_v2(db);
      return textfmt::Errorf(
          "failed to initilaize database connection for config : %+v with error : %+v", config_,
          cause);
    }
    sqlite3_extended_result_codes(db, 0);
    // Every connection waits a while for another process's lock instead of failing at once.
    sqlite3_busy_timeout(db,
                         static_cast<int>(std::max<std::int64_t>(0, config_.BusyTimeout.count())));
    // Takes hold only while the database has no tables; an existing file keeps its mode until it
    // is vacuumed.
    sqlite3_exec(db, "PRAGMA auto_vacuum = INCREMENTAL;", nullptr, nullptr,
                 nullptr);  // outcome not checked
    connection_ = db;
    depth_ = 0;
    return {};
  }

  errors::Error Close() override {
    std::lock_guard lock(mutex_);
    if (connection_ == nullptr) return {};
    // SQLite refuses while statements are unfinalised. connection_ then stays set, so the database
    // remains usable and Close can be tried again.
    if (sqlite3_close(connection_) != SQLITE_OK) {
      return textfmt::Errorf("failed to close connection : %+v",
                             errors::Error::New(sqlite3_errmsg(connection_)));
    }
    connection_ = nullptr;
    return {};
  }

  bool IsOpen() const override { return connection_ != nullptr; }

  // Creates the table, or adds the columns an existing one lacks, in a single transaction, so a
  // failure leaves the table as it was.
  errors::Error CreateTable(const TableDef& t) override {
    if (connection_ == nullptr || t.Name.empty()) {
      return textfmt::Errorf("create Table :: Database connection to config : %+v is not available",
                             config_);
    }
    std::lock_guard lock(mutex_);
    return inTxn([&]() -> errors::Error {
      bool exists = false;
      {
        // The inner block finalises this query before the schema is changed.
        Stmt st(connection_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                &lastFailure_);
        if (auto e = st.Prepared()) return e;
        if (auto e = st.Bind({Text(t.Name)})) return e;
        if (auto e = st.Run([&](const Row& r) {
              // count(*) yields exactly one row with an integer, so the get cannot fail.
              exists = std::get<std::int64_t>(r[0]) > 0;
              return errors::Error();
            })) {
          return e;
        }
      }
      if (!exists) {
        std::string sql = "CREATE TABLE " + quote(t.Name) + " (";
        for (std::size_t i = 0; i < t.Columns.size(); ++i) {
          if (i) sql += ',';
          // Type goes in as plain SQL, unlike the quoted name, so it may carry constraints as well
          // as a type.
          sql += quote(t.Columns[i].Name) + " " + t.Columns[i].Type;
        }
        if (!t.PrimaryKey.empty()) {
          sql += ",PRIMARY KEY (";
          for (std::size_t i = 0; i < t.PrimaryKey.size(); ++i) {
            if (i) sql += ',';
            sql += quote(t.PrimaryKey[i]);
          }
          sql += ')';
        }
        sql += ')';
        return exec(sql, {});
      }
      std::vector<std::string> have;
      {
        Stmt st(connection_, "SELECT name FROM pragma_table_info(?)", &lastFailure_);
        if (auto e = st.Prepared()) return e;
        if (auto e = st.Bind({Text(t.Name)})) return e;
        if (auto e = st.Run([&](const Row& r) {
              have.push_back(AsText(r[0]));
              return errors::Error();
            })) {
          return e;
        }
      }
      for (const auto& c : t.Columns) {
        bool found = false;
        // SQLite ignores the case of column names, so adding "siteid" beside "SiteID" would fail
        // as a duplicate.
        for (const auto& h : have) found = found || util::EqualFold(h, c.Name);
        if (found) continue;
        // Existing columns are never changed; only the missing ones are added.
        if (auto e = exec(
                textfmt::Sprintf("ALTER TABLE %v ADD %v %v;", quote(t.Name), quote(c.Name), c.Type),
                {}))
          return e;
      }
      return {};
    });
  }

  // The row's values must be in column order; missing trailing ones are stored as NULL.
  errors::Error Add(const TableDef& t, const Row& row) override {
    if (auto e = needConnection()) return e;
    return exec(insertSQL(t), row);
  }

  // Prepares the insert once and runs it for each row. A row that fails, say on a duplicate key,
  // is left out without an error while the others are kept; the reason shows only in LastFailure.
  errors::Error AddAll(const TableDef& t, std::size_t count, const RowSource& source) override {
    if (auto e = needConnection()) return e;
    return inTxn([&]() -> errors::Error {
      Stmt st(connection_, insertSQL(t), &lastFailure_);
      if (auto e = st.Prepared()) return e;
      Row row(t.Columns.size());
      for (std::size_t i = 0; i < count; ++i) {
        // Fields the source leaves unset become NULL instead of keeping the previous row's values.
        std::fill(row.begin(), row.end(), Value());
        source(i, row);
        errors::Error e = st.Bind(row);
        if (!e) e = st.Run();
        st.Reset();
        // A failed row is skipped, unless the statement took the whole transaction down with it:
        // going on would write the remaining rows outside any transaction.
        if (e && sqlite3_get_autocommit(connection_))
          return textfmt::Errorf("transaction rolled back: %v", e);
      }
      return {};
    });
  }

  // Unlike AddAll, the first failing row ends the work and undoes the rows already written.
  errors::Error PutAll(const TableDef& t, std::size_t count, const RowSource& source) override {
    if (auto e = needConnection()) return e;
    const auto keys = t.KeyPositions();
    if (keys.empty())
      return textfmt::Errorf("table %s has no primary key to write rows by", t.Name);
    // An update in place, and an insert where no row had the key: a row keeps its place in the file
    // (rows are read back in the order they lie, mostly the order of their keys), and the outcome
    // is the same whether or not the stored table declares its key.
    return inTxn([&]() -> errors::Error {
      Stmt upd(connection_, updateSQL(t, keys), &lastFailure_);
      if (auto e = upd.Prepared()) return e;
      Stmt ins(connection_, insertSQL(t), &lastFailure_);
      if (auto e = ins.Prepared()) return e;
      Row row(t.Columns.size());
      for (std::size_t i = 0; i < count; ++i) {
        std::fill(row.begin(), row.end(), Value());
        source(i, row);
        errors::Error e = upd.Bind(row);
        for (std::size_t k = 0; !e && k < keys.size(); ++k) {
          // The columns take parameters 1 to n and the key values follow: with five columns, the
          // second key value (k = 1) is parameter 5 + 1 + 1 = 7.
          e = upd.BindOne(static_cast<int>(t.Columns.size() + k) + 1, row[keys[k]]);
        }
        if (!e) e = upd.Run();
        upd.Reset();
        // SQLite counts matched rows even when the values were the same, so 0 means no row has the
        // key. A NULL key equals nothing and leads to an insert.
        if (!e && Changes() == 0) {
          e = ins.Bind(row);
          if (!e) e = ins.Run();
          ins.Reset();
        }
        if (e) return e;
      }
      return {};
    });
  }

  // Each key lists its values in PrimaryKey order. A key that no row has is no error, but one of
  // the wrong length undoes the whole call.
  errors::Error DeleteKeys(const TableDef& t, const std::vector<Row>& keyValues) override {
    if (auto e = needConnection()) return e;
    const auto keys = t.KeyPositions();
    if (keys.empty())
      return textfmt::Errorf("table %s has no primary key to delete rows by", t.Name);
    return inTxn([&]() -> errors::Error {
      Stmt del(connection_, "DELETE FROM " + quote(t.Name) + keyCondition(t, keys), &lastFailure_);
      if (auto e = del.Prepared()) return e;
      for (const Row& key : keyValues) {
        if (key.size() != keys.size())
          return textfmt::Errorf("a key of %d values for a key of %d columns", key.size(),
                                 keys.size());
        errors::Error e = del.Bind(key);
        if (!e) e = del.Run();
        del.Reset();
        if (e) return e;
      }
      return {};
    });
  }

  errors::Error Update(const TableDef& t, const Row& row) override {
    if (auto e = needConnection()) return e;
    const auto keys = t.KeyPositions();
    std::vector<Value> args(row.begin(), row.end());
    // updateSQL expects the column values first and then the key values again for its condition.
    for (std::size_t k : keys) args.push_back(row[k]);
    if (auto e = exec(updateSQL(t, keys), args)) return e;
    if (Changes() > 0) return {};
    // No row had this key, so it is added. The two statements share a transaction only when the
    // caller has opened one.
    return exec(insertSQL(t), row);
  }

  errors::Error Delete(const TableDef& t, const Row& row) override {
    if (auto e = needConnection()) return e;
    const auto keys = t.KeyPositions();
    // When all key values read as empty text, or the table has no key, the condition is left out
    // and every row is deleted. A numeric 0 reads as "0" and is not empty.
    bool emptyKey = true;
    for (auto k : keys) emptyKey = emptyKey && AsText(row[k]).empty();
    std::vector<Value> args;
    std::string sql = "DELETE FROM " + quote(t.Name);
    if (!emptyKey) sql += keyCondition(t, keys, row, args);
    return exec(sql, args);
  }

  // The condition is inserted as SQL text, so values belong in args, one for each "?". An empty
  // condition deletes all rows.
  errors::Error DeleteWhere(const TableDef& t, std::string_view condition,
                            const std::vector<Value>& args) override {
    if (auto e = needConnection()) return e;
    std::string sql = "DELETE FROM " + quote(t.Name);
    if (!condition.empty()) sql += " WHERE " + std::string(condition);
    return exec(sql, args);
  }

  errors::Error Get(const TableDef& t, std::int64_t limit, const RowSink& sink) override {
    return GetWhere(t, limit, "", {}, sink);
  }

  errors::Error GetWhere(const TableDef& t, std::int64_t limit, std::string_view condition,
                         const std::vector<Value>& args, const RowSink& sink) override {
    if (auto e = needConnection()) return e;
    std::string sql = "SELECT " + columnList(t) + " FROM " + quote(t.Name);
    std::vector<Value> all = args;
    if (!condition.empty()) sql += " WHERE " + std::string(condition);
    // Zero or a negative limit means no limit.
    if (limit > 0) {
      sql += " LIMIT ?";
      // The limit's "?" stands last in the text, so its value must come after those of the
      // condition.
      all.push_back(Int(limit));
    }
    return exec(sql, all, sink);
  }

  errors::Error Execute(std::string_view sql, const std::vector<Value>& args,
                        const RowSink& sink) override {
    if (auto e = needConnection()) return e;
    // Only a failure of the transaction itself is returned; a failed statement shows up in
    // LastFailure, and an error from the sink is dropped.
    return inTxn([&]() -> errors::Error {
      (void)exec(sql, args, sink);  // the statement's own outcome is not reported
      return {};
    });
  }

  // An error from work undoes what it wrote and is returned unchanged. The service's own
  // operations may be called inside it.
  errors::Error InTransaction(const std::function<errors::Error()>& work) override {
    if (auto e = needConnection()) return e;
    return inTxn(work);
  }

  std::int64_t Changes() const override { return connection_ ? sqlite3_changes64(connection_) : 0; }
  // Later successes do not clear this; a new Init that gets as far as opening the file does.
  errors::Error LastFailure() const override { return lastFailure_; }

 private:
  errors::Error needConnection() const {
    if (connection_ == nullptr)
      return textfmt::Errorf("database connection to config : %+v is not available", config_);
    return {};
  }

  // Two columns give INSERT INTO "t" ("a","b") VALUES (?,?), to be bound with a row in column
  // order.
  static std::string insertSQL(const TableDef& t) {
    std::string sql = "INSERT INTO " + quote(t.Name) + " (" + columnList(t) + ") VALUES (";
    for (std::size_t i = 0; i < t.Columns.size(); ++i) sql += i ? ",?" : "?";
    return sql + ")";
  }

  // "UPDATE t SET c1 = ?, ... WHERE k1 = ? ...": every column's value, then the key's.
  static std::string updateSQL(const TableDef& t, const std::vector<std::size_t>& keys) {
    std::string sql = "UPDATE " + quote(t.Name) + " SET ";
    for (std::size_t i = 0; i < t.Columns.size(); ++i)
      sql += (i ? "," : "") + quote(t.Columns[i].Name) + " = ?";
    return sql + keyCondition(t, keys);
  }

  // " WHERE k1 = ? AND k2 = ?" over the key columns.
  static std::string keyCondition(const TableDef& t, const std::vector<std::size_t>& keys) {
    std::string sql = " WHERE ";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i) sql += " AND ";
      sql += quote(t.Columns[keys[i]].Name) + " = ?";
    }
    return sql;
  }
  // The same, with the row's key values appended to `args`.
  static std::string keyCondition(const TableDef& t, const std::vector<std::size_t>& keys,
                                  const Row& row, std::vector<Value>& args) {
    for (std::size_t k : keys) args.push_back(row[k]);
    return keyCondition(t, keys);
  }

  // Runs one statement from text to end. SQLite compiles only the first statement of the text, so
  // anything after its semicolon is ignored.
  errors::Error exec(std::string_view sql, const std::vector<Value>& args,
                     const RowSink& sink = nullptr) {
    Stmt st(connection_, sql, &lastFailure_);
    if (auto e = st.Prepared()) return e;
    if (auto e = st.Bind(args)) return e;
    return st.Run(sink);
  }

  // A transaction as a savepoint, so that transactional operations nest inside InTransaction.
  errors::Error inTxn(const std::function<errors::Error()>& work) {
    // The depth makes nested names differ: gw_sp1 outside, gw_sp2 inside. The guard lowers it
    // again on each way out, exceptions included.
    const std::string name = "gw_sp" + std::to_string(++depth_);
    struct Depth {
      int& d;
      ~Depth() { --d; }
    } depthGuard{depth_};
    if (auto e = exec("SAVEPOINT " + name, {}))
      return textfmt::Errorf("failed to initialize transaction : %+v", e);
    if (auto err = work()) {
      // The error from work matters more, so the outcome of the rollback is not reported.
      rollback(name);
      return err;
    }
    // Releasing the outermost savepoint is the commit and can fail, for example on a lock; an
    // inner release only merges its changes into the outer one.
    if (auto e = exec("RELEASE " + name, {})) {
      errors::Error rb = rollback(name);
      if (rb) return textfmt::Errorf("failed to rollback : %+v (rollback: %v)", e, rb);
      return textfmt::Errorf("failed to rollback : %+v", e);
    }
    return {};
  }

  errors::Error rollback(const std::string& name) {
    // Nothing to undo when a statement already rolled the whole transaction back.
    if (sqlite3_get_autocommit(connection_)) return {};
    if (auto e = exec("ROLLBACK TO " + name, {})) return e;
    // ROLLBACK TO undoes the changes but leaves the savepoint in place; without this release the
    // transaction would stay open.
    return exec("RELEASE " + name, {});
  }

  Config config_;
  sqlite3* connection_ = nullptr;
  std::mutex mutex_;  // guards opening, closing and table creation
  int depth_ = 0;
  errors::Error lastFailure_;
};

}  // namespace

// Opens nothing yet: until Init succeeds, row operations return an error.
std::shared_ptr<Service> New(Config cfg) { return std::make_shared<service>(std::move(cfg)); }

}  // namespace sqlite
