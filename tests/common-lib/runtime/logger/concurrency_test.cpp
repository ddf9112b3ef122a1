// Many tasks logging while another one reconfigures the logger and swaps its writer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "logger_test_util.h"
#include "runtime/logger/logger.h"

namespace {

// Accepts only whole records: every write call ends with a record's line feed. Yields inside the
// call so that writes are still under way when the logger moves on to another writer.
class WholeLinesPerWrite final : public io::Writer {
 public:
  errors::Result<std::size_t> Write(std::span<const char> d) override {
    const std::string s(d.data(), d.size());
    if (s.empty() || s.back() != '\n') bad_.fetch_add(1);
    std::this_thread::yield();
    const auto lines = loggertest::Lines(s);
    std::lock_guard lock(mu_);
    lines_.insert(lines_.end(), lines.begin(), lines.end());
    return d.size();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Bad() const { return bad_.load(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<int> bad_{0};
};

constexpr int kThreads = 8;
constexpr int kRecords = 1500;
const std::string kPad(100, 'x');

// Checks one record and returns its (thread, index).
std::pair<int, int> Check(const std::string& line, bool json) {
  int t = -1, i = -1;
  if (!json) {
    static const std::regex re(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \S+ (svcA|svcB) T(\d+) logger/concurrency_test\.cpp:\d+: INFO   rec (\d+) (\d+) x{100})");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, re)) << line;
    if (m.empty()) return {-1, -1};
    t = std::stoi(m[3]);
    i = std::stoi(m[4]);
    EXPECT_EQ(m[2], std::to_string(t));
    return {t, i};
  }
  const auto rec = nlohmann::json::parse(line, nullptr, false);
  EXPECT_FALSE(rec.is_discarded()) << line;
  if (rec.is_discarded()) return {-1, -1};
  // Each record sees one whole configuration: never service A's name with B's version.
  const auto& svc = rec["Service"];
  EXPECT_TRUE((svc == nlohmann::json{{"Name", "svcA"}, {"Version", "A"}}) ||
              (svc == nlohmann::json{{"Name", "svcB"}, {"Version", "B"}}))
      << line;
  const std::string msg = rec["Event"]["Message"];
  char pad[128] = {};
  EXPECT_EQ(std::sscanf(msg.c_str(), "rec %d %d %127s", &t, &i, pad), 3) << line;
  EXPECT_EQ(pad, kPad);
  EXPECT_EQ(rec["Resource"]["CorrelationId"], "T" + std::to_string(t));
  return {t, i};
}

TEST(Concurrency, RecordsStayWholeWhileTheLoggerIsReconfigured) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON" : "Text");
    loggertest::TempDir dir;
    logger::Config base;
    base.Name = loggertest::UniqueName("concurrent");
    base.FileName = dir.File("app.log");
    base.MaxSize = 500;  // no rotation here: every record stays in one file
    base.LogFormat = json ? "JSON" : "Text";
    base.ServiceName = "svcA";
    base.ServiceVersion = "A";
    auto log = *logger::Create(base);

    std::atomic<int> running{kThreads};
    std::vector<std::shared_ptr<WholeLinesPerWrite>> handedIn;
    std::thread reconfigurer([&] {
      for (int k = 0; running.load() > 0; ++k) {
        logger::Config c = base;
        if (k % 2 == 1) {
          c.ServiceName = "svcB";
          c.ServiceVersion = "B";
        }
        logger::Update(c);  // back to a new rotating file on the same path
        std::this_thread::yield();
        auto w = std::make_shared<WholeLinesPerWrite>();
        log->SetWriter(w);
        handedIn.push_back(w);
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // pacing, not synchronisation
      }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        const std::string txn = "T" + std::to_string(t);
        for (int i = 0; i < kRecords; ++i) log->Info(txn, "rec %d %d %s", t, i, kPad);
        running.fetch_sub(1);
      });
    }
    for (auto& w : writers) w.join();
    reconfigurer.join();
    // Let the last file writer go, so everything it took is on disk.
    logger::Config c = base;
    c.Destination = logger::DISCARD;
    logger::Update(c);

    std::vector<std::string> lines =
        loggertest::Lines(loggertest::ReadFile(dir.Path() / "app.log"));
    for (const auto& w : handedIn) {
      EXPECT_EQ(w->Bad(), 0);
      const auto l = w->Lines();
      lines.insert(lines.end(), l.begin(), l.end());
    }
    EXPECT_GT(handedIn.size(), 0u);
    std::set<std::pair<int, int>> seen;
    for (const auto& line : lines) {
      const auto id = Check(line, json);
      EXPECT_TRUE(seen.insert(id).second) << "twice: " << line;
    }
    // Nothing lost, nothing doubled.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
  }
}

}  // namespace
