// JSON records, through a real logger and a capturing writer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "logger_test_util.h"
#include "runtime/logger/logger.h"

namespace {

using loggertest::Host;
using loggertest::MakeLogger;

// The expected caller field, which holds the last folder and the file name instead of the full
// path.
std::string Loc(int line) { return "logger/json_record_test.cpp:" + std::to_string(line); }

// Replaces the record's "Date" value by DATE after checking its form.
std::string MaskDate(std::string rec) {
  static const std::regex date(
      R"re("Date":"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z)")re");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(rec, m, date)) << rec;
  if (m.empty()) return rec;
  return rec.replace(static_cast<std::size_t>(m.position(1)), static_cast<std::size_t>(m.length(1)),
                     "DATE");
}

void JsonFormat(logger::Config& c) {
  c.LogFormat = "JSON";
  c.ServiceName = "svc";
}

TEST(JsonRecord, LeveledRecordBytes) {
  auto [log, out] = MakeLogger([](logger::Config& c) {
    JsonFormat(c);
    c.ServiceVersion = "1.2.3";
    c.ServiceOwner = "team";
    c.BuildNumber = "77";
    c.CommitSHA = "abc";
    c.BuildVersion = "1.2.3.77";
    c.CurrentEnvironment = "prod";
  });
  const int line = __LINE__ + 1;
  log->Error("GATEWAY-PLUGIN", "Code", "msg <a&b> \"q\" \\ \t\x01\x7f \xff\xc3 end \xc3\xa9\n");
  EXPECT_EQ(
      MaskDate(out->Last()),
      R"({"Caller":")" + Loc(line) +
          R"(","Event":{"Date":"DATE","Type":"ERROR","Message":"Code msg <a&b> \"q\" \\ \t\u0001)"
          "\x7f"
          R"( \ufffd\ufffd end )"
          "\xc3\xa9"
          R"(\n"},"Host":{"HostName":")" +
          Host() +
          R"("},"Service":{"Name":"svc","Version":"1.2.3","Owner":"team","BuildNumber":"77","CommitId":"abc","BuildVersion":"1.2.3.77","Environment":"prod"},"Resource":{"CorrelationId":"GATEWAY-PLUGIN"}})"
          "\n");
}

TEST(JsonRecord, ThresholdAndFormatSelection) {
  const struct {
    logger::LogLevel level;
    std::string format;
    std::size_t leveledWritten;  // of Error, Warn, Info
  } cases[] = {
      {logger::WARN, "JSON", 2}, {logger::ERROR, "JSON", 1}, {logger::FATAL, "JSON", 0},
      {logger::OFF, "JSON", 0},  {logger::INFO, "JSON", 3},  {logger::LogLevel{}, "JSON", 3},
      {logger::WARN, "Text", 2}, {logger::OFF, "Text", 0},
  };
  for (const auto& c : cases) {
    auto [log, out] = MakeLogger([&](logger::Config& cfg) {
      cfg.LogLevel = c.level;
      cfg.LogFormat = c.format;
    });
    log->Error("t", "C", "e");
    log->Warn("t", "w");
    log->Info("t", "i");
    EXPECT_EQ(out->Count(), c.leveledWritten) << c.level.Name << " " << c.format;
    for (const auto& w : out->Writes()) EXPECT_EQ(w.front() == '{', c.format == "JSON") << w;
  }

  // Only "JSON" exactly selects JSON.
  auto [log, out] = MakeLogger([](logger::Config& c) { c.LogFormat = "json"; });
  log->Info("t", "text");
  EXPECT_NE(out->Last().find("INFO   text\n"), std::string::npos) << out->Last();
}

}  // namespace

namespace {

TEST(JsonRecord, StandardStreamOutputIsSampled) {
  logger::Config c;
  c.Name = loggertest::UniqueName("sampled");
  c.Destination = logger::STDERR;
  c.LogFormat = "JSON";
  auto log = *logger::Create(c);
  constexpr int kRecords = 1000;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kRecords; ++i) log->Info("t", "n %d", i);
  EXPECT_FALSE(log->Sync());
  const auto lines = loggertest::Lines(::testing::internal::GetCapturedStderr());
  // Per second: the first 100 records, then every 100th. However the seconds fall, that keeps
  // at least 109 of 1000 quick records and drops some.
  EXPECT_GE(lines.size(), 109u);
  EXPECT_LT(lines.size(), static_cast<std::size_t>(kRecords));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(R"("Message":"n 0")"), std::string::npos) << lines[0];
  for (const auto& l : lines)
    EXPECT_FALSE(nlohmann::json::parse(l, nullptr, false).is_discarded()) << l;
}

}  // namespace
