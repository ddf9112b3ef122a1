#include "plugin/protocol/http/client_http.h"

#include <gtest/gtest.h>

#include "plugin/protocol/http/message.h"
#include "support/agentlink_streams.h"

using namespace std::string_literals;
using testsupport::StringReader;
using testsupport::StringWriter;

namespace {

// Sets the fields in an order that is not sorted, X-Request-Id before the Corvane ones for
// instance, so that the expected text proves the sorting. The body is 14 bytes long, which is the
// Content-Length the test expects.
protocol::Request ReportRequest(std::string path) {
  protocol::Request req{.Path = std::move(path), .Body = "{\n   \"a\": 1\n}\n"};
  req.Headers.SetKeyValue("User-Agent", "longRunningPlugin");
  req.Headers.SetKeyValue("Content-Type", "text/json");
  req.Headers.SetKeyValue("Corvane-Plugin-Path", "../plugin/gateway/larkspan-gateway-plugin");
  req.Headers.SetKeyValue("X-Request-Id", "GATEWAY-PLUGIN");
  req.Headers.SetKeyValue("Corvane-Platform-Message", "true");
  req.Headers.SetKeyValue("Corvane-Plugin-Broker-Path", "");
  req.Headers.SetKeyValue("Corvane-Plugin-Task-Body", "{\"a\":1}");
  return req;
}

TEST(SendRequest, WritesFixedFieldsFirstThenTheRestInByteOrder) {
  auto out = std::make_shared<StringWriter>();
  auto client = protocol::http::NewClientHTTP(out, std::make_shared<StringReader>(""));
  // The returned error converts to false on success, hence ASSERT_FALSE for a call that must work.
  ASSERT_FALSE(client->SendRequest(ReportRequest("/agent/data")));
  // Host is written even though the path names no host, and a header with an empty value keeps its
  // line. User-Agent belongs to the fixed fields; the sorted part starts at Content-Type.
  EXPECT_EQ(out->Text(),
            "POST /agent/data HTTP/1.1\r\n"
            "Host: \r\n"
            "User-Agent: longRunningPlugin\r\n"
            "Content-Length: 14\r\n"
            "Content-Type: text/json\r\n"
            "Corvane-Platform-Message: true\r\n"
            "Corvane-Plugin-Broker-Path: \r\n"
            "Corvane-Plugin-Path: ../plugin/gateway/larkspan-gateway-plugin\r\n"
            "Corvane-Plugin-Task-Body: {\"a\":1}\r\n"
            "X-Request-Id: GATEWAY-PLUGIN\r\n"
            "\r\n"
            "{\n   \"a\": 1\n}\n");
  // Header and body must go out together in a single write.
  EXPECT_EQ(out->Writes(), 1);
}

TEST(SendRequest, TargetForms) {
  struct Case {
    std::string path, requestLine, host;
  };
  for (const auto& c : std::vector<Case>{
           {"/data?x=1", "POST /data?x=1 HTTP/1.1\r\n", "Host: \r\n"},
           {"/a b", "POST /a%20b HTTP/1.1\r\n", "Host: \r\n"},
           {"/x#frag", "POST /x HTTP/1.1\r\n", "Host: \r\n"},
           {"http://agent/report", "POST /report HTTP/1.1\r\n", "Host: agent\r\n"},
           {"data", "POST data HTTP/1.1\r\n", "Host: \r\n"},
       }) {
    SCOPED_TRACE(c.path);
    auto out = std::make_shared<StringWriter>();
    auto client = protocol::http::NewClientHTTP(out, std::make_shared<StringReader>(""));
    protocol::Request req{.Path = c.path};
    req.Headers.SetKeyValue("Content-Length", "999");  // never a second, wrong length
    // Lower case on purpose: the caller's host must be left out whatever its case, since Host
    // comes from the path alone.
    req.Headers.SetKeyValue("host", "other");
    ASSERT_FALSE(client->SendRequest(req));
    EXPECT_EQ(out->Text(), c.requestLine + c.host + "Content-Length: 0\r\n\r\n");
  }
}

TEST(SendRequest, EmptyOrMalformedTargetFailsWithNothingWritten) {
  // The third path would add a header line of its own if it were written as it stands; the others
  // are empty, have a broken escape or lack a scheme before the colon.
  for (const std::string path : {""s, "/a%zz"s, "/a\r\nX: y"s, ":nothing"s, "http://h/%"s}) {
    SCOPED_TRACE(path);
    auto out = std::make_shared<StringWriter>();
    auto client = protocol::http::NewClientHTTP(out, std::make_shared<StringReader>(""));
    EXPECT_TRUE(client->SendRequest(ReportRequest(path)));
    // Holds only if the target is checked before the first byte is written.
    EXPECT_EQ(out->Text(), "");
  }
}

TEST(SendRequest, WriteFailureIsReturned) {
  const auto broken = errors::Error::New("broken pipe");
  auto client = protocol::http::NewClientHTTP(std::make_shared<StringWriter>(broken),
                                              std::make_shared<StringReader>(""));
  EXPECT_EQ(client->SendRequest(ReportRequest("/d")), broken);
}

TEST(ReceiveResponse, BodyByLengthChunksOrEndOfConnection) {
  struct Case {
    std::string name, wire, body, txn;
    int status;
  };
  const std::vector<Case> cases = {
      {"no length: read to the end",
       "HTTP/1.1 200 OK\r\nX-Request-Id: t-1\r\n\r\nuntil the agent\r\ncloses",
       "until the agent\r\ncloses", "t-1", 200},
      {"no length, no body", "HTTP/1.1 200 OK\r\nx-request-id: t-2\r\n\r\n", "", "t-2", 200},
      {"content length", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\nabcEXTRA",
       "abc", "", 500},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "abc", "", 200},
      {"HTTP/1.0", "HTTP/1.0 404 Not Found\r\n\r\nnope", "nope", "", 404},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{0}, std::size_t{2}}) {
      SCOPED_TRACE(c.name);
      auto client = protocol::http::NewClientHTTP(std::make_shared<StringWriter>(),
                                                  std::make_shared<StringReader>(c.wire, chunk));
      auto resp = client->ReceiveResponse();
      ASSERT_TRUE(resp.has_value()) << resp.error().Text();
      EXPECT_EQ(resp->Status, c.status);
      ASSERT_TRUE(resp->Body.has_value());
      EXPECT_EQ(*resp->Body, c.body);
      EXPECT_EQ(resp->TransactionID, c.txn);
    }
  }
}

TEST(ReceiveResponse, IncompleteOrBrokenRepliesFail) {
  const auto broken = errors::Error::New("pipe broke");
  struct Case {
    std::string name, wire;
    errors::Error end, want;  // want empty: any error but not success
  };
  const std::vector<Case> cases = {
      {"nothing at all", "", errors::EndOfStream(), errors::UnexpectedEndOfStream()},
      {"status line cut", "HTTP/1.1 20", errors::EndOfStream(), errors::UnexpectedEndOfStream()},
      {"headers cut", "HTTP/1.1 200 OK\r\nX-Request-Id: a\r\n", errors::EndOfStream(),
       errors::UnexpectedEndOfStream()},
      {"body cut", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", errors::EndOfStream(),
       errors::UnexpectedEndOfStream()},
      {"read error in the body", "HTTP/1.1 200 OK\r\n\r\nabc", broken, broken},
      {"garbage", "SSH-2.0-OpenSSH\r\n\r\n", errors::EndOfStream(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = protocol::http::NewClientHTTP(std::make_shared<StringWriter>(),
                                                std::make_shared<StringReader>(c.wire, 0, c.end));
    auto resp = client->ReceiveResponse();
    ASSERT_FALSE(resp.has_value());
    if (c.want) EXPECT_EQ(resp.error(), c.want) << resp.error().Text();
  }
}

TEST(ReceiveResponse, DeclaredLengthOverTheLimitFailsBeforeAnyBodyIsKept) {
  // Found by fuzzing: with body bytes already buffered, the length check must not be skipped.
  for (const std::string length :
       {"80000001830395665", "00000000000000000000000000000080000001830395665", "67108865"}) {
    SCOPED_TRACE(length);
    auto client = protocol::http::NewClientHTTP(
        std::make_shared<StringWriter>(),
        std::make_shared<StringReader>("HTTP/1.1 500 X\r\nContent-Length: " + length +
                                       "\r\n\r\nabc"));
    auto resp = client->ReceiveResponse();
    ASSERT_FALSE(resp.has_value());
    EXPECT_NE(resp.error(), errors::UnexpectedEndOfStream()) << resp.error().Text();
  }
}

TEST(ReceiveResponse, EndlessBodyIsCutAtTheLimit) {
  class Endless final : public io::Reader {
   public:
    errors::Result<std::size_t> Read(std::span<char> buf) override {
      static const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
      std::size_t n = 0;
      while (n < buf.size()) buf[n++] = pos_ < head.size() ? head[pos_++] : 'z';
      total += n;
      return n;
    }
    std::size_t total = 0;

   private:
    std::size_t pos_ = 0;
  };
  auto in = std::make_shared<Endless>();
  auto resp =
      protocol::http::NewClientHTTP(std::make_shared<StringWriter>(), in)->ReceiveResponse();
  ASSERT_FALSE(resp.has_value());
  EXPECT_LT(in->total, protocol::http::kMaxBodyBytes + 128 * 1024);
}

}  // namespace
