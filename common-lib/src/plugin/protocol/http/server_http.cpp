/*
 * Reads requests from one stream, attaches the matching route and writes replies to another.
 * ReceiveRequest parses the message and then asks the Router, which exists only once
 * RegisterRoutes has been called; before that, requests come back without a route being looked up.
 * Bytes read past a request wait in carry_ for the next one, which ties that string to the current
 * input stream.
 */
#include "plugin/protocol/http/server_http.h"

#include <string>
#include <vector>

#include "plugin/protocol/http/message.h"

namespace protocol::http {
namespace {

// Keeps empty pieces: "/a/" gives "", "a", "" while "/a" gives "", "a", so a trailing slash makes
// a different path. An empty path gives one empty segment.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    out.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Path templates: literal segments and "{name}" segments that match any one non-empty segment.
// Routes are tried in the order they were registered; the first match wins.
class Router {
 public:
  void Add(std::shared_ptr<const Route> route) {
    // Braces evaluate left to right, so the path is split before route is moved from. The views
    // stay valid because the entry keeps that same Route alive.
    entries_.push_back({Segments(route->Path), std::move(route)});
  }

  std::shared_ptr<const Route> Match(std::string_view path,
                                     std::map<std::string, std::string>& vars) const {
    const auto q = path.find('?');
    const auto segments = Segments(path.substr(0, q));
    for (const auto& e : entries_) {
      if (e.pattern.size() != segments.size()) continue;
      std::map<std::string, std::string> found;
      bool ok = true;
      for (std::size_t i = 0; ok && i < segments.size(); ++i) {
        const std::string_view p = e.pattern[i];
        // "{}" is too short and stays a literal. Template "/v1/{id}" on "/v1/7?x=1" stores id =
        // "7"; a name used twice keeps its first value.
        if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
          ok = !segments[i].empty();
          if (ok) found.emplace(std::string(p.substr(1, p.size() - 2)), std::string(segments[i]));
        } else {
          ok = p == segments[i];
        }
      }
      if (ok) {
        // Written only on a full match, so failed candidates leave vars untouched.
        vars = std::move(found);
        return e.route;
      }
    }
    return nullptr;
  }

 private:
  struct Entry {
    std::vector<std::string_view> pattern;  // views into route->Path
    std::shared_ptr<const Route> route;
  };
  std::vector<Entry> entries_;
};

class ServerHTTP final : public Server {
 public:
  ServerHTTP(std::shared_ptr<io::Reader> in, std::shared_ptr<io::Writer> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  errors::Result<Request> ReceiveRequest() override {
    auto req = ReadRequest(*in_, carry_);
    if (!req) return req;
    if (router_) {
      if (auto route = router_->Match(req->Path, req->PathParams)) req->Route = std::move(route);
    }
    return req;
  }

  void RegisterRoutes(const std::vector<Route>& routes) override {
    if (!router_) router_ = std::make_unique<Router>();
    // Each route is copied, so the caller's vector may go away; a later call adds behind the
    // earlier routes.
    for (const auto& r : routes) router_->Add(std::make_shared<const Route>(r));
  }

  errors::Error SendResponse(const Response& resp) override {
    const std::string bytes = ResponseBytes(resp);
    auto n = io::WriteString(*out_, bytes);
    return n ? errors::Error() : n.error();
  }

  void SetReqRespStream(std::shared_ptr<io::Reader> in, std::shared_ptr<io::Writer> out) override {
    in_ = std::move(in);
    out_ = std::move(out);
    // Leftover bytes of the old input would otherwise be parsed as the start of the new stream's
    // first request.
    carry_.clear();
  }

 private:
  std::shared_ptr<io::Reader> in_;
  std::shared_ptr<io::Writer> out_;
  std::string carry_;  // bytes read past the last request
  std::unique_ptr<Router> router_;
};

}  // namespace

std::shared_ptr<Server> ServerHTTPFactory::GetServer(std::shared_ptr<io::Reader> in,
                                                     std::shared_ptr<io::Writer> out) {
  return NewServerHTTP(std::move(in), std::move(out));
}

std::shared_ptr<Server> NewServerHTTP(std::shared_ptr<io::Reader> in,
                                      std::shared_ptr<io::Writer> out) {
  return std::make_shared<ServerHTTP>(std::move(in), std::move(out));
}

}  // namespace protocol::http
