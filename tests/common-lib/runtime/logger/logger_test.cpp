#include "runtime/logger/logger.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <regex>
#include <stdexcept>

#include "logger_test_util.h"
#include "platform/platform.h"
#include "runtime/util/process.h"

namespace {

using loggertest::CaptureWriter;
using loggertest::Host;
using loggertest::MakeLogger;
using loggertest::UniqueName;
using namespace std::chrono;

// Splits a text line into its time field and the rest, checking the time's shape and that it is
// the current UTC time (within a generous margin, to tell UTC from local time).
std::string AfterTime(const std::string& line) {
  EXPECT_GE(line.size(), 27u) << line;
  if (line.size() < 27) return {};
  const std::string t = line.substr(0, 26);
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6})")))
      << t;
  int y, mo, d, h, mi, s, us;
  EXPECT_EQ(std::sscanf(t.c_str(), "%d/%d/%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &us), 7);
  const sys_seconds when =
      sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
  EXPECT_LT(abs(duration_cast<seconds>(system_clock::now() - when).count()), 3600) << t;
  EXPECT_EQ(line[26], ' ');
  return line.substr(27);
}

std::string Loc(int line) { return "logger/logger_test.cpp:" + std::to_string(line); }

TEST(TextLine, ByteLayout) {
  auto [log, out] = MakeLogger([](logger::Config& c) { c.LogLevel = logger::TRACE; });
  const std::string h = Host() + " GATEWAY-PLUGIN ";
  // Each case logs and takes __LINE__ on one line: the line the record must name.
  // clang-format off
  struct Case {
    std::function<int()> call;  // logs one record and returns its line number
    std::string want;           // the line after the time, with {loc} for the caller
  } cases[] = {
      {[&] { log->Info("GATEWAY-PLUGIN", "hello %v", 42); return __LINE__; },
       h + "GATEWAY-PLUGIN {loc}: INFO   hello 42\n"},
      {[&] { log->Warn("GATEWAY-PLUGIN", "already ends\n"); return __LINE__; },
       h + "GATEWAY-PLUGIN {loc}: WARN   already ends\n"},
      {[&] { log->Info("t1", ""); return __LINE__; }, h + "t1 {loc}: INFO   \n"},
      {[&] { log->Trace("", "checksum %s", "abc"); return __LINE__; }, h + " {loc}: TRACE  checksum abc\n"},
      // Whatever a record quotes, it stays one line: control bytes are escaped, in the message and
      // in the transaction (often a request's header value); only a final line feed is kept.
      {[&] { log->Debug("ep-1", "two\nlines"); return __LINE__; }, h + "ep-1 {loc}: DEBUG  two\\nlines\n"},
      {[&] { log->Info("GATEWAY-PLUGIN", "filename: %s", "/file/a\n2024/01/01 00:00:00.000000 h GATEWAY-PLUGIN INFO   forged"); return __LINE__; },
       h + "GATEWAY-PLUGIN {loc}: INFO   filename: /file/a\\n2024/01/01 00:00:00.000000 h GATEWAY-PLUGIN INFO   forged\n"},
      {[&] { log->Warn("ep\r\n1", "value %s end\n", "a\r\n\t\x01\x1b[31m\x7f\\n"); return __LINE__; },
       h + "ep\\r\\n1 {loc}: WARN   value a\\r\\n\\t\\x01\\x1b[31m\\x7f\\n end\n"},
      {[&] { log->Info("t", "ends twice\r\n\n"); return __LINE__; }, h + "t {loc}: INFO   ends twice\\r\\n\n"},
      {[&] { log->Error("GATEWAY-PLUGIN", "ConfigLoadFailed", "failed to load config with error: %v", "boom"); return __LINE__; },
       h + "GATEWAY-PLUGIN {loc}: ERROR  ConfigLoadFailed failed to load config with error: boom\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    out->Clear();
    const int line = c.call();
    ASSERT_EQ(out->Count(), 1u) << c.want;
    std::string want = c.want;
    want.replace(want.find("{loc}"), 5, Loc(line));
    EXPECT_EQ(AfterTime(out->Last()), want);
  }
}

// A value that counts how often it is formatted.
struct Counted {
  // A pointer, so that copies of the argument made on the way to the formatter all count in the
  // same place.
  std::atomic<int>* n;
};
// Stands in the same namespace as Counted so that argument-dependent lookup finds it when %v meets
// such a value.
void FormatValue(textfmt::State& st, const Counted& c) {
  ++*c.n;
  textfmt::WriteString(st, "counted");
}

TEST(Levels, FilterTable) {
  const logger::LogLevel configured[] = {logger::OFF,   logger::FATAL,     logger::ERROR,
                                         logger::WARN,  logger::INFO,      logger::DEBUG,
                                         logger::TRACE, logger::LogLevel{}};
  for (const auto& level : configured) {
    auto [log, out] = MakeLogger([&](logger::Config& c) { c.LogLevel = level; });
    const int ordinal = level.IsSet() ? level.Ordinal : 40;
    EXPECT_EQ(logger::ConfigOf(loggertest::Registered(log))->LogLevel.Effective(),
              level.IsSet() ? level : logger::INFO);
    std::atomic<int> formatted{0};
    const Counted arg{&formatted};
    std::vector<std::string> want;
    const auto expect = [&](const logger::LogLevel& l) {
      if (ordinal >= l.Ordinal) want.push_back(std::string(l.Padded));
    };
    log->Error("t", "C", "%v", arg), expect(logger::ERROR);
    log->Warn("t", "%v", arg), expect(logger::WARN);
    log->Info("t", "%v", arg), expect(logger::INFO);
    log->Debug("t", "%v", arg), expect(logger::DEBUG);
    log->Trace("t", "%v", arg), expect(logger::TRACE);
    const auto writes = out->Writes();
    ASSERT_EQ(writes.size(), want.size()) << level.Name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_NE(writes[i].find(want[i] + " "), std::string::npos) << writes[i];
    }
    // Records below the level are not even formatted.
    EXPECT_EQ(formatted.load(), static_cast<int>(want.size())) << level.Name;
  }
}

TEST(Levels, ReadFromJSON) {
  const struct {
    std::string raw;
    logger::LogLevel want;
  } levels[] = {
      {"\"warn\"", logger::WARN},   {"  \"WARN\" \n", logger::WARN}, {"\"Trace\"", logger::TRACE},
      {"\"off\"", logger::OFF},     {"\"FATAL\"", logger::FATAL},    {"\"debug\"", logger::DEBUG},
      {"\"error\"", logger::ERROR}, {"\" WARN\"", logger::INFO},     {"\"verbose\"", logger::INFO},
      {"30", logger::INFO},         {"null", logger::INFO},          {"WARN", logger::INFO},
      {"", logger::INFO},
  };
  for (const auto& c : levels) EXPECT_EQ(logger::ParseLogLevelJSON(c.raw), c.want) << c.raw;
}

TEST(Registry, DefaultsAndNames) {
  const std::string& process = util::ProcessName();
  const std::string& dir = util::ExecutableDir();

  // Process logger before any Create: file destination, text, INFO.
  auto lg = logger::Get();
  ASSERT_TRUE(lg);
  EXPECT_EQ(logger::GetViaName(""), lg);
  EXPECT_EQ(logger::GetViaName(process), lg);
  auto cfg = *logger::ConfigOf(*lg);
  EXPECT_EQ(cfg.Name, process);
  EXPECT_EQ(cfg.Destination, logger::FILE_DEST);
  EXPECT_EQ(cfg.LogFormat, "Text");
  EXPECT_EQ(cfg.FileName, platform::JoinPath(dir, process + ".log"));
  EXPECT_EQ(cfg.ServiceName, process);
  EXPECT_EQ(cfg.Filler, "-");
  EXPECT_EQ(cfg.LogLevel.Effective(), logger::INFO);
  EXPECT_EQ(cfg.MaxSize, 20);
  EXPECT_EQ(cfg.MaxAge, 30);
  EXPECT_EQ(cfg.MaxBackups, 5);

  // Another name: file named after the process and the name without blanks; bad sizes defaulted;
  // an unknown destination becomes FILE.
  logger::Config c;
  c.Name = UniqueName("my named logger");
  std::string squeezed = c.Name;
  std::erase(squeezed, ' ');
  c.Destination = "PIPE";
  c.MaxSize = -3;
  c.MaxAge = 0;
  c.MaxBackups = -1;
  auto named = logger::Create(c);
  ASSERT_TRUE(named.has_value());
  cfg = *logger::ConfigOf(**named);
  EXPECT_EQ(cfg.FileName, platform::JoinPath(dir, process + "-" + squeezed + ".log"));
  EXPECT_EQ(cfg.Destination, logger::FILE_DEST);
  EXPECT_EQ(cfg.MaxSize, 20);
  EXPECT_EQ(cfg.MaxAge, 30);
  EXPECT_EQ(cfg.MaxBackups, 5);
  EXPECT_EQ(logger::GetViaName(c.Name), *named);

  // Sizes are only defaulted for the file destination; a given file name is kept.
  c = logger::Config{};
  c.Name = UniqueName("not a file");
  c.Destination = logger::STDERR;
  c.FileName = "kept.log";
  cfg = *logger::ConfigOf(**logger::Create(c));
  EXPECT_EQ(cfg.MaxSize, 0);
  EXPECT_EQ(cfg.FileName, "kept.log");
  EXPECT_EQ(cfg.LogFormat, "Text");

  // The discard logger exists from the start.
  auto discard = logger::GetViaName("Discard-Logger");
  EXPECT_EQ(logger::ConfigOf(*discard)->Destination, logger::DISCARD);
}

TEST(Registry, CreateTwiceKeepsTheFirst) {
  logger::Config c;
  c.Name = UniqueName("twice");
  c.Destination = logger::DISCARD;
  c.LogLevel = logger::WARN;
  auto first = logger::Create(c);
  ASSERT_TRUE(first.has_value());

  logger::Config again = c;
  again.LogLevel = logger::TRACE;
  again.Destination = logger::FILE_DEST;
  again.FileName = "elsewhere.log";
  auto second = logger::Create(again);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(),
            "LoggerAlreadyInitialized for name :: " + c.Name + " and File :: elsewhere.log");

  errors::Error err;
  auto same = logger::Create(again, err);
  EXPECT_TRUE(err);
  EXPECT_EQ(same, *first);
  EXPECT_EQ(logger::ConfigOf(**first)->LogLevel, logger::WARN);
  EXPECT_EQ(logger::ConfigOf(**first)->Destination, logger::DISCARD);

  // Without a file name, the message names the default file.
  again.FileName.clear();
  EXPECT_EQ(
      logger::Create(again).error().Text(),
      "LoggerAlreadyInitialized for name :: " + c.Name + " and File :: " +
          platform::JoinPath(util::ExecutableDir(), util::ProcessName() + "-" + c.Name + ".log"));
}

TEST(Registry, UpdateCreatesUnknownAndReconfigures) {
  logger::Config c;
  c.Name = UniqueName("made by update");
  c.Destination = logger::DISCARD;
  c.LogLevel = logger::ERROR;
  auto lg = logger::Update(c);
  ASSERT_TRUE(lg);
  EXPECT_EQ(logger::GetViaName(c.Name), lg);
  EXPECT_EQ(logger::ConfigOf(*lg)->LogLevel, logger::ERROR);

  c.LogLevel = logger::DEBUG;
  c.ServiceName.clear();
  EXPECT_EQ(logger::Update(c), lg);
  EXPECT_EQ(logger::ConfigOf(*lg)->LogLevel, logger::DEBUG);
  EXPECT_EQ(logger::ConfigOf(*lg)->ServiceName, util::ProcessName());
}

TEST(Registry, UnknownNameIsAFault) {
  // The exception is caught by hand because its text matters too. FAIL returns from the test when
  // nothing is thrown.
  try {
    logger::GetViaName("no such logger");
    FAIL() << "expected a fault";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "logger with Name: no such logger does not exist");
  }
}

TEST(Writers, SetWriterThenUpdate) {
  auto [log, out] = MakeLogger();
  log->Info("t", "one");
  EXPECT_EQ(out->Count(), 1u);

  // Update replaces the handed-in writer by the destination's, without closing it.
  auto cfg = *logger::ConfigOf(loggertest::Registered(log));
  // The settings are read back and changed in one field, since Update takes a whole configuration
  // and not a difference.
  cfg.Destination = logger::DISCARD;
  logger::Update(cfg);
  log->Info("t", "two");
  EXPECT_EQ(out->Count(), 1u);
  EXPECT_FALSE(out->Closed());

  // The next SetWriter takes over again; the previous handed-in writer is not closed either.
  auto next = std::make_shared<CaptureWriter>();
  log->SetWriter(next);
  // Replaces next before anything was logged, so next must end up both empty and open.
  log->SetWriter(out);
  log->Info("t", "three");
  EXPECT_EQ(out->Count(), 2u);
  EXPECT_FALSE(next->Closed());
  EXPECT_EQ(next->Count(), 0u);

  // GetWriter gives a writer that reaches the handed-in one, and closing it does nothing.
  auto w = log->GetWriter();
  ASSERT_TRUE(w);
  EXPECT_TRUE(io::WriteString(*w, "raw\n").has_value());
  EXPECT_FALSE(w->Close());
  // Sync makes sure the raw text has reached the writer before it is looked at.
  EXPECT_FALSE(log->Sync());
  EXPECT_EQ(out->Last(), "raw\n");
  EXPECT_FALSE(out->Closed());

  // A missing writer drops records instead of failing.
  log->SetWriter(nullptr);
  log->Info("t", "dropped");
  // The three are "one", "three" and the raw text; "two" went to the discard destination and
  // "dropped" nowhere.
  EXPECT_EQ(out->Count(), 3u);
}

// Logging threads only queue their records: a destination that is stuck does not hold them, and
// once it moves, Sync sees every record written, in order.
TEST(Writers, ASlowDestinationDoesNotHoldTheLoggingThread) {
  class Gate final : public io::Writer {
   public:
    errors::Result<std::size_t> Write(std::span<const char> d) override {
      std::unique_lock lock(mu_);
      open_.wait(lock, [&] { return isOpen_; });
      text_.append(d.data(), d.size());
      return d.size();
    }
    void Open() {
      std::lock_guard lock(mu_);
      isOpen_ = true;
      open_.notify_all();
    }
    std::string Text() {
      std::lock_guard lock(mu_);
      return text_;
    }

   private:
    std::mutex mu_;
    std::condition_variable open_;
    bool isOpen_ = false;
    std::string text_;
  };
  logger::Config c;
  c.Name = UniqueName("slow-dest");
  c.Destination = logger::DISCARD;
  auto lg = *logger::Create(c);
  auto gate = std::make_shared<Gate>();
  lg->SetWriter(gate);
  auto logged = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10; ++i) lg->Info("t", "record %d", i);
  });
  ASSERT_EQ(logged.wait_for(60s), std::future_status::ready);
  gate->Open();
  EXPECT_FALSE(lg->Sync());
  const auto lines = loggertest::Lines(gate->Text());
  ASSERT_EQ(lines.size(), 10u);
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(lines[i].ends_with("INFO   record " + std::to_string(i))) << lines[i];
  lg->SetWriter(io::Discard());
}

TEST(Writers, FileDestinationWritesTheLogFile) {
  loggertest::TempDir dir;
  logger::Config c;
  c.Name = UniqueName("file-dest");
  // The folder "sub" does not exist yet; the logger has to create it.
  c.FileName = dir.File("sub/app.log");
  c.ServiceName = "svc";
  auto lg = *logger::Create(c);
  lg->Info("t", "to the file");
  // The record may still be queued when Info returns, so the file is read only after Sync.
  lg->Sync();
  const auto text = loggertest::ReadFile(dir.File("sub/app.log"));
  EXPECT_NE(text.find(" svc t logger/logger_test.cpp:"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(": INFO   to the file\n")) << text;
}

TEST(Writers, UnusableLogDirectoryLosesRecordsOnly) {
  loggertest::TempDir dir;
  // A regular file in the place of a parent folder makes it impossible to create the folders below
  // it.
  loggertest::WriteFile(dir.Path() / "blocker", "a file where a folder should be");
  logger::Config c;
  c.Name = UniqueName("bad-dir");
  c.FileName = dir.File("blocker/sub/app.log");
  // Create succeeds even though the log file cannot be opened, and the calls that follow lose
  // their records without failing.
  auto lg = *logger::Create(c);
  lg->Info("t", "lost");
  lg->Error("t", "Code", "lost too");
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "blocker" / "sub"));
  // A later switch to a working place works.
  c.FileName = dir.File("ok/app.log");
  // The same logger object moves to the new path, so lg stays valid. Sync then reports no error,
  // although the earlier records are gone.
  logger::Update(c);
  lg->Info("t", "kept");
  EXPECT_FALSE(lg->Sync());
  EXPECT_TRUE(loggertest::ReadFile(dir.File("ok/app.log")).ends_with("INFO   kept\n"));
}

// Caller attribution moved up the stack.
[[gnu::noinline]] void LogPlain(logger::Log& log) { log.Info("t", "plain"); }

TEST(Caller, RelativeCallDepthMovesAttributionUp) {
#ifdef _WIN32
  // Frames further up are named from the program's line tables, which a mingw build lacks (no PDB
  // files): there such records read like one attributed too far up.
  const auto Loc = [](int) { return std::string("????:0"); };
#endif
  // The depth applies to every record of the logger.
  auto [deep, deepOut] = MakeLogger([](logger::Config& c) { c.RelativeCallDepth = 1; });
  const int plainCall = __LINE__ + 1;
  LogPlain(*deep);
  EXPECT_NE(deepOut->Last().find(" " + Loc(plainCall) + ": INFO   plain"), std::string::npos)
      << deepOut->Last();

  // Beyond the top of the stack the caller is unknown.
  auto [far, farOut] = MakeLogger([](logger::Config& c) { c.RelativeCallDepth = 500; });
  far->Warn("t", "too far");
  EXPECT_NE(farOut->Last().find(" t ????:0: WARN   too far\n"), std::string::npos)
      << farOut->Last();
}

}  // namespace
