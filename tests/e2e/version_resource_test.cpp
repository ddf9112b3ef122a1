// The Windows executables carry the version record the gateway prints ("Version") as their version
// resource (what Explorer's Details and installers deciding by file version read), and their
// application manifest.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/version_resource.h"
#include "version/version.h"

namespace {

TEST(VersionResource, TheExecutablesCarryTheRecordTheGatewayPrints) {
#ifndef _WIN32
  // Returns from the test at run time; the code below is still compiled on other platforms, so it
  // must build there too.
  GTEST_SKIP() << "executables carry a version resource on Windows only";
#endif
  const auto printed = nlohmann::json::parse(version::VersionJSON(version::CreateVersion()));
  const auto& record = version::GetMetadata();
  const auto& fv = record.FixedFileInfo.FileVersion;
  const auto& pv = record.FixedFileInfo.ProductVersion;
  EXPECT_EQ(printed["name"], "larkspan-gateway-plugin.exe");
  EXPECT_FALSE(printed["build_sha"].get<std::string>().empty()) << "built from a checkout";

  struct Program {
    const char* file;
    const char* description;
  };
  for (const Program& prog : {Program{"larkspan-gateway-plugin.exe", "larkspan-gateway-plugin"},
                              Program{"agentcore.exe", "agentcore"}}) {
    SCOPED_TRACE(prog.file);
    auto res = platform::ReadVersionResource(std::string(GATEWAY_BINARY_DIR) + "/" + prog.file);
    // Fatal because res is dereferenced below; a failure here ends the whole test, leaving later
    // programs unchecked.
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    using V = std::array<std::uint16_t, 4>;
    // The explicit cast is needed because brace initialization rejects narrowing. Values above
    // 65535 wrap: 70000 would be compared as 4464.
    auto u16 = [](std::int64_t v) { return static_cast<std::uint16_t>(v); };
    EXPECT_EQ(res->FileVersion, (V{u16(fv.Major), u16(fv.Minor), u16(fv.Patch), u16(fv.Build)}));
    EXPECT_EQ(res->ProductVersion, (V{u16(pv.Major), u16(pv.Minor), u16(pv.Patch), u16(pv.Build)}));
    EXPECT_EQ(res->FileType, 1u);  // an application
    EXPECT_EQ(res->Language, 0x0409);
    EXPECT_EQ(res->CodePage, 1200);
    EXPECT_EQ(res->Strings["OriginalFilename"], prog.file);
    // The application manifest: started with its caller's rights, made for Windows 10 and 11.
    auto manifest =
        platform::ReadManifestResource(std::string(GATEWAY_BINARY_DIR) + "/" + prog.file);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().Text();
    // The pattern stops after the level attribute, so further attributes may follow it.
    EXPECT_NE(manifest->find(R"(<requestedExecutionLevel level="asInvoker")"), std::string::npos)
        << *manifest;
    EXPECT_NE(manifest->find(R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)"),
              std::string::npos);
    // The record describes the gateway alone, so its description is not expected of agentcore.exe.
    if (prog.file == printed["name"]) {
      EXPECT_EQ(res->Strings["FileDescription"], record.StringFileInfo.FileDescription);
    }
    EXPECT_EQ(res->Strings["FileDescription"], prog.description);
    EXPECT_EQ(res->Strings["FileVersion"], printed["file_version"]);
    EXPECT_EQ(res->Strings["ProductVersion"], printed["product_version"]);
    EXPECT_EQ(res->Strings["ProductName"], record.StringFileInfo.ProductName);
    EXPECT_EQ(res->Strings["LegalCopyright"], record.StringFileInfo.LegalCopyright);
  }
}

}  // namespace
