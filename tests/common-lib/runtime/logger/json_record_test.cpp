// JSON records and caller-built events, through a real logger and a capturing writer.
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
  // The delimiter "re" is needed because the pattern itself contains a parenthesis followed by a
  // quote, which would end a plain raw string. The fraction may be missing or have one to nine
  // digits with a non-zero last one: ".5Z" matches, ".50Z" does not.
  static const std::regex date(R"re("Date":"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z)")re");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(rec, m, date)) << rec;
  if (m.empty()) return rec;
  // Group 1 is the value without its quotes, so the key and the quotes stay in the compared text.
  return rec.replace(static_cast<std::size_t>(m.position(1)), static_cast<std::size_t>(m.length(1)), "DATE");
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
  // The logging call has to stay on the very next line, or the expected caller line is wrong; the
  // other tests here that use __LINE__ + 1 depend on the same thing.
  const int line = __LINE__ + 1;
  log->Error("GATEWAY-PLUGIN", "Code", "msg <a&b> \"q\" \\ \t\x01\x7f \xff\xc3 end \xc3\xa9\n");
  EXPECT_EQ(MaskDate(out->Last()),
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

TEST(JsonRecord, AttachedDatumAndContexts) {
  auto [log, out] = MakeLogger(JsonFormat);
  // The values are given by position and each is a word for its own field, so a mixed-up mapping
  // shows in the expected resource. The empty eighth value yields no key there.
  const contextutil::ContextData ids{"partner", "user", "company", "site", "endpoint", "agent", "client", "", "request"};
  const auto ctx = contextutil::Context::WithData(contextutil::Context::Background(), ids);
  const logger::Option opts[] = {logger::WithData("k", "v<>"), logger::WithContext(ctx)};
  auto with = log->With(opts);

  const int line = __LINE__ + 1;
  with->Info("txn", "m");
  // The ids of the context go into Resource in the record's own key order, not in that of
  // ContextData, and the id passed to Info becomes CorrelationId. The attached datum lands in
  // Event, after Message.
  const std::string resource =
      R"({"ClientId":"client","PartnerId":"partner","CorrelationId":"txn","UserId":"user","CompanyId":"company","SiteId":"site","AgentId":"agent","EndpointId":"endpoint","RequestId":"request"})";
  EXPECT_EQ(MaskDate(out->Last()), R"({"Caller":")" + Loc(line) +
                                       R"(","Event":{"Date":"DATE","Type":"INFO","Message":"m","k":"v<>"},"Host":{"HostName":")" +
                                       Host() + R"("},"Service":{"Name":"svc"},"Resource":)" + resource + "}\n");

  // The original logger carries neither.
  log->Info("txn", "m");
  // The brace directly after the message shows that no datum follows it.
  EXPECT_NE(out->Last().find(R"("Message":"m"},)"), std::string::npos) << out->Last();
  EXPECT_NE(out->Last().find(R"("Resource":{"CorrelationId":"txn"}})"), std::string::npos) << out->Last();

  // "C" variants: the call's context; its transaction id, when set, is the correlation id.
  auto withTxn = ids;
  withTxn.TransactionID = "tx-9";
  log->WarnC(contextutil::Context::WithData(contextutil::Context::Background(), withTxn), "c");
  EXPECT_NE(out->Last().find(R"("CorrelationId":"tx-9","UserId")"), std::string::npos) << out->Last();
  // A context without data gives an empty Resource, not an empty CorrelationId.
  log->WarnC(contextutil::Context::Background(), "c");
  EXPECT_TRUE(out->Last().ends_with(R"("Resource":{}})"
                                    "\n"))
      << out->Last();
}

// An audit record that writes itself.
struct Audit final : logger::ObjectMarshaler {
  void MarshalFields(logger::FieldWriter& w) const override {
    w.String("who", "a&b");
    w.Int("n", -3);
    w.Bool("ok", true);
  }
};

// The values are picked so that the two formats differ or have to tidy up: blanks around the
// level, data keys out of order, characters special to HTML, a half second that prints as .5, and
// two empty error fields that must be left out.
logger::Event SampleEvent() {
  logger::Event ev;
  ev.Date = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(17) + std::chrono::minutes(4) +
            std::chrono::seconds(9) + std::chrono::milliseconds(500);
  ev.Source = "src";
  ev.LogLevel = " Audit ";
  ev.Message = "a<b>&c";
  ev.ID = "id1";
  ev.Duration = -5;
  ev.Error = std::make_shared<logger::EventError>(logger::EventError{"e1", "bad", "", ""});
  ev.Data = {{"b", "2"}, {"a", "1"}};
  ev.Audit = std::make_shared<Audit>();
  return ev;
}

TEST(LogEvent, TextForm) {
  auto [log, out] = MakeLogger([](logger::Config& c) { c.LogLevel = logger::OFF; });  // no level filter
  contextutil::ContextData ids;
  ids.TransactionID = "tx";
  ids.RequestID = "r";
  const auto ctx = contextutil::Context::WithData(contextutil::Context::Background(), ids);
  const int line = __LINE__ + 1;
  log->LogEvent(&ctx, SampleEvent());
  const std::string rec = out->Last();
  ASSERT_GT(rec.size(), 27u);
  // The first 27 characters are the 26 of the time and a blank, which change from run to run. The
  // transaction field after the service name is empty, hence two blanks, although the context has
  // "tx"; that id appears as CorrelationID in the resource. The level keeps its blanks here.
  EXPECT_EQ(rec.substr(27),
            Host() + " GATEWAY-PLUGIN  " + Loc(line) + ":  Audit  " +
                R"({"Event":{"Date":"2024-03-05T17:04:09.5Z","Source":"src","Type":" Audit ","Message":"a\u003cb\u003e\u0026c","Id":"id1","Duration":-5,"Error":{"Id":"e1","Message":"bad"},"Data":{"a":"1","b":"2"},"Audit":{"who":"a\u0026b","n":-3,"ok":true}},"Resource":{"CorrelationID":"tx","RequestID":"r"}})"
                "\n");

  // A bare event: only the date, and empty objects.
  log->LogEvent(nullptr, logger::Event{});
  EXPECT_TRUE(out->Last().ends_with(R"(:  {"Event":{"Date":"1970-01-01T00:00:00Z"},"Resource":{}})"
                                    "\n"))
      << out->Last();
}

TEST(LogEvent, JsonForm) {
  auto [log, out] = MakeLogger(JsonFormat);
  const int line = __LINE__ + 1;
  log->LogEvent(nullptr, SampleEvent());
  const std::string rec = out->Last();
  // Unlike the text form, this one trims the level to "Audit", writes the data entries straight
  // into Event instead of under "Data", spells the error's key "ID" and leaves <, > and & as they
  // are.
  EXPECT_EQ(MaskDate(rec),
            R"({"Caller":")" + Loc(line) +
                R"(","Event":{"Date":"DATE","Source":"src","Type":"Audit","Message":"a<b>&c","Id":"id1","Duration":-5,"Error":{"ID":"e1","Message":"bad"},"a":"1","b":"2","Audit":{"who":"a&b","n":-3,"ok":true}},"Host":{"HostName":")" +
                Host() + R"("},"Service":{"Name":"svc"},"Resource":{}})" + "\n");
  // The record time replaces the event's own.
  EXPECT_EQ(rec.find("2024-03-05"), std::string::npos);
  EXPECT_FALSE(nlohmann::json::parse(rec, nullptr, false).is_discarded());
}

TEST(JsonRecord, ThresholdAndFormatSelection) {
  // JSON events obey the threshold, but text events do not, and OFF stops the leveled calls while
  // letting events through. With WARN and JSON, the INFO event is dropped and Fatal, Error and
  // Warn are written, which gives false and 3.
  const struct {
    logger::LogLevel level;
    std::string format;
    bool eventWritten;
    std::size_t leveledWritten;  // of Fatal, Error, Warn, Info
  } cases[] = {
      {logger::WARN, "JSON", false, 3},  {logger::ERROR, "JSON", false, 2}, {logger::FATAL, "JSON", false, 1},
      {logger::OFF, "JSON", true, 0},    {logger::INFO, "JSON", true, 4},   {logger::LogLevel{}, "JSON", true, 4},
      {logger::WARN, "Text", true, 3},   {logger::OFF, "Text", true, 0},
  };
  for (const auto& c : cases) {
    auto [log, out] = MakeLogger([&](logger::Config& cfg) {
      cfg.LogLevel = c.level;
      cfg.LogFormat = c.format;
    });
    logger::Event ev;
    ev.LogLevel = "INFO";
    ev.Message = "ev";
    log->LogEvent(nullptr, ev);
    EXPECT_EQ(out->Count(), c.eventWritten ? 1u : 0u) << c.level.Name << " " << c.format;
    // Drops the event record so that the next count covers the four leveled calls alone.
    out->Clear();
    log->Fatal("t", "C", "f");
    log->Error("t", "C", "e");
    log->Warn("t", "w");
    log->Info("t", "i");
    EXPECT_EQ(out->Count(), c.leveledWritten) << c.level.Name << " " << c.format;
    // The first byte tells the formats apart, as a text line begins with the year.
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
  // Sync has to come before the capture is ended, since a record written after that would go to
  // the real stream and be missing from the lines.
  EXPECT_FALSE(log->Sync());
  const auto lines = loggertest::Lines(::testing::internal::GetCapturedStderr());
  // Per second: the first 100 records, then every 100th. However the seconds fall, that keeps
  // at least 109 of 1000 quick records and drops some.
  EXPECT_GE(lines.size(), 109u);
  // With all 1000 records in one second, 100 + 900 / 100 = 109 are kept; split 500 and 500 over
  // two seconds, 104 + 104 = 208. Nothing would be dropped only if the loop were spread over ten
  // seconds or more.
  EXPECT_LT(lines.size(), static_cast<std::size_t>(kRecords));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(R"("Message":"n 0")"), std::string::npos) << lines[0];
  for (const auto& l : lines) EXPECT_FALSE(nlohmann::json::parse(l, nullptr, false).is_discarded()) << l;
}

}  // namespace
