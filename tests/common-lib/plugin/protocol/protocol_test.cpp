#include "plugin/protocol/protocol.h"

#include <gtest/gtest.h>

#include "exception/exception.h"
#include "textfmt/textfmt.h"

using namespace std::string_literals;

namespace {

TEST(Headers, ValuesByExactName) {
  protocol::Headers h;
  EXPECT_EQ(h.GetKeyValue("X-Request-Id"), "");
  EXPECT_TRUE(h.GetKeyValues("X-Request-Id").empty());

  h.SetKeyValues("Accept", {"a", "b"});
  EXPECT_EQ(h.GetKeyValue("Accept"), "a");
  EXPECT_EQ(h.GetKeyValues("Accept"), (std::vector<std::string>{"a", "b"}));
  // No case folding in the table itself.
  EXPECT_EQ(h.GetKeyValue("accept"), "");

  h.SetKeyValue("Accept", "c");
  EXPECT_EQ(h.GetKeyValues("Accept"), (std::vector<std::string>{"c"}));

  h.SetKeyValues("Empty", {});
  // A name set to an empty list exists, yet GetKeyValue gives the same empty string as for a
  // missing name, so Has is what tells the two apart.
  EXPECT_TRUE(h.Has("Empty"));
  EXPECT_EQ(h.GetKeyValue("Empty"), "");
}

TEST(SetError, WithoutBodyCarriesTheDetailedErrorOnly) {
  const auto err = exception::New("ErrGatewayMsgListener",
                                  errors::Error::New("malformed HTTP request: bad method"));
  protocol::Response resp{.Status = 200};
  resp.SetError(500, err);

  EXPECT_EQ(resp.Status, 500);
  EXPECT_EQ(resp.Headers.GetKeyValue("Corvane-Plugin-Error-Code"), "ErrGatewayMsgListener");
  EXPECT_EQ(resp.Headers.GetKeyValue("Content-Type"), "text/plain");
  ASSERT_TRUE(resp.Body.has_value());
  EXPECT_EQ(*resp.Body, textfmt::Sprintf("%+v", err));
  EXPECT_NE(resp.Body->find("malformed HTTP request: bad method"), std::string::npos);
  EXPECT_EQ(resp.Body->find("Base64"), std::string::npos);
}

TEST(SetError, WithBodyAppendsTheOldBodyInBase64) {
  struct Case {
    std::string body, base64;
  };
  // The s suffix keeps the zero byte, so the second body is the three bytes 61 00 ff, which encode
  // to YQD/. A body that is present but empty still gets the Content line.
  for (const auto& c : std::vector<Case>{{"DONE", "RE9ORQ=="}, {"a\0\xff"s, "YQD/"}, {"", ""}}) {
    const auto err = errors::Error::New("handler failed");
    protocol::Response resp{.Body = c.body, .Status = 200};
    resp.SetError(500, err);
    EXPECT_EQ(*resp.Body, "handler failed\nContent (Base64 Encoded):\n" + c.base64);
    EXPECT_EQ(resp.Headers.GetKeyValue("Corvane-Plugin-Error-Code"), "handler failed");
  }
}

TEST(SetError, KeepsOtherHeadersAndReplacesContentType) {
  protocol::Response resp{.Status = 200};
  resp.Headers.SetKeyValue("Content-Type", "text/json");
  resp.Headers.SetKeyValue("Corvane-Plugin-Broker-Path", "/broker");
  resp.SetError(500, errors::Error::New("x"));
  EXPECT_EQ(resp.Headers.GetKeyValues("Content-Type"), (std::vector<std::string>{"text/plain"}));
  EXPECT_EQ(resp.Headers.GetKeyValue("Corvane-Plugin-Broker-Path"), "/broker");
}

}  // namespace
