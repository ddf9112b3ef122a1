// The process logger. A logger's settings, writer and output path live in one immutable state
// object that is swapped as a whole: a record takes one snapshot and builds itself from it without
// a lock, then goes whole to the queue of its destination's writer task (batch_writer.h), so a
// reconfiguration in another task never shows it a half-changed logger, and a replaced writer
// lives on until the last record that picked it up has been written.
#include "runtime/logger/logger.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/platform.h"
#include "runtime/logger/batch_writer.h"
#include "runtime/logger/record.h"
#include "runtime/logger/rotating_file.h"
#include "runtime/util/ascii.h"
#include "runtime/util/process.h"
#include "runtime/util/published.h"
#include "runtime/util/redact.h"

namespace logger {
namespace {

constexpr std::int64_t kDefaultMaxSizeMB = 20;
constexpr std::int64_t kDefaultMaxAgeDays = 30;
constexpr std::int64_t kDefaultMaxBackups = 5;

record::Time Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The standard output or error stream; stdio serialises concurrent calls, and every record is
// flushed at once so that nothing is held back between records.
class StdStream final : public io::Writer {
 public:
  explicit StdStream(std::FILE* f) : f_(f) {}
  errors::Result<std::size_t> Write(std::span<const char> data) override {
    const std::size_t n = std::fwrite(data.data(), 1, data.size(), f_);
    const bool flushed = std::fflush(f_) == 0;
    if (n != data.size() || !flushed) return errors::Fail("write to standard stream failed");
    return n;
  }
  errors::Error Flush() {
    return std::fflush(f_) == 0 ? errors::Error() : errors::Error::New("flush failed");
  }

 private:
  std::FILE* f_;
};

std::shared_ptr<StdStream> Stdout() {
  static const auto s = std::make_shared<StdStream>(stdout);
  return s;
}
std::shared_ptr<StdStream> Stderr() {
  static const auto s = std::make_shared<StdStream>(stderr);
  return s;
}

// Severities of the JSON output path, in rising order; each has its own sampling window.
enum class Severity { kDebug, kInfo, kWarn, kError, kCritical };

Severity SeverityOf(const LogLevel& l) {
  if (l == TRACE || l == DEBUG) return Severity::kDebug;
  if (l == WARN) return Severity::kWarn;
  if (l == ERROR) return Severity::kError;
  if (l == FATAL) return Severity::kCritical;
  return Severity::kInfo;  // INFO, OFF and unset
}

// Per severity and one-second window: the first 100 records pass, then every 100th.
class Sampler {
 public:
  bool Allow(Severity s) {
    const auto tick = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    std::lock_guard lock(mu_);
    Window& w = windows_[static_cast<std::size_t>(s)];
    if (w.tick != tick) w = Window{tick, 0};
    const std::uint64_t n = ++w.count;
    return n <= kFirst || (n - kFirst) % kThereafter == 0;
  }

 private:
  static constexpr std::uint64_t kFirst = 100;
  static constexpr std::uint64_t kThereafter = 100;
  struct Window {
    std::int64_t tick = -1;
    std::uint64_t count = 0;
  };
  std::mutex mu_;
  std::array<Window, 5> windows_{};
};

// Where JSON records go.
struct StructuredPath {
  std::shared_ptr<io::Writer> out;   // null: nowhere
  std::unique_ptr<Sampler> sampler;  // null: every record
  bool reportErrors = false;         // failed writes are reported on standard error
};

// Everything a record is built from. Never changed once published.
struct State {
  Config config;
  std::string hostName;
  record::Service service;
  std::shared_ptr<io::WriteCloser> writer;
  std::shared_ptr<const StructuredPath> structured;
  LogLevel level;  // in force: INFO when unset
  bool json = false;
};

bool KnownDestination(const Destination& d) {
  return d == FILE_DEST || d == STDOUT || d == STDERR || d == DISCARD || d == MEMORY;
}

std::string DefaultFileName(const Config& cfg) {
  if (!cfg.FileName.empty()) return cfg.FileName;
  const std::string& process = util::ProcessName();
  if (cfg.Name == process) return platform::JoinPath(util::ExecutableDir(), process + ".log");
  std::string name = cfg.Name;
  std::erase(name, ' ');
  return platform::JoinPath(util::ExecutableDir(), process + "-" + name + ".log");
}

// Picks the writer for the configured destination, normalising the destination and storing the
// file defaults back into `cfg`. Every real destination gets its own writer task, so the logging
// threads only queue their records; it starts held (see ReleaseWriter).
std::shared_ptr<BatchWriter> Queued(std::shared_ptr<io::WriteCloser> out, bool owned) {
  return std::make_shared<BatchWriter>(std::move(out), owned, BatchWriter::kDefaultLimit, true);
}

std::shared_ptr<io::WriteCloser> ChooseWriter(Config& cfg) {
  if (!KnownDestination(cfg.Destination)) cfg.Destination = FILE_DEST;
  if (cfg.Destination == STDOUT) return Queued(io::NopCloser(Stdout()), false);
  if (cfg.Destination == STDERR) return Queued(io::NopCloser(Stderr()), false);
  if (cfg.Destination == DISCARD || cfg.Destination == MEMORY) return io::NopCloser(io::Discard());
  cfg.FileName = DefaultFileName(cfg);
  if (cfg.MaxSize <= 0) cfg.MaxSize = kDefaultMaxSizeMB;
  if (cfg.MaxAge <= 0) cfg.MaxAge = kDefaultMaxAgeDays;
  if (cfg.MaxBackups <= 0) cfg.MaxBackups = kDefaultMaxBackups;
  return Queued(std::make_shared<RotatingFile>(RotatingFileOptions{
                    cfg.FileName, cfg.MaxSize, cfg.MaxBackups, cfg.MaxAge, true}),
                true);
}

// The JSON path for a writer of the logger's own ("FILE" or handed in): no sampling.
std::shared_ptr<const StructuredPath> PathInto(std::shared_ptr<io::Writer> w) {
  auto p = std::make_shared<StructuredPath>();
  p->out = std::move(w);
  return p;
}

// The JSON path for a destination (already normalised).
std::shared_ptr<const StructuredPath> PathFor(const Config& cfg,
                                              const std::shared_ptr<io::WriteCloser>& writer) {
  if (cfg.Destination == FILE_DEST) return PathInto(writer);
  auto p = std::make_shared<StructuredPath>();
  p->sampler = std::make_unique<Sampler>();
  p->reportErrors = true;
  // "MEMORY" names an output no part of the system reads: its records are dropped like "DISCARD".
  if (cfg.Destination == STDOUT) p->out = Stdout();
  if (cfg.Destination == STDERR) p->out = Stderr();
  return p;
}

// Fills the derived parts of a state from its config (writer, service record, JSON path).
void Derive(State& s) {
  s.writer = ChooseWriter(s.config);
  if (s.config.ServiceName.empty()) s.config.ServiceName = util::ProcessName();
  s.service = record::ServiceOf(s.config);
  s.structured = PathFor(s.config, s.writer);
  s.level = s.config.LogLevel.Effective();
  s.json = s.config.LogFormat == "JSON";
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

class LoggerImpl final : public Log {
 public:
  explicit LoggerImpl(std::shared_ptr<const State> s) {
    ReleaseWriter(*s);
    (void)Publish(std::move(s));
  }

  bool Enabled(const LogLevel& level) const override {
    return level_.load(std::memory_order_relaxed) >= level.Ordinal;
  }

  void Emit(const Call& call, std::span<const textfmt::Arg> args) override {
    const std::shared_ptr<const State> st = state_.Load();
    if (st->level.Ordinal < call.level.Ordinal) return;  // reconfigured since the check
    const record::Time now = Now();
    // The code is joined to the format before formatting, as the callers expect.
    std::string joined;
    if (!call.code.empty()) {
      joined.reserve(call.code.size() + 1 + call.format.size());
      joined.append(call.code).append(" ").append(call.format);
    }
    const std::string_view format = call.code.empty() ? call.format : std::string_view(joined);
    if (!st->json) {
      // The whole line is built in one text: caller and message go straight into it.
      std::string line;
      line.reserve(128 + st->hostName.size() + st->config.ServiceName.size() + call.txn.size() +
                   format.size() +
                   32 * args.size());  // room for a checksum or a URL per argument: one allocation
      record::AppendTextHeaderToCaller(line, now, st->hostName, st->config.ServiceName, call.txn);
      const std::size_t callerAt = line.size();
      AppendCallerFor(line, *st, call.loc);
      record::AppendTextHeaderFromCaller(line, callerAt, call.level.Padded);
      const std::size_t messageAt = line.size();
      textfmt::AppendVsprintf(line, format, args);
      // A URL's password and query values (a signed URL's signature) never reach a log file.
      util::RedactURLsIn(line, messageAt);
      record::EndTextMessage(line, messageAt);
      (void)io::WriteString(*st->writer, line);  // a failed write loses the record
      return;
    }
    std::string message = textfmt::Vsprintf(format, args);
    util::RedactURLsIn(message);
    const std::string caller = CallerFor(*st, call.loc);
    WriteStructured(*st, SeverityOf(call.level), caller, call.level.Name, message, now, call.txn);
  }

  std::shared_ptr<io::WriteCloser> GetWriter() const override { return state_.Load()->writer; }

  void SetWriter(std::shared_ptr<io::Writer> w) override {
    if (!w) w = io::Discard();  // a missing writer must not bring down every later record
    std::lock_guard lock(mu_);
    auto next = std::make_shared<State>(*state_.Load());
    // The writer stays its owner's: closing the queue in front of it leaves it open. Records that
    // are dropped need no writer task.
    const bool drops = w == io::Discard();
    next->writer = drops ? io::NopCloser(std::move(w)) : Queued(io::NopCloser(std::move(w)), false);
    next->structured = PathInto(next->writer);
    Replace(std::move(next));
  }

  void SetPipeWriter(std::shared_ptr<io::Writer> pipe, PipeOptions options) {
    if (!pipe) return SetWriter(nullptr);
    std::lock_guard lock(mu_);
    auto next = std::make_shared<State>(*state_.Load());
    DropPolicy drops;
    drops.note = [note = NoteSource{next->hostName, next->config.ServiceName, next->service,
                                    next->json, std::move(options.txn)}](std::uint64_t n) {
      return buildNote(note, n);
    };
    drops.release = std::move(options.release);
    next->writer = std::make_shared<BatchWriter>(
        io::NopCloser(std::move(pipe)), false, BatchWriter::kDefaultLimit, true, std::move(drops));
    next->structured = PathInto(next->writer);
    Replace(std::move(next));
  }

  // Everything logged before the call has reached its destination.
  errors::Error Sync() override { return SyncFor(std::chrono::milliseconds::max()); }

  errors::Error SyncFor(std::chrono::milliseconds limit) {
    const auto st = state_.Load();
    errors::Error err;
    if (auto* b = dynamic_cast<BatchWriter*>(st->writer.get())) err = b->Flush(limit);
    if (auto* s = dynamic_cast<StdStream*>(st->structured->out.get())) {
      if (auto e = s->Flush(); e && !err) err = e;
    }
    return err;
  }

  // Applies a new config: writer, service record and JSON path are rebuilt; the host name stays.
  void Reconfigure(Config cfg) {
    std::lock_guard lock(mu_);
    const auto current = state_.Load();
    auto next = std::make_shared<State>();
    next->config = std::move(cfg);
    next->hostName = current->hostName;
    Derive(*next);
    Replace(std::move(next));
  }

  Config CurrentConfig() const { return state_.Load()->config; }

 private:
  std::shared_ptr<const State> Publish(std::shared_ptr<const State> s) {
    level_.store(s->level.Ordinal, std::memory_order_relaxed);
    return state_.Exchange(std::move(s));
  }

  // Called with mu_ held. The old writer is closed only once the new one is in place; records
  // still on their way to it keep it alive through their snapshot. The new writer writes only
  // after the old one has written everything it took, so records keep their order.
  void Replace(std::shared_ptr<const State> next) {
    const std::shared_ptr<const State> now = next;
    const auto old = Publish(std::move(next));
    if (old && old->writer) {
      (void)old->writer->Close();
      // What a pipe writer dropped or could not write at the end is told of by the next one.
      if (auto* b = dynamic_cast<BatchWriter*>(old->writer.get()); b && b->Drops())
        undelivered_ += b->TakeDropped();
    }
    if (auto* b = dynamic_cast<BatchWriter*>(now->writer.get());
        b && b->Drops() && undelivered_ != 0) {
      b->AddDropped(std::exchange(undelivered_, 0));
    }
    ReleaseWriter(*now);
  }

  // What the note of dropped records is built from: the logger's identity when the pipe was set.
  struct NoteSource {
    std::string host, serviceName;
    record::Service service;
    bool json = false;
    std::string txn;
  };
  static std::string buildNote(const NoteSource& n, std::uint64_t dropped) {
    const std::string message =
        std::to_string(dropped) + " records dropped while the logging pipe was full";
    const std::source_location loc = std::source_location::current();
    const record::Time now = Now();
    std::string out;
    if (!n.json) {
      record::AppendTextHeaderToCaller(out, now, n.host, n.serviceName, n.txn);
      const std::size_t callerAt = out.size();
      record::AppendCaller(out, loc.file_name(), loc.line());
      record::AppendTextHeaderFromCaller(out, callerAt, WARN.Padded);
      record::AppendTextMessage(out, message);
      return out;
    }
    record::AppendStructuredRecord(out, record::CallerOf(loc.file_name(), loc.line()), now,
                                   WARN.Name, message, n.host, n.service, n.txn);
    return out;
  }

  static void ReleaseWriter(const State& s) {
    if (auto* b = dynamic_cast<BatchWriter*>(s.writer.get())) b->Release();
  }

  static std::string CallerFor(const State& st, const std::source_location& loc) {
    std::string out;
    AppendCallerFor(out, st, loc);
    return out;
  }
  static void AppendCallerFor(std::string& out, const State& st, const std::source_location& loc) {
    const int skip = static_cast<int>(std::max<std::int64_t>(st.config.RelativeCallDepth, 0));
    if (skip > 0) {
      out += record::ResolveCaller(loc, skip);
    } else {
      record::AppendCaller(out, loc.file_name(), loc.line());
    }
  }

  static void WriteStructured(const State& st, Severity sev, std::string_view caller,
                              std::string_view level, std::string_view message, record::Time now,
                              std::string_view txn) {
    const StructuredPath& path = *st.structured;
    if (!path.out) return;
    if (path.sampler && !path.sampler->Allow(sev)) return;
    std::string rec;
    record::AppendStructuredRecord(rec, caller, now, level, message, st.hostName, st.service, txn);
    const auto written = io::WriteString(*path.out, rec);
    if (!written && path.reportErrors) {
      std::string note;
      record::AppendRFC3339(note, Now());
      note += " write error: " + written.error().Text() + "\n";
      (void)io::WriteString(*Stderr(), note);
    }
  }

  std::mutex mu_;                  // held while the state is replaced
  std::uint64_t undelivered_ = 0;  // under mu_: dropped by a replaced pipe writer, for the next one
  // Read by every record; the logging threads read it without passing lines between their cores.
  util::Published<State> state_;
  std::atomic<int> level_{INFO.Ordinal};  // copy of the level for the check before formatting
};

// Create's steps after the registry lookup: defaults, host name, writer and output paths.
std::shared_ptr<LoggerImpl> Build(Config cfg) {
  auto s = std::make_shared<State>();
  if (cfg.Filler.empty()) cfg.Filler = "-";
  s->hostName = util::HostName(cfg.Filler);
  s->config = std::move(cfg);
  Derive(*s);
  return std::make_shared<LoggerImpl>(std::move(s));
}

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<LoggerImpl>, std::less<>> loggers;
};

// Lives for the whole process (never destroyed, so that records logged during static
// destruction still find their logger). A normal exit first writes what the loggers hold.
Registry& TheRegistry() {
  static Registry* const r = [] {
    std::atexit([] { SyncAll(); });
    auto* reg = new Registry;
    Config c;
    c.Name = "Discard-Logger";
    c.Destination = DISCARD;
    c.LogFormat = "Text";
    reg->loggers.emplace(c.Name, Build(c));
    return reg;
  }();
  return *r;
}

}  // namespace

LogLevel LogLevel::Effective() const { return IsSet() ? *this : INFO; }

namespace {
std::string NormalisedToken(std::string_view raw) {
  return util::ToUpper(std::string(TrimBlanks(raw)));
}
}  // namespace

LogLevel ParseLogLevelJSON(std::string_view raw) {
  const std::string t = NormalisedToken(raw);
  for (const LogLevel& l : {OFF, FATAL, ERROR, WARN, INFO, DEBUG, TRACE}) {
    if (t.size() == l.Name.size() + 2 && t.front() == '"' && t.back() == '"' &&
        std::string_view(t).substr(1, l.Name.size()) == l.Name) {
      return l;
    }
  }
  return INFO;
}

std::shared_ptr<Log> Create(Config cfg, errors::Error& err) {
  err = {};
  if (cfg.LogFormat.empty()) cfg.LogFormat = "Text";
  if (cfg.Name.empty()) cfg.Name = util::ProcessName();
  Registry& reg = TheRegistry();
  std::lock_guard lock(reg.mu);
  if (auto it = reg.loggers.find(cfg.Name); it != reg.loggers.end()) {
    err = textfmt::Errorf("LoggerAlreadyInitialized for name :: %s and File :: %s", cfg.Name,
                          DefaultFileName(cfg));
    return it->second;
  }
  auto lg = Build(cfg);
  reg.loggers.emplace(cfg.Name, lg);
  return lg;
}

errors::Result<std::shared_ptr<Log>> Create(Config cfg) {
  errors::Error err;
  auto lg = Create(std::move(cfg), err);
  if (err) return errors::Fail(err);
  return lg;
}

std::shared_ptr<Log> Update(Config cfg) {
  if (cfg.Name.empty()) cfg.Name = util::ProcessName();
  std::shared_ptr<LoggerImpl> lg;
  {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mu);
    if (auto it = reg.loggers.find(cfg.Name); it != reg.loggers.end()) lg = it->second;
  }
  if (!lg) {
    errors::Error ignored;
    return Create(std::move(cfg), ignored);
  }
  lg->Reconfigure(std::move(cfg));
  return lg;
}

std::shared_ptr<Log> GetViaName(std::string_view name) {
  const std::string n = name.empty() ? util::ProcessName() : std::string(name);
  {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mu);
    if (auto it = reg.loggers.find(n); it != reg.loggers.end()) return it->second;
  }
  if (n != util::ProcessName())
    throw std::logic_error(textfmt::Sprintf("logger with Name: %s does not exist", n));
  errors::Error ignored;
  return Create(Config{}, ignored);
}

std::shared_ptr<Log> Get() { return GetViaName(""); }

namespace {

class DiscardLog final : public Log {
 public:
  bool Enabled(const LogLevel&) const override { return false; }
  void Emit(const Call&, std::span<const textfmt::Arg>) override {}
  std::shared_ptr<io::WriteCloser> GetWriter() const override { return nullptr; }
  void SetWriter(std::shared_ptr<io::Writer>) override {}
  errors::Error Sync() override { return {}; }
};

}  // namespace

std::shared_ptr<Log> Discard() {
  static const std::shared_ptr<Log> log = std::make_shared<DiscardLog>();
  return log;
}

void SyncAll(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<LoggerImpl>> all;
  {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mu);
    for (const auto& [name, lg] : reg.loggers) all.push_back(lg);
  }
  for (const auto& lg : all) (void)lg->SyncFor(limit);
}

void SetPipeWriter(Log& log, std::shared_ptr<io::Writer> pipe, PipeOptions options) {
  if (auto* impl = dynamic_cast<LoggerImpl*>(&log))
    return impl->SetPipeWriter(std::move(pipe), std::move(options));
  log.SetWriter(std::move(pipe));
}

std::optional<Config> ConfigOf(const Log& log) {
  if (const auto* impl = dynamic_cast<const LoggerImpl*>(&log)) return impl->CurrentConfig();
  return std::nullopt;
}

}  // namespace logger
