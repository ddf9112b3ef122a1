#include "plugin/protocol/http/server_http.h"

#include <gtest/gtest.h>

#include "plugin/protocol/http/message.h"
#include "support/agentlink_streams.h"

using namespace std::string_literals;
using testsupport::StringReader;
using testsupport::StringWriter;

namespace {

std::shared_ptr<protocol::Server> ServerOn(std::shared_ptr<io::Reader> in,
                                           std::shared_ptr<io::Writer> out = nullptr) {
  protocol::http::ServerHTTPFactory factory;
  return factory.GetServer(std::move(in), out ? std::move(out) : std::make_shared<StringWriter>());
}

// Builds a new server for each call, so no buffered bytes carry over from one request to the next.
errors::Result<protocol::Request> Parse(const std::string& wire, std::size_t chunk = 0) {
  return ServerOn(std::make_shared<StringReader>(wire, chunk))->ReceiveRequest();
}

// ---- reading requests ----

TEST(ReceiveRequest, WellFormedRequests) {
  struct Case {
    std::string name, wire, path, body;
    protocol::Headers headers;
  };
  const std::vector<Case> cases = {
      {"no body", "GET /shutdown HTTP/1.1\r\nHost: \r\n\r\n", "/shutdown", "", {{"Host", {""}}}},
      {"content length",
       "POST /stats HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       "/stats",
       "hello",
       {{"Content-Length", {"5"}}}},
      {"chunked",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       "/p",
       "hello world",
       {{"Transfer-Encoding", {"chunked"}}}},
      {"query kept in path", "GET /stats?x=1&y=%20 HTTP/1.1\r\n\r\n", "/stats?x=1&y=%20", "", {}},
      {"empty query kept", "GET /stats? HTTP/1.1\r\n\r\n", "/stats?", "", {}},
      {"canonical names",
       "GET / HTTP/1.1\r\nx-request-id: abc\r\nCONTENT-type: text/json\r\n\r\n",
       "/",
       "",
       {{"X-Request-Id", {"abc"}}, {"Content-Type", {"text/json"}}}},
      {"repeated field",
       "GET / HTTP/1.1\r\nAccept: a\r\naccept: b\r\n\r\n",
       "/",
       "",
       {{"Accept", {"a", "b"}}}},
      {"valid escapes kept", "GET /a%2fb%41 HTTP/1.1\r\n\r\n", "/a%2fb%41", "", {}},
      {"raw bytes escaped", "GET /caf\xc3\xa9/x!y HTTP/1.1\r\n\r\n", "/caf%C3%A9/x%21y", "", {}},
      {"absolute form", "GET HTTP://agent:80/x?q HTTP/1.1\r\n\r\n", "http://agent:80/x?q", "", {}},
      {"HTTP/1.0",
       "POST /x HTTP/1.0\r\nContent-Length: 2\r\n\r\nok",
       "/x",
       "ok",
       {{"Content-Length", {"2"}}}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(c.name + (chunk ? " (byte by byte)" : ""));
      auto req = Parse(c.wire, chunk);
      ASSERT_TRUE(req.has_value()) << req.error().Text();
      EXPECT_EQ(req->Path, c.path);
      EXPECT_EQ(req->Body, c.body);
      EXPECT_EQ(req->Headers, c.headers);
      EXPECT_TRUE(req->Params.empty());
      EXPECT_EQ(req->Route, nullptr);
      EXPECT_TRUE(req->TransactionID.empty());
    }
  }
}

TEST(ReceiveRequest, QueryMakesThePathDifferFromTheBarePath) {
  auto req = Parse("POST /statistics?full=1 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(req.has_value());
  // Path includes the query, so code comparing it with a bare path gets no match for such a
  // request.
  EXPECT_NE(req->Path, "/statistics");
}

TEST(ReceiveRequest, EndOfStreamBeforeFirstByteIsTheEndOfStreamError) {
  auto req = Parse("");
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error(), errors::EndOfStream());
}

TEST(ReceiveRequest, BrokenRequestsAreParseErrors) {
  struct Case {
    std::string name, wire;
    bool truncated;  // ends early: the unexpected-end error
  };
  const std::vector<Case> cases = {
      {"request line cut", "GET /x HT", true},
      {"headers cut", "GET /x HTTP/1.1\r\nHost: a\r\n", true},
      {"body cut", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true},
      {"chunk cut", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true},
      {"garbage", "\x01\x02 garbage garbage\r\n\r\n", false},
      {"no version", "GET /x\r\n\r\n", false},
      {"space in target", "GET /a b HTTP/1.1\r\n\r\n", false},
      {"HTTP/2.0", "GET /x HTTP/2.0\r\n\r\n", false},
      {"bad escape", "GET /a%zz HTTP/1.1\r\n\r\n", false},
      {"relative target", "GET shutdown HTTP/1.1\r\n\r\n", false},
      {"bad header name", "GET /x HTTP/1.1\r\nBad Name: v\r\n\r\n", false},
      {"bad content length", "POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n", false},
      {"two content lengths",
       "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false},
      {"bad chunk size", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Parse(c.wire);
    ASSERT_FALSE(req.has_value());
    EXPECT_NE(req.error(), errors::EndOfStream());
    EXPECT_EQ(req.error() == errors::UnexpectedEndOfStream(), c.truncated) << req.error().Text();
  }
}

// Produces an endless stream of one byte, counting what it hands out.
class EndlessReader final : public io::Reader {
 public:
  EndlessReader(std::string prefix, char fill) : prefix_(std::move(prefix)), fill_(fill) {}
  // Hands out the prefix first, then the fill byte, and always fills the whole buffer. It never
  // reports an end or an error, so a test using it finishes only if the server stops by itself.
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = 0;
    while (n < buf.size()) buf[n++] = pos_ < prefix_.size() ? prefix_[pos_++] : fill_;
    total_ += n;
    return n;
  }
  std::size_t total_ = 0;

 private:
  std::string prefix_;
  std::size_t pos_ = 0;
  char fill_;
};

TEST(ReceiveRequest, OversizedMessagesFailWithoutReadingThemWhole) {
  {
    SCOPED_TRACE("endless header line");
    auto in = std::make_shared<EndlessReader>("GET /x HTTP/1.1\r\nX-Big: ", 'a');
    auto req = ServerOn(in)->ReceiveRequest();
    ASSERT_FALSE(req.has_value());
    EXPECT_LT(in->total_, protocol::http::kMaxHeaderBytes + 64 * 1024);
  }
  {
    SCOPED_TRACE("declared body over the limit");
    for (const std::string length : {"100000000", "80000001830395665", "67108865"}) {
      auto req = Parse("POST /x HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\nabc");
      ASSERT_FALSE(req.has_value());
      EXPECT_NE(req.error(), errors::UnexpectedEndOfStream()) << req.error().Text();
    }
  }
  {
    SCOPED_TRACE("endless chunk");
    auto in = std::make_shared<EndlessReader>(
        "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffff\r\n", 'b');
    auto req = ServerOn(in)->ReceiveRequest();
    ASSERT_FALSE(req.has_value());
    EXPECT_LT(in->total_, protocol::http::kMaxBodyBytes + 64 * 1024);
  }
}

TEST(ReceiveRequest, ReadErrorsAreReturnedAsTheyAre) {
  const auto broken = errors::Error::New("pipe broke");
  auto req =
      ServerOn(std::make_shared<StringReader>("GET /x HTTP/1.1\r\n", 0, broken))->ReceiveRequest();
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error(), broken);
}

TEST(ReceiveRequest, ReadsInBufferSizedPiecesAndKeepsWhatFollows) {
  const std::string two =
      "POST /a HTTP/1.1\r\nContent-Length: 1\r\n\r\n1POST /b HTTP/1.1\r\nContent-Length: "
      "1\r\n\r\n2";
  auto in = std::make_shared<StringReader>(two);
  auto server = ServerOn(in);
  auto first = server->ReceiveRequest();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(in->Reads(), 1);  // one buffered read, not one per byte
  auto second = server->ReceiveRequest();
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(first->Path + first->Body, "/a1");
  EXPECT_EQ(second->Path + second->Body, "/b2");
  EXPECT_EQ(server->ReceiveRequest().error(), errors::EndOfStream());
}

TEST(ReceiveRequest, RegisteredRoutesMatchWithPathVariables) {
  auto server = ServerOn(std::make_shared<StringReader>(
      "GET /items/42/detail?x=1 HTTP/1.1\r\n\r\nGET /items HTTP/1.1\r\n\r\n"));
  // Both patterns fit /items/42/detail. The first, which spells out "detail", is expected to win,
  // so the parameters hold id=42 and no "part". The query takes no part in the matching.
  server->RegisterRoutes({{"/items/{id}/detail", nullptr}, {"/items/{id}/{part}", nullptr}});
  auto req = server->ReceiveRequest();
  ASSERT_TRUE(req.has_value());
  ASSERT_NE(req->Route, nullptr);
  EXPECT_EQ(req->Route->Path, "/items/{id}/detail");
  EXPECT_EQ(req->PathParams, (std::map<std::string, std::string>{{"id", "42"}}));
  auto unmatched = server->ReceiveRequest();
  ASSERT_TRUE(unmatched.has_value());
  // A request that fits no route is still delivered, with a null Route, and is not an error.
  EXPECT_EQ(unmatched->Route, nullptr);
}

// ---- writing replies ----

std::string Written(const protocol::Response& resp) {
  auto out = std::make_shared<StringWriter>();
  auto server = ServerOn(std::make_shared<StringReader>(""), out);
  // EXPECT is needed here, because the ASSERT macros of GoogleTest work only in functions that
  // return void.
  EXPECT_FALSE(server->SendResponse(resp));
  // Status line, headers and body must leave in one write, also when the body is empty.
  EXPECT_EQ(out->Writes(), 1);
  return out->Text();
}

TEST(SendResponse, WritesTheReplyByteForByte) {
  protocol::Response resp{.Body = "DONE", .Status = 200};
  resp.Headers.SetKeyValue("Content-Type", "text/json");
  // The reply carries no Content-Length; "Connection: close" tells the client that the body ends
  // with the connection. X-Request-Id is written even when there is no transaction id.
  EXPECT_EQ(Written(resp),
            "HTTP/1.1 200 OK\r\n"
            "Connection: close\r\n"
            "Content-Type: text/json\r\n"
            "X-Request-Id: \r\n"
            "\r\n"
            "DONE");
}

TEST(SendResponse, HeadersInByteOrderWithTransactionAndOneLinePerValue) {
  protocol::Response resp{.Body = "{}", .Status = 500, .TransactionID = "8c0e"};
  // Must lose against the TransactionID of the response, so only "8c0e" appears.
  resp.Headers.SetKeyValue("X-Request-Id", "stale");
  resp.Headers.SetKeyValue("Corvane-Plugin-Persist-Data", "true");
  resp.Headers.SetKeyValue("Content-Type", "text/json");
  resp.Headers.SetKeyValues("Accept", {"a", "b"});
  // Each of the two line-break characters becomes a blank, which gives "/b  Injected: yes" with
  // two blanks and keeps the text inside one header line.
  resp.Headers.SetKeyValue("Corvane-Plugin-Broker-Path", "/b\r\nInjected: yes");
  resp.Headers.SetKeyValue("Content-Length", "99");  // the reply has no length field
  EXPECT_EQ(Written(resp),
            "HTTP/1.1 500 Internal Server Error\r\n"
            "Connection: close\r\n"
            "Accept: a\r\n"
            "Accept: b\r\n"
            "Content-Type: text/json\r\n"
            "Corvane-Plugin-Broker-Path: /b  Injected: yes\r\n"
            "Corvane-Plugin-Persist-Data: true\r\n"
            "X-Request-Id: 8c0e\r\n"
            "\r\n"
            "{}");
}

TEST(SendResponse, SniffsAMediaTypeOnlyWhenMissing) {
  EXPECT_NE(Written({.Body = "plain words", .Status = 200})
                .find("Content-Type: text/plain; charset=utf-8\r\n"),
            std::string::npos);
  EXPECT_NE(Written({.Body = "\x1f\x8b\x08zz", .Status = 200})
                .find("Content-Type: application/x-gzip\r\n"),
            std::string::npos);
  EXPECT_EQ(Written({.Status = 204}),
            "HTTP/1.1 204 No Content\r\nConnection: close\r\nX-Request-Id: \r\n\r\n");
  EXPECT_EQ(Written({.Status = 299}),
            "HTTP/1.1 299 status code 299\r\nConnection: close\r\nX-Request-Id: \r\n\r\n");
}

TEST(SendResponse, ErrorReplyRoundTripsThroughTheReplyReader) {
  protocol::Response resp{.Body = "partial", .Status = 200};
  // Called after the body is set, because SetError folds the existing body into the error reply
  // and replaces the status 200.
  resp.SetError(500, errors::Error::New("ErrGatewayMsgListener"));
  const std::string wire = Written(resp);
  std::string carry;
  StringReader in(wire);
  auto back = protocol::http::ReadResponse(in, carry);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Status, 500);
  EXPECT_EQ(back->Headers.GetKeyValue("Corvane-Plugin-Error-Code"), "ErrGatewayMsgListener");
  EXPECT_EQ(back->Headers.GetKeyValue("Content-Type"), "text/plain");
  // The error text comes first, then the earlier body in Base64: "partial" becomes "cGFydGlhbA==".
  // Without a length field the reader takes everything up to the end of the text.
  EXPECT_EQ(*back->Body, "ErrGatewayMsgListener\nContent (Base64 Encoded):\ncGFydGlhbA==");
}

TEST(SendResponse, WriteFailuresAreReturned) {
  const auto broken = errors::Error::New("file has already been closed");
  auto server =
      ServerOn(std::make_shared<StringReader>(""), std::make_shared<StringWriter>(broken));
  EXPECT_EQ(server->SendResponse({.Status = 200}), broken);
}

}  // namespace
