// A small wrapper over the system SQLite library: one connection slot that is opened and closed
// around units of work, table creation (with missing columns added), parameterised statements and
// transactions. Values always travel as bound parameters; only names and condition texts written
// in code are put into SQL text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/error.h"
#include "runtime/util/timeutil.h"
#include "textfmt/textfmt.h"

namespace sqlite {

// How long a connection waits for another process's lock on the file before a statement fails
// as busy: a reader or a scanner holding the file for a moment is waited for, not an error.
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

struct Config {
  std::string DBName;  // the database path handed to SQLite
  std::chrono::milliseconds BusyTimeout = kDefaultBusyTimeout;
};
void FormatValue(textfmt::State& st, const Config& c);

// A value bound to a statement or read from a row: NULL, integer, real or text.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
using Row = std::vector<Value>;

// Stored forms of the gateway's field kinds.
inline Value Text(std::string s) { return Value(std::move(s)); }
inline Value Int(std::int64_t v) { return Value(v); }
inline Value Bool(bool b) { return Value(std::int64_t{b ? 1 : 0}); }
Value DateTime(util::Time t);

// Reading back; NULL gives the empty value of the kind.
std::string AsText(const Value& v);
errors::Result<std::int64_t> AsInt(const Value& v);
errors::Result<bool> AsBool(const Value& v);
errors::Result<util::Time> AsDateTime(const Value& v);

// Date-time text: date, one blank, time of day with the fraction as far as needed, offset from UTC
// ("2024-03-05 14:07:09.5+00:00").
std::string FormatDateTime(util::Time t);
// Reads that form and its usual variants ('T' instead of the blank, no seconds or fraction, "Z" or
// no offset for UTC, a date alone); the result is UTC.
errors::Result<util::Time> ParseDateTime(std::string_view s);

// Column name of a field: lower-case words joined by "_", a run of capitals counting as one word
// (HTTPStatus -> http_status, RequestedURL -> requested_url, EndpointId -> endpoint_id).
std::string ColumnName(std::string_view field);

struct ColumnDef {
  std::string Name;
  std::string Type;  // declared type, e.g. varchar(255)
};

struct TableDef {
  std::string Name;
  std::vector<ColumnDef> Columns;
  std::vector<std::string> PrimaryKey;  // table-level constraint
  // Positions of the primary key columns in Columns.
  std::vector<std::size_t> KeyPositions() const;
};

// Fills row (already sized to the table's columns) with the i-th record to insert.
using RowSource = std::function<void(std::size_t i, Row& row)>;
// Receives each row read, its values in the order of the table's columns (or of the statement);
// an error stops the read and is returned.
using RowSink = std::function<errors::Error(const Row& row)>;

// A service is used by one thread at a time (its caller serialises the units of work).
class Service {
 public:
  virtual ~Service() = default;

  // Opens the database (closing an open connection first) and sets incremental auto-vacuum.
  virtual errors::Error Init() = 0;
  // Closes the connection if there is one.
  virtual errors::Error Close() = 0;
  virtual bool IsOpen() const = 0;

  // Creates the table, or adds the columns it lacks ("ALTER TABLE ... ADD ..."), in a transaction.
  virtual errors::Error CreateTable(const TableDef& table) = 0;
  // Inserts one row.
  virtual errors::Error Add(const TableDef& table, const Row& row) = 0;
  // Inserts `count` rows in one transaction; a row whose insert fails is skipped. Fails when the
  // transaction cannot begin or commit, or when a statement rolled the whole transaction back.
  virtual errors::Error AddAll(const TableDef& table, std::size_t count,
                               const RowSource& source) = 0;
  // Writes `count` rows by primary key in one transaction: each row replaces the stored row with
  // its key, or is added. Unlike AddAll, a row that cannot be written fails the whole write, so a
  // caller that keeps what it wrote for a later try loses nothing.
  virtual errors::Error PutAll(const TableDef& table, std::size_t count,
                               const RowSource& source) = 0;
  // Deletes the rows with these primary keys (each the key columns' values, in the order of the
  // table's key) in one transaction; a key without a row is no error.
  virtual errors::Error DeleteKeys(const TableDef& table, const std::vector<Row>& keys) = 0;
  // Writes every column of the row with the row's primary key; inserts the row when none changed.
  virtual errors::Error Update(const TableDef& table, const Row& row) = 0;
  // Deletes the row with the row's primary key; an empty key deletes every row of the table.
  virtual errors::Error Delete(const TableDef& table, const Row& row) = 0;
  // Deletes the rows meeting `condition` (SQL text with ? placeholders for `args`).
  virtual errors::Error DeleteWhere(const TableDef& table, std::string_view condition,
                                    const std::vector<Value>& args) = 0;
  // Reads all rows (limit 0 or less) or at most `limit` rows.
  virtual errors::Error Get(const TableDef& table, std::int64_t limit, const RowSink& sink) = 0;
  // Reads the rows meeting `condition`, at most `limit` when it is positive.
  virtual errors::Error GetWhere(const TableDef& table, std::int64_t limit,
                                 std::string_view condition, const std::vector<Value>& args,
                                 const RowSink& sink) = 0;
  // Runs one statement in a transaction, handing any rows to `sink`; the statement's own outcome
  // is not reported, only a transaction that cannot begin or commit.
  virtual errors::Error Execute(std::string_view sql, const std::vector<Value>& args,
                                const RowSink& sink = nullptr) = 0;
  // Runs `work` in one transaction: committed when it returns no error, rolled back otherwise (its
  // error is returned). Transactional operations called inside nest in it.
  virtual errors::Error InTransaction(const std::function<errors::Error()>& work) = 0;
  // Number of rows changed by the last statement.
  virtual std::int64_t Changes() const = 0;
  // The last failure SQLite reported on this service since it was last opened (none after a
  // successful Init), of the kind ErrBusy or ErrDamaged where it was one of those: the layers above
  // put their own words around an error, so the kind is kept here for them to ask.
  virtual errors::Error LastFailure() const = 0;
};

std::shared_ptr<Service> New(Config cfg);

// The file is locked by another connection, past the busy timeout (SQLITE_BUSY, SQLITE_LOCKED).
const errors::Error& ErrBusy();
// The file is no database or a damaged one (SQLITE_NOTADB, SQLITE_CORRUPT): it will not get better
// by trying again.
const errors::Error& ErrDamaged();

// The error of a single-record read that matched no row ("record not found"); callers test for it
// with Is.
const errors::Error& ErrRecordNotFound();

// Typed access: a record type's table and its conversion to and from a row.
template <class T>
struct Mapping {
  TableDef Table;
  void (*ToRow)(const T& rec, Row& row) = nullptr;
  errors::Error (*FromRow)(const Row& row, T& rec) = nullptr;
};

template <class T>
Row ToRow(const Mapping<T>& m, const T& rec) {
  Row row(m.Table.Columns.size());
  m.ToRow(rec, row);
  return row;
}

template <class T>
errors::Error Add(Service& db, const Mapping<T>& m, const T& rec) {
  return db.Add(m.Table, ToRow(m, rec));
}

template <class T>
errors::Error AddAll(Service& db, const Mapping<T>& m, const std::vector<T>& recs) {
  return db.AddAll(m.Table, recs.size(), [&](std::size_t i, Row& row) { m.ToRow(recs[i], row); });
}

template <class T>
errors::Error Update(Service& db, const Mapping<T>& m, const T& rec) {
  return db.Update(m.Table, ToRow(m, rec));
}

template <class T>
errors::Error Delete(Service& db, const Mapping<T>& m, const T& rec) {
  return db.Delete(m.Table, ToRow(m, rec));
}

template <class T>
errors::Result<std::vector<T>> GetWhere(Service& db, const Mapping<T>& m, std::int64_t limit,
                                        std::string_view condition,
                                        const std::vector<Value>& args) {
  std::vector<T> out;
  auto err = db.GetWhere(m.Table, limit, condition, args, [&](const Row& row) {
    T rec{};
    if (auto e = m.FromRow(row, rec)) return e;
    out.push_back(std::move(rec));
    return errors::Error();
  });
  if (err) return errors::Fail(err);
  return out;
}

template <class T>
errors::Result<std::vector<T>> Get(Service& db, const Mapping<T>& m, std::int64_t limit) {
  return GetWhere(db, m, limit, "", {});
}

// The first row meeting the condition, or "record not found".
template <class T>
errors::Result<T> First(Service& db, const Mapping<T>& m, std::string_view condition,
                        const std::vector<Value>& args) {
  auto rows = GetWhere(db, m, 1, condition, args);
  if (!rows) return errors::Fail(rows.error());
  if (rows->empty()) return errors::Fail(ErrRecordNotFound());
  return std::move(rows->front());
}

}  // namespace sqlite
