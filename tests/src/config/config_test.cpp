/*
 * Checks how JSON text becomes a configuration record, first by decoding alone, then by turning
 * string-held counts into integers, then by loading files from disk. The decoding tests work on
 * literals and touch no shared state. The store tests write files into a temporary folder and
 * follow the process-wide current record through config::Get(), which a successful load replaces
 * and a failed one leaves alone. The last test swaps that record directly to see the pipe settings
 * follow it, then puts the old one back.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A failed decode is reported with its input and error text, then a default record is returned, so
// the caller's remaining checks run instead of dereferencing an empty result.
config::Config MustDecode(const std::string& json) {
  auto c = config::Decode(json);
  EXPECT_TRUE(c.has_value()) << json << " -> " << (c ? "" : c.error().Text());
  return c ? *c : config::Config{};
}

TEST(ConfigDecode, KeysAndValueForms) {
  // The input mixes the accepted forms: a nested key in another case, counts held as strings
  // beside plain numbers, a key no field matches, and text after the closing brace, which must not
  // fail the decode.
  auto c = MustDecode(R"({
    "pluginPath": {"shutdown": "/stop", "RELOADCONFIG": "/reload", "statistics": "/stats", "purging": "/purge"},
    "agentPath": {"data": "/data"},
    "brokerPath": {"brokerErrorsPath": "be", "brokerStatisticsPath": "bs"},
    "logLevel": "debug", "maxLogFileSizeInMB": 5, "oldLogFileToKeep": 3,
    "downloadPath": "/tmp/dl", "hostname": "127.0.0.1", "port": 8080,
    "downloadRetry": 3, "downloadRetryDelayInSeconds": 2, "maxConcurrentRequests": 100,
    "oldDownloadsToKeepInDays": "7", "maxAllowedSizeInMB": "15000", "dBSyncTimeInSeconds": 600,
    "primaryHeaders": ["url", "checksumType"], "enableSecDescOnNamedPipe": true,
    "defaultchecksumalgo": "sha256", "someUnknownKey": {"x": 1}
  } trailing garbage is not examined)");
  EXPECT_EQ(c.PluginPath.Shutdown, "/stop");
  EXPECT_EQ(c.PluginPath.ReloadConfig, "/reload");
  EXPECT_EQ(c.PluginPath.Purging, "/purge");
  EXPECT_EQ(c.AgentPath.Data, "/data");
  EXPECT_EQ(c.BrokerPath.BrokerStatisticsPath, "bs");
  EXPECT_EQ(c.LogLevel, logger::DEBUG);
  EXPECT_EQ(c.MaxLogFileSizeInMB, 5);
  EXPECT_EQ(c.Port, 8080);
  EXPECT_EQ(c.DownloadRetryDelayInSeconds, std::chrono::seconds(2));
  EXPECT_EQ(c.DBSyncTimeInSeconds, std::chrono::seconds(600));
  // Decoding keeps this count as text; the integer beside it is filled in by
  // ParseStrAttributesToInt64.
  EXPECT_EQ(c.MaxAllowedSizeInMB, "15000");
  EXPECT_EQ(c.PrimaryHeaders, (std::vector<std::string>{"url", "checksumType"}));
  EXPECT_TRUE(c.EnableSecDescOnNamedPipe);
  EXPECT_EQ(c.DefaultChecksumAlgo, "sha256");
}

TEST(ConfigDecode, KeysMatchWithoutRegardToCaseInDocumentOrder) {
  // A later key of another case still overwrites, as keys are applied in document order.
  EXPECT_EQ(MustDecode(R"({"DefaultChecksumAlgo": "SHA1"})").DefaultChecksumAlgo, "SHA1");
  // Both spellings reach the same field, so 1 is stored first and then replaced by 2.
  EXPECT_EQ(MustDecode(R"({"PORT": 1, "port": 2})").Port, 2);
}

TEST(ConfigDecode, MaxDownloadRateInKBps) {
  EXPECT_EQ(MustDecode(R"({})").MaxDownloadRateInKBps, 0) << "no cap unless one is given";
  EXPECT_EQ(MustDecode(R"({"maxDownloadRateInKBps": 2048})").MaxDownloadRateInKBps, 2048);
  // A fraction or a quoted number fails the whole decode; it is neither rounded nor converted, and
  // does not fall back to 0.
  EXPECT_FALSE(config::Decode(R"({"maxDownloadRateInKBps": 1.5})").has_value());
  EXPECT_FALSE(config::Decode(R"({"maxDownloadRateInKBps": "2048"})").has_value());
}

// The flag stays off unless a literal true is the last value given: true followed by false under
// another spelling ends as false, and null leaves it false.
TEST(ConfigDecode, AllowLocalUpstreams) {
  struct {
    const char* json;
    bool want;
  } cases[] = {
      {R"({})", false},
      {R"({"allowLocalUpstreams": true})", true},
      {R"({"allowLocalUpstreams": false})", false},
      {R"({"ALLOWLOCALUPSTREAMS": true})", true},
      {R"({"allowlocalupstreams": true, "allowLocalUpstreams": false})", false},
      {R"({"allowLocalUpstreams": null})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MustDecode(c.json).AllowLocalUpstreams, c.want) << c.json;
  EXPECT_FALSE(config::Decode(R"({"allowLocalUpstreams": "true"})").has_value());
  EXPECT_FALSE(config::Decode(R"({"allowLocalUpstreams": 1})").has_value());
}

// A level that isn't recognised never fails the decode but becomes INFO, even for a number or
// null. Case is ignored and spaces around the token don't matter, but a space inside the quotes
// makes " WARN" an unknown word.
TEST(ConfigDecode, LogLevelFromRawToken) {
  struct {
    const char* json;
    logger::LogLevel want;
  } cases[] = {
      {R"({"logLevel": "warn"})", logger::WARN},  {R"({"logLevel":   "TRACE"  })", logger::TRACE},
      {R"({"logLevel": " WARN"})", logger::INFO}, {R"({"logLevel": "verbose"})", logger::INFO},
      {R"({"logLevel": 5})", logger::INFO},       {R"({"logLevel": null})", logger::INFO},
      {R"({"logLevel": "off"})", logger::OFF},
  };
  for (const auto& c : cases) EXPECT_EQ(MustDecode(c.json).LogLevel, c.want) << c.json;
  // An absent key leaves the level unset, which differs from null, where INFO is set.
  EXPECT_FALSE(MustDecode("{}").LogLevel.IsSet());
}

TEST(ConfigDecode, WrongTypesFail) {
  // Integers must be written as such: 1e3 is refused although its value is whole, and
  // 9223372036854775808 is one more than a signed 64-bit integer holds. The two string-held counts
  // are refused when given as bare numbers.
  const char* bad[] = {
      R"({"downloadRetryDelayInSeconds": 2.5})",
      R"({"port": "8080"})",
      R"({"port": 1e3})",
      R"({"port": 9223372036854775808})",
      R"({"maxAllowedSizeInMB": 100})",
      R"({"oldDownloadsToKeepInDays": 7})",
      R"({"primaryHeaders": "url"})",
      R"({"primaryHeaders": [1]})",
      R"({"enableSecDescOnNamedPipe": "true"})",
      R"({"pluginPath": "x"})",
      R"({"pluginPath": {"shutdown": 1}})",
      R"([1, 2])",
      R"(not json)",
      R"({"port": 1)",
      // A number beyond the range of a double (found by fuzzing: it used to end the process).
      R"({"pluginPath": 66666666E666666})",
      R"({"port": 1E400})",
      "",
      "   \n",
  };
  for (const char* j : bad) EXPECT_FALSE(config::Decode(j).has_value()) << j;
  // Empty input carries its own error, so a caller can tell it from malformed JSON.
  EXPECT_TRUE(config::Decode("").error().Is(errors::EndOfStream()));
}

// One text goes into both fields, so each row shows both fallbacks, 20000 and 40. They replace -1
// and whatever doesn't parse in full, such as " 7" or "7.5", while 0 and -5 pass through. No range
// is enforced at this step; LoadConfig does that.
TEST(ConfigDerived, StringHeldIntegers) {
  struct {
    const char* text;
    std::int64_t size, days;
  } cases[] = {
      {"-1", 20000, 40},       {"abc", 20000, 40},
      {"", 20000, 40},         {"0", 0, 0},
      {"15000", 15000, 15000}, {"+7", 7, 7},
      {" 7", 20000, 40},       {"7.5", 20000, 40},
      {"-5", -5, -5},          {"99999999999999999999", 20000, 40},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.MaxAllowedSizeInMB = c.text;
    cfg.OldDownloadsToKeepInDays = c.text;
    config::ParseStrAttributesToInt64(cfg);
    EXPECT_EQ(cfg.MaxAllowedSizeInMBInt, c.size) << c.text;
    EXPECT_EQ(cfg.OldDownloadsToKeepInDaysInt, c.days) << c.text;
  }
}

class ConfigStoreTest : public ::testing::Test {
 protected:
  // The default download folder is resolved from the parent of the working folder, so the tests
  // run one level down, in "work", to keep that default inside the temporary folder.
  void SetUp() override {
    dir_ = tmp_.Path();
    fs::create_directories(dir_ / "work");
    old_ = fs::current_path();
    fs::current_path(dir_ / "work");
  }
  void TearDown() override {
    fs::current_path(old_);  // before the folder goes
  }
  // Replaces any earlier content. The unnamed stream closes at the end of its statement, so the
  // text is on disk before the path is returned.
  std::string Write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    std::ofstream(p) << content;
    return p.string();
  }
  testsupport::TempDir tmp_;
  fs::path dir_, old_;
};

TEST_F(ConfigStoreTest, LoadDefaultsDownloadPathAndReloadKeepsRecordOnFailure) {
  const auto path = Write("cfg.json", R"({"port": 1, "maxAllowedSizeInMB": "-1"})");
  auto loaded = config::LoadConfig(path);
  ASSERT_TRUE(loaded.has_value());
  const auto want = (dir_ / "plugin" / "gateway" / "download").string();
  EXPECT_EQ((*loaded)->DownloadPath, want);
  EXPECT_TRUE(fs::is_directory(want));
  EXPECT_EQ((*loaded)->MaxAllowedSizeInMBInt, 20000);
  EXPECT_EQ((*loaded)->OldDownloadsToKeepInDaysInt, 40);
  // The pointers are compared, so the current record must be the very object the load returned,
  // not an equal one.
  EXPECT_EQ(config::Get(), *loaded);

  // A reload reads the remembered path again.
  Write("cfg.json", R"({"port": 2, "downloadPath": "/somewhere"})");
  auto reloaded = config::ReloadConfig();
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ((*reloaded)->Port, 2);
  EXPECT_EQ((*reloaded)->DownloadPath, "/somewhere");
  EXPECT_EQ((*loaded)->Port, 1);  // records handed out earlier stay as they were

  // A broken file leaves the previous record current.
  Write("cfg.json", R"({"port": 2.5})");
  EXPECT_FALSE(config::ReloadConfig().has_value());
  EXPECT_EQ(config::Get(), *reloaded);
  Write("cfg.json", "");
  EXPECT_FALSE(config::ReloadConfig().has_value());
  EXPECT_EQ(config::Get(), *reloaded);

  // A missing file fails and is remembered for the next reload all the same.
  EXPECT_FALSE(config::LoadConfig((dir_ / "missing.json").string()).has_value());
  EXPECT_EQ(config::Get(), *reloaded);
  Write("missing.json", R"({"port": 3, "downloadPath": "/x"})");
  ASSERT_TRUE(config::ReloadConfig().has_value());
  EXPECT_EQ(config::Get()->Port, 3);
}

// Numbers that would wrap a cut-off time or a byte count, and download folders the gateway could
// serve or empty the machine from, fail the load with the configuration error; the previous
// record stays current.
TEST_F(ConfigStoreTest, OutOfRangeCountsAndSystemFoldersAreRefused) {
  // Forward slashes: the path goes into JSON text as it is.
  const std::string ok = (dir_ / "dl").generic_string();
  const auto good = Write("good.json", R"({"downloadPath": ")" + ok + R"("})");
  auto loadedGood = config::LoadConfig(good);
  ASSERT_TRUE(loadedGood.has_value()) << loadedGood.error().Text();
  const auto before = config::Get();
  // The counts sit just past the limits accepted further down (36501 against 36500, 1099511627777
  // against 1099511627776) or far beyond them. The folders include a trailing slash, a path below
  // a system folder and a ".." that leads into one, so comparing the raw text would not be enough.
  struct {
    const char* key;
    std::string value;
  } refused[] = {
      {"oldDownloadsToKeepInDays", "99999999999999999999"},
      {"oldDownloadsToKeepInDays", "9223372036854775807"},
      {"oldDownloadsToKeepInDays", "36501"},
      {"oldDownloadsToKeepInDays", "-2"},
      {"maxAllowedSizeInMB", "99999999999999999999"},
      {"maxAllowedSizeInMB", "1099511627777"},
      {"maxAllowedSizeInMB", "-9223372036854775808"},
#ifndef _WIN32
      {"downloadPath", "/"},
      {"downloadPath", "/etc"},
      {"downloadPath", "/usr/"},
      {"downloadPath", "/proc/self"},
      {"downloadPath", "/tmp/../etc"},
#else
      {"downloadPath", "C:\\"},
      {"downloadPath", "C:\\Windows\\System32"},
#endif
  };
  for (const auto& c : refused) {
    std::string json = std::string(R"({")") + c.key + R"(": ")" + c.value + R"(")";
    // A count is paired with the folder that loaded above, so the count alone can be the reason
    // for the refusal.
    if (std::string(c.key) != "downloadPath") json += R"(, "downloadPath": ")" + ok + R"(")";
    const auto path = Write("bad.json", json + "}");
    auto loaded = config::LoadConfig(path);
    EXPECT_FALSE(loaded.has_value()) << json;
    EXPECT_EQ(config::Get(), before) << json;
  }
  // A link to the root is the root.
  std::error_code ec;
  // Creating a link can fail for lack of rights, notably on Windows; the check is then skipped
  // rather than failed.
  fs::create_directory_symlink(fs::path(ok).root_path(), dir_ / "rootlink", ec);
  if (!ec) {
    const auto path =
        Write("bad.json", R"({"downloadPath": ")" + (dir_ / "rootlink").generic_string() + R"("})");
    EXPECT_FALSE(config::LoadConfig(path).has_value());
  }
  // The limits themselves, the default's -1 and a word still load.
  struct {
    const char* days;
    const char* size;
    std::int64_t wantDays, wantSize;
  } kept[] = {{"36500", "1099511627776", 36500, std::int64_t{1} << 40},
              {"-1", "-1", 40, 20000},
              {"soon", "big", 40, 20000}};
  // The upper size, 2^40 MB, is about 2^60 bytes and still fits a signed 64-bit count. Words like
  // "soon" fall back to 40 and 20000, whereas a number with too many digits is refused above.
  for (const auto& c : kept) {
    const auto path = Write("ok.json", std::string(R"({"downloadPath": ")") + ok +
                                           R"(", "oldDownloadsToKeepInDays": ")" + c.days +
                                           R"(", "maxAllowedSizeInMB": ")" + c.size + R"("})");
    auto loaded = config::LoadConfig(path);
    ASSERT_TRUE(loaded.has_value()) << c.days << ": " << loaded.error().Text();
    EXPECT_EQ((*loaded)->OldDownloadsToKeepInDaysInt, c.wantDays);
    EXPECT_EQ((*loaded)->MaxAllowedSizeInMBInt, c.wantSize);
  }
}

}  // namespace

#include "config/pipe_config.h"

namespace {

TEST(PipeConfig, DescriptorFollowsTheFlag) {
  // The current record is shared by the whole process, so it is kept here and restored at the end.
  // The checks between are EXPECTs, which don't return early, so the restore is still reached.
  auto saved = config::Get();
  auto cfg = std::make_shared<config::Config>();
  config::sConfig().ReplaceConfig(cfg);
  auto pc = config::GetPipeConfig();
  EXPECT_EQ(pc.SecurityDescriptor, "");
  EXPECT_FALSE(pc.MessageMode);
  EXPECT_EQ(pc.InputBufferSize, 0);
  EXPECT_EQ(pc.OutputBufferSize, 0);
  auto restricted = std::make_shared<config::Config>();
  restricted->EnableSecDescOnNamedPipe = true;
  config::sConfig().ReplaceConfig(restricted);
  // The descriptor is built from the record current at the time of the call, so replacing the
  // record is enough to change it. In SDDL this text is a protected access list with one entry,
  // granting full access to the local system account.
  EXPECT_EQ(config::GetPipeConfig().SecurityDescriptor, "D:P(A;OICI;GA;;;SY)");
  config::sConfig().ReplaceConfig(saved);
}

}  // namespace
