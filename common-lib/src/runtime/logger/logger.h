// The process logger: named loggers in a process-wide registry, level filtering before any
// formatting, text or JSON records built on the logging thread and handed whole to the writer task
// of their destination.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "runtime/io/io.h"
#include "textfmt/textfmt.h"

namespace logger {

// A level: ordinal, name and the name padded to six characters. The default value is "unset",
// which counts as INFO wherever the configured level is read.
struct LogLevel {
  int Ordinal = 0;
  std::string_view Name;
  std::string_view Padded;

  bool IsSet() const { return !Name.empty(); }
  // The level in force: INFO when unset.
  LogLevel Effective() const;
  friend bool operator==(const LogLevel& a, const LogLevel& b) { return a.Name == b.Name; }
};

inline constexpr LogLevel OFF{0, "OFF", "OFF   "};
inline constexpr LogLevel FATAL{10, "FATAL", "FATAL "};
inline constexpr LogLevel ERROR{20, "ERROR", "ERROR "};
inline constexpr LogLevel WARN{30, "WARN", "WARN  "};
inline constexpr LogLevel INFO{40, "INFO", "INFO  "};
inline constexpr LogLevel DEBUG{50, "DEBUG", "DEBUG "};
inline constexpr LogLevel TRACE{60, "TRACE", "TRACE "};

// Reads a level from its raw JSON token (quotes included): trimmed, upper-cased and compared with
// the seven quoted names; anything else is INFO. Never fails.
LogLevel ParseLogLevelJSON(std::string_view rawToken);

// Destinations.
using Destination = std::string;
inline const Destination FILE_DEST = "FILE";
inline const Destination STDOUT = "STDOUT";
inline const Destination STDERR = "STDERR";
inline const Destination DISCARD = "DISCARD";
inline const Destination MEMORY = "MEMORY";

using LogFormat = std::string;

struct Config {
  std::string Name;
  std::string FileName;
  std::int64_t MaxSize = 0;
  std::int64_t MaxAge = 0;
  std::int64_t MaxBackups = 0;
  std::string ServiceName;
  std::string ServiceVersion;
  std::string ServiceOwner;
  std::string CommitSHA;
  std::string BuildNumber;
  std::string BuildVersion;
  std::string CurrentEnvironment;
  std::string Filler;
  logger::LogLevel LogLevel;
  logger::Destination Destination;
  logger::LogFormat LogFormat;
  std::int64_t RelativeCallDepth = 0;
};

// A format text together with the place in the code that logs it.
struct Fmt {
  std::string_view text;
  std::source_location loc;
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Fmt(
      const S& s, std::source_location l = std::source_location::current())
      : text(s), loc(l) {}
};

class Log {
 public:
  virtual ~Log() = default;

  // One leveled record. `txn` is the transaction; `code` is empty except for error records. The
  // message is formatted only when the level passes.
  struct Call {
    LogLevel level;
    std::string_view txn;
    std::string_view code;
    std::string_view format;
    std::source_location loc;
  };
  virtual bool Enabled(const LogLevel& level) const = 0;
  virtual void Emit(const Call& call, std::span<const textfmt::Arg> args) = 0;

  virtual std::shared_ptr<io::WriteCloser> GetWriter() const = 0;
  // Every later record goes to `w`; the logger never closes it.
  virtual void SetWriter(std::shared_ptr<io::Writer> w) = 0;
  virtual errors::Error Sync() = 0;

  template <class... A>
  void Trace(std::string_view txn, Fmt f, const A&... a) {
    Dispatch(TRACE, txn, {}, f, a...);
  }
  template <class... A>
  void Debug(std::string_view txn, Fmt f, const A&... a) {
    Dispatch(DEBUG, txn, {}, f, a...);
  }
  template <class... A>
  void Info(std::string_view txn, Fmt f, const A&... a) {
    Dispatch(INFO, txn, {}, f, a...);
  }
  template <class... A>
  void Warn(std::string_view txn, Fmt f, const A&... a) {
    Dispatch(WARN, txn, {}, f, a...);
  }
  template <class... A>
  void Error(std::string_view txn, std::string_view code, Fmt f, const A&... a) {
    Dispatch(ERROR, txn, code, f, a...);
  }

 private:
  template <class... A>
  void Dispatch(const LogLevel& level, std::string_view txn, std::string_view code, const Fmt& f,
                const A&... a) {
    if (!Enabled(level)) return;  // below the configured level: not even formatted
    const Call call{level, txn, code, f.text, f.loc};
    if constexpr (sizeof...(A) == 0) {
      Emit(call, {});
    } else {
      const textfmt::Arg args[] = {textfmt::Arg(a)...};
      Emit(call, args);
    }
  }
};

// Registry operations.
// Builds and registers a logger; a name already taken yields an error (the registered logger is
// left as it was).
errors::Result<std::shared_ptr<Log>> Create(Config cfg);
// As above, but always yields a logger: the new one, or the one already registered under the
// name, in which case `err` is set.
std::shared_ptr<Log> Create(Config cfg, errors::Error& err);
// Reconfigures the named logger (creating it when unknown). Never fails.
std::shared_ptr<Log> Update(Config cfg);
// The registered logger; empty name = process name (created with default settings when
// missing). An unknown other name is a programming error: throws std::logic_error.
std::shared_ptr<Log> GetViaName(std::string_view name);
// GetViaName of the process name.
std::shared_ptr<Log> Get();
// A logger that drops every record unformatted: what a part holds when it was given none, so that
// no caller has to check for a missing logger. Not registered.
std::shared_ptr<Log> Discard();
// `log`, or the discarding logger when `log` is empty.
inline std::shared_ptr<Log> OrDiscard(std::shared_ptr<Log> log) {
  return log ? std::move(log) : Discard();
}

// Sync of every registered logger, each waiting at most `limit` for a stuck destination: records
// are written by writer tasks, so a process that ends without running its exit handlers calls this
// first.
void SyncAll(std::chrono::milliseconds limit = std::chrono::seconds(5));

// What SetPipeWriter needs beside the pipe.
struct PipeOptions {
  std::string txn;  // the transaction of the note of dropped records
  std::function<void()>
      release;  // ends a write the pipe holds up (closes the pipe, which is done with)
};
// SetWriter for a destination whose reader may stop reading for as long as it likes (the agent's
// logging pipe): no logging thread ever waits for it. Past the bound of its queue (256 KiB of
// records for each of the queue's 16 slots, BatchWriter), a record is dropped and counted; once the
// pipe takes records again, the warning "N records dropped while the logging pipe was full"
// follows the records queued before, whatever the level. Replacing or stopping the writer waits
// at most 5 seconds for a pipe that takes nothing, then ends its write (`release`); what it did not
// take is told of by the next pipe writer's note. For another implementation of Log: SetWriter.
void SetPipeWriter(Log& log, std::shared_ptr<io::Writer> pipe, PipeOptions options);

// The settings in force in a logger made by this package (with the defaults applied so far);
// empty for any other implementation of Log.
std::optional<Config> ConfigOf(const Log& log);

}  // namespace logger
