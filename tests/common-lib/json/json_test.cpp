/*
 * Pins the exact bytes the JSON writers produce, since the expectations compare whole texts and
 * not parsed values. One sample object goes through the indented and the compact form, so both are
 * held to the same key order and markup escaping. The string escaper is then driven directly over
 * a table of inputs, and failures are checked for their code and their cause.
 */
#include "json/json.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exception/exception.h"
#include "support/agentlink_streams.h"

namespace {

// The keys are deliberately out of alphabetical order, so a writer that sorted them would fail the
// comparisons.
json::Value Record() {
  json::Value v;
  v["zeta"] = "first key";
  v["trace"] = "a<b>&c";
  v["list"] = json::Value::array({1, 2});
  v["empty"] = json::Value::object();
  return v;
}

TEST(Serialize, IndentsByThreeBlanksKeepsKeyOrderAndEscapesMarkup) {
  testsupport::StringWriter out;
  ASSERT_FALSE(json::Serialize(out, Record()));
  // The indented form ends with a newline; the compact one from Marshal does not.
  EXPECT_EQ(out.Text(),
            "{\n"
            "   \"zeta\": \"first key\",\n"
            "   \"trace\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "   \"list\": [\n"
            "      1,\n"
            "      2\n"
            "   ],\n"
            "   \"empty\": {}\n"
            "}\n");
}

TEST(Marshal, CompactWithTheSameEscaping) {
  json::Value v = Record();
  v["sep"] = "\xe2\x80\xa8\xe2\x80\xa9";
  v["bad"] = "\xff";
  auto text = json::Marshal(v);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      *text,
      "{\"zeta\":\"first key\",\"trace\":\"a\\u003cb\\u003e\\u0026c\",\"list\":[1,2],\"empty\":{},"
      "\"sep\":\"\\u2028\\u2029\",\"bad\":\"\xef\xbf\xbd\"}");
  // What we write reads back as the same value.
  auto back = nlohmann::ordered_json::parse(*text);
  EXPECT_EQ(back["trace"], "a<b>&c");
}

TEST(WriteByteStream, SameBytesAsSerializeAlsoPastTheBuffer) {
  json::Value v;
  v["big"] = std::string(10000, 'x');
  v["small"] = "<";
  auto bytes = json::WriteByteStream(v);
  ASSERT_TRUE(bytes.has_value());
  testsupport::StringWriter direct;
  ASSERT_FALSE(json::Serialize(direct, v));
  EXPECT_EQ(*bytes, direct.Text());
}

TEST(Serialize, FailuresCarryTheirCode) {
  json::Value v;
  // JSON has no notation for NaN, so this value cannot be written.
  v["n"] = std::nan("");
  auto bytes = json::WriteByteStream(v);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().Text(), "ErrJSONFailedToSerialize");
  ASSERT_NE(bytes.error().As<exception::Exception>(), nullptr);
  EXPECT_TRUE(bytes.error().Unwrap());

  const auto broken = errors::Error::New("disk full");
  testsupport::StringWriter failing(broken);
  auto err = json::Serialize(failing, Record());
  EXPECT_EQ(err.Text(), "ErrJSONFailedToSerialize");
  // The text shows only the code, so the writer's own error must stay reachable through the chain.
  EXPECT_TRUE(err.Is(broken));
}

TEST(AppendString, EscapesPerControlAndPerByte) {
  const struct {
    std::string in, plain, embedSafe;
  } cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t\b\f\x1f", R"("\n\r\t\u0008\u000c\u001f")", R"("\n\r\t\u0008\u000c\u001f")"},
      {"<a>&", R"("<a>&")", R"("\u003ca\u003e\u0026")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Stray continuation, truncated sequence, overlong form, surrogate, beyond U+10FFFF.
      {"\x80|\xe2\x82|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80",
       R"("\ufffd|\ufffd\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd|\ufffd\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\"", R"("\u2028")"},
  };
  for (const auto& c : cases) {
    std::string s, p;
    json::AppendString(s, c.in, false);
    json::AppendString(p, c.in, true);
    EXPECT_EQ(s, c.plain) << c.in;
    EXPECT_EQ(p, c.embedSafe) << c.in;
  }
  // What the text already holds stays as it is.
  std::string after = "<{";
  json::AppendString(after, "<", true);
  EXPECT_EQ(after, "<{\"\\u003c\"");
}

}  // namespace
