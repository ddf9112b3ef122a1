// A tiny HTTP server on 127.0.0.1 for probing tests: each request's head is handed to a responder
// that returns the raw reply, or nothing to leave the connection unanswered until the server stops.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace testsupport {

class StubHTTPServer {
 public:
  using Responder = std::function<std::optional<std::string>(const std::string& requestHead)>;
  explicit StubHTTPServer(Responder respond);
  ~StubHTTPServer();
  StubHTTPServer(const StubHTTPServer&) = delete;
  StubHTTPServer& operator=(const StubHTTPServer&) = delete;

  unsigned short Port() const;
  // http://127.0.0.1:<port><path>
  std::string URL(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
