/*
 * Runs version::Create with made-up argument lists and checks what it prints, which error it
 * returns and whether it calls the entry routine. RunCli gathers these results in a RunResult,
 * with a StringWriter as the output. The option and command tests read that record, and the
 * version record is also parsed as JSON and compared with version::GetMetadata. The last test
 * checks the RFC 1123 date parser on its own.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

namespace {

class StringWriter : public io::Writer {
 public:
  errors::Result<std::size_t> Write(std::span<const char> d) override {
    text.append(d.data(), d.size());
    return d.size();
  }
  std::string text;
};

struct RunResult {
  errors::Error err;
  std::string out;
  bool entryRan = false;
  std::vector<std::string> entryArgs;
};

// The list starts with the program name, as argv does. entryRan stays false unless Create calls
// the lambda, so a returned error and a skipped entry routine can be told apart.
RunResult RunCli(std::vector<std::string> args) {
  RunResult r;
  StringWriter out;
  r.err = version::Create(
      [&](const std::vector<std::string>& a) {
        r.entryRan = true;
        r.entryArgs = a;
        return errors::Error{};
      },
      args, out);
  r.out = out.text;
  return r;
}

TEST(CommandLine, OptionsCommandsAndEntry) {
  const std::string name = version::GetMetadata().StringFileInfo.OriginalFilename;
  const std::string version = version::GetMetadata().StringFileInfo.ProductVersion;
  for (const char* opt : {"-h", "-help", "--help"}) {
    auto r = RunCli({"prog", opt});
    EXPECT_FALSE(r.err);
    EXPECT_FALSE(r.entryRan);
    EXPECT_NE(r.out.find("Commands:"), std::string::npos) << opt;
  }
  for (const char* opt : {"-v", "-version", "--version"}) {
    auto r = RunCli({"prog", opt});
    EXPECT_FALSE(r.entryRan);
    EXPECT_EQ(r.out, name + " version " + version + "\n") << opt;
  }
  auto bad = RunCli({"prog", "-x", "cfg.json"});
  EXPECT_TRUE(bad.err);
  EXPECT_FALSE(bad.entryRan);
  // Position 0 makes rfind a prefix test: the usage error must open the output.
  EXPECT_EQ(bad.out.rfind("Incorrect Usage. flag provided but not defined: -x\n", 0), 0u)
      << bad.out;
  EXPECT_NE(bad.out.find("Commands:"), std::string::npos);

  for (const char* cmd : {"help", "h"}) {
    auto r = RunCli({"prog", cmd});
    EXPECT_FALSE(r.entryRan);
    EXPECT_NE(r.out.find("Commands:"), std::string::npos);
  }
  auto helpVersion = RunCli({"prog", "help", "Version"});
  EXPECT_NE(helpVersion.out.find("Binary Version Information"), std::string::npos);

  // A file name first runs the entry routine with the whole list, options after it untouched.
  auto entry = RunCli({"prog", "cfg.json", "-v", "log.txt"});
  EXPECT_FALSE(entry.err);
  EXPECT_TRUE(entry.entryRan);
  EXPECT_EQ(entry.entryArgs, (std::vector<std::string>{"prog", "cfg.json", "-v", "log.txt"}));
  EXPECT_TRUE(RunCli({"prog"}).entryRan);
}

TEST(CommandLine, VersionCommandWritesTheRecord) {
  auto r = RunCli({"prog", "Version"});
  EXPECT_FALSE(r.entryRan);
  ASSERT_FALSE(r.out.empty());
  EXPECT_NE(r.out.back(), '\n');
  auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // ordered_json keeps the order of the document, so this comparison fixes the order of the keys
  // as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "file_version", "product_version", "lastModifiedOn",
                                      "build_sha", "compiled_on", "running_since"}));
  EXPECT_EQ(j["lastModifiedOn"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["file_version"], "1.0.380.0");
  EXPECT_EQ(j["name"], version::GetMetadata().StringFileInfo.OriginalFilename);
#ifdef _WIN32
  EXPECT_EQ(j["name"], "larkspan-gateway-plugin.exe");
#else
  EXPECT_EQ(j["name"], "larkspan-gateway-plugin");
#endif
  // A build from a checkout names its commit.
  if (std::filesystem::exists(std::filesystem::path(GATEWAY_SOURCE_DIR) / ".git")) {
    const std::string sha = j["build_sha"];
    EXPECT_EQ(sha.size(), 40u) << sha;
    EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos) << sha;
  }
}

TEST(CommandLine, BuildTimeParsing) {
  auto t = version::ParseRFC1123Z("Tue, 05 Mar 2024 17:04:09 +0130");
  ASSERT_TRUE(t.has_value());
  // 17:04:09 at +0130 is an hour and a half ahead of UTC, which gives 15:34:09Z.
  EXPECT_EQ(util::FormatRFC3339(*t), "2024-03-05T15:34:09Z");
  EXPECT_FALSE(version::ParseRFC1123Z("2024-03-05").has_value());
  // The layout is right here but Foo is no month, so the month name must be checked too.
  EXPECT_FALSE(version::ParseRFC1123Z("Tue, 05 Foo 2024 17:04:09 +0000").has_value());
}

}  // namespace
