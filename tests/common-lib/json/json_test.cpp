/*
 * Checks that one JSON value comes out with the same key order and escaping whether it is written
 * indented to a stream or compactly to a string, and that failures carry a code and their cause.
 * Serialize returns an error that is empty on success, hence the ASSERT_FALSE around it, while the
 * other two return a result to test before use.
 */
#include "json/json.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exception/exception.h"
#include "support/agentlink_streams.h"

namespace {

// The keys are deliberately not in alphabetical order, so a sorting writer would fail the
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
  // These bytes are U+2028 and U+2029 in UTF-8, which must come out as escapes. The lone 0xff
  // below is never valid UTF-8 and becomes U+FFFD instead of failing the call.
  v["sep"] = "\xe2\x80\xa8\xe2\x80\xa9";
  v["bad"] = "\xff";
  auto text = json::Marshal(v);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"zeta\":\"first key\",\"trace\":\"a\\u003cb\\u003e\\u0026c\",\"list\":[1,2],\"empty\":{},"
            "\"sep\":\"\\u2028\\u2029\",\"bad\":\"\xef\xbf\xbd\"}");
  // What we write reads back as the same value.
  auto back = nlohmann::ordered_json::parse(*text);
  EXPECT_EQ(back["trace"], "a<b>&c");
}

TEST(WriteByteStream, SameBytesAsSerializeAlsoPastTheBuffer) {
  json::Value v;
  v["big"] = std::string(10000, 'x');
  // Written after the long string, this shows that escaping still works past the buffer.
  v["small"] = "<";
  auto bytes = json::WriteByteStream(v);
  ASSERT_TRUE(bytes.has_value());
  testsupport::StringWriter direct;
  ASSERT_FALSE(json::Serialize(direct, v));
  EXPECT_EQ(*bytes, direct.Text());
}

TEST(Serialize, FailuresCarryTheirCode) {
  json::Value v;
  // JSON has no form for NaN, so the value itself makes the call fail.
  v["n"] = std::nan("");
  auto bytes = json::WriteByteStream(v);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().Text(), "ErrJSONFailedToSerialize");
  ASSERT_NE(bytes.error().As<exception::Exception>(), nullptr);
  EXPECT_TRUE(bytes.error().Unwrap());

  const auto broken = errors::Error::New("disk full");
  // Here the value is good and the writer fails, so its error must be found under the JSON code.
  testsupport::StringWriter failing(broken);
  auto err = json::Serialize(failing, Record());
  EXPECT_EQ(err.Text(), "ErrJSONFailedToSerialize");
  EXPECT_TRUE(err.Is(broken));
}

}  // namespace
