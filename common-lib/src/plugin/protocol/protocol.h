// Messages of the plug-in protocol spoken with the agent core: one request and one reply per pipe
// connection, framed as HTTP/1.1 by the implementation in plugin/protocol/http.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "runtime/io/io.h"

namespace protocol {

// Header names of the protocol.
inline constexpr std::string_view kHeaderRequestID = "X-Request-Id";
inline constexpr std::string_view kHeaderContentType = "Content-Type";
inline constexpr std::string_view kHeaderErrorCode = "Corvane-Plugin-Error-Code";
inline constexpr std::string_view kHeaderBrokerPath = "Corvane-Plugin-Broker-Path";
inline constexpr std::string_view kHeaderPersistData = "Corvane-Plugin-Persist-Data";
inline constexpr std::string_view kHeaderPluginPath = "Corvane-Plugin-Path";
inline constexpr std::string_view kHeaderTaskBody = "Corvane-Plugin-Task-Body";
inline constexpr std::string_view kHeaderPlatformMessage = "Corvane-Platform-Message";
inline constexpr std::string_view kHeaderUserAgent = "User-Agent";

using HeaderKey = std::string;

// Header fields by name. Names are kept exactly as stored (no case folding); names read from the
// wire arrive in canonical form ("X-Request-Id"). Iteration is in ascending byte order of names.
class Headers {
 public:
  using Map = std::map<HeaderKey, std::vector<std::string>, std::less<>>;

  Headers() = default;
  Headers(std::initializer_list<Map::value_type> init) : values_(init) {}

  // The first value, or "" when the name is absent or has no values.
  std::string GetKeyValue(std::string_view name) const;
  // All values; empty when absent.
  std::vector<std::string> GetKeyValues(std::string_view name) const;
  // Replaces the name's values with one value.
  void SetKeyValue(std::string_view name, std::string value);
  // Replaces the name's values with a list.
  void SetKeyValues(std::string_view name, std::vector<std::string> values);
  // Appends a value to the name's values.
  void AddKeyValue(std::string_view name, std::string value);
  void Delete(std::string_view name);
  bool Has(std::string_view name) const { return values_.find(name) != values_.end(); }

  bool empty() const { return values_.empty(); }
  std::size_t size() const { return values_.size(); }
  Map::const_iterator begin() const { return values_.begin(); }
  Map::const_iterator end() const { return values_.end(); }
  const Map& All() const { return values_; }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  Map values_;
};

// Query parameters: name to values.
using Parameters = std::map<std::string, std::vector<std::string>>;

struct Request;
struct Response;

using HandleRoute = std::function<errors::Result<Response>(const Request&)>;

// A registered route: a path template and its handler.
struct Route {
  std::string Path;
  HandleRoute Handle;
};

struct Request {
  // The request target written back in escaped form: path, then "?" and the query if any.
  std::string Path{};
  protocol::Headers Headers{};
  std::string Body{};
  Parameters Params{};
  // The registered route that matched, if any.
  std::shared_ptr<const protocol::Route> Route{};
  std::map<std::string, std::string> PathParams{};
  std::string TransactionID{};
};

using ResponseStatus = int;

struct Response {
  protocol::Headers Headers{};
  // Absent and empty differ: an error reply keeps a present body in Base64 (SetError).
  std::optional<std::string> Body{};
  ResponseStatus Status = 0;
  // Written as "X-Request-Id" on every reply; filled from that header when a reply is read.
  std::string TransactionID{};

  // Turns the response into an error reply: status, "Corvane-Plugin-Error-Code" = the error's
  // text, "Content-Type: text/plain", and a body made of the error's detailed form (%+v) followed,
  // when the response had a body, by "\nContent (Base64 Encoded):\n" and that body in Base64.
  void SetError(ResponseStatus status, const errors::Error& err);
};

// The server side of one connection: reads a request, writes the reply.
class Server {
 public:
  virtual ~Server() = default;
  // Reads one request. A stream that ends before the first byte gives errors::EndOfStream().
  virtual errors::Result<Request> ReceiveRequest() = 0;
  virtual void RegisterRoutes(const std::vector<Route>& routes) = 0;
  virtual errors::Error SendResponse(const Response& resp) = 0;
  virtual void SetReqRespStream(std::shared_ptr<io::Reader> in,
                                std::shared_ptr<io::Writer> out) = 0;
};

// Makes a server bound to a pair of streams.
class ServerFactory {
 public:
  virtual ~ServerFactory() = default;
  virtual std::shared_ptr<Server> GetServer(std::shared_ptr<io::Reader> in,
                                            std::shared_ptr<io::Writer> out) = 0;
};

}  // namespace protocol
