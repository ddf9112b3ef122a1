#include "support/agent_stand_in.h"

#include <algorithm>
#include <span>

#include "plugin/protocol/http/client_http.h"
#include "plugin/protocol/http/message.h"

namespace testsupport {

AgentStandIn::AgentStandIn(Options options)
    : options_(std::move(options)), answering_(!options_.holdReports) {
  auto server = namedpipes::GetPipeServer();
  if (!options_.loggingPipe.empty()) {
    auto l = server->CreatePipe(options_.loggingPipe, std::nullopt);
    if (l) {
      logListener_ = *l;
    } else {
      listenError_ = "cannot serve the logging pipe: " + l.error().Text();
    }
  }
  if (!options_.errorPipe.empty() && listenError_.empty()) {
    auto l = server->CreatePipe(options_.errorPipe, std::nullopt);
    if (l) {
      reportListener_ = *l;
    } else {
      listenError_ = "cannot serve the error-report pipe: " + l.error().Text();
    }
  }
  if (logListener_) logAccepting_ = std::thread([this] { acceptLogs(); });
  if (reportListener_) reportServing_ = std::thread([this] { acceptReports(); });
}

AgentStandIn::~AgentStandIn() {
  if (logListener_) (void)logListener_->Close();
  if (reportListener_) (void)reportListener_->Close();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    paused_ = false;
    for (auto& c : conns_) (void)c->Close();
  }
  changed_.notify_all();
  // The accepting threads add the readers: once they have ended, the list holds still.
  if (logAccepting_.joinable()) logAccepting_.join();
  if (reportServing_.joinable()) reportServing_.join();
  for (auto& t : readers_) t.join();
}

void AgentStandIn::Drain() {
  if (logListener_) (void)logListener_->Close();
  if (reportListener_) (void)reportListener_->Close();
  Resume();
  if (logAccepting_.joinable()) logAccepting_.join();
  if (reportServing_.joinable()) reportServing_.join();
  // The accepting threads add the readers: once they have ended, the list holds still.
  for (auto& t : readers_) t.join();
  readers_.clear();
  logListener_.reset();
  reportListener_.reset();
}

void AgentStandIn::Pause() {
  std::lock_guard lock(mu_);
  paused_ = true;
}

void AgentStandIn::Resume() {
  {
    std::lock_guard lock(mu_);
    paused_ = false;
  }
  changed_.notify_all();
}

std::string AgentStandIn::Text(std::size_t i) const {
  std::lock_guard lock(mu_);
  return i < texts_.size() ? texts_[i] : std::string();
}

std::string AgentStandIn::All() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& t : texts_) all += t;
  return all;
}

std::size_t AgentStandIn::Connections() const {
  std::lock_guard lock(mu_);
  return texts_.size();
}

bool AgentStandIn::Ended(std::size_t i) const {
  std::lock_guard lock(mu_);
  return i < ended_.size() && ended_[i];
}

std::vector<std::string> AgentStandIn::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

std::vector<std::string> AgentStandIn::ReportBodies() const {
  std::lock_guard lock(mu_);
  return reportBodies_;
}

bool AgentStandIn::WaitForReports(std::size_t n, std::chrono::seconds limit) const {
  std::unique_lock lock(mu_);
  return reported_.wait_for(lock, limit, [&] { return reports_.size() >= n; });
}

int AgentStandIn::ReportConnections() const {
  std::lock_guard lock(mu_);
  return reportConnections_;
}

void AgentStandIn::AnswerReports() {
  {
    std::lock_guard lock(mu_);
    answering_ = true;
  }
  changed_.notify_all();
}

void AgentStandIn::acceptAll(
    namedpipes::Listener& listener,
    const std::function<void(const std::shared_ptr<namedpipes::Conn>&)>& start) {
  for (;;) {
    auto conn = listener.Accept();
    if (!conn) return;
    // Tracked so that the destructor ends a connection that is never closed by the writer.
    std::lock_guard lock(mu_);
    if (stopping_) {
      (void)(*conn)->Close();
      return;
    }
    conns_.push_back(*conn);
    start(*conn);
  }
}

void AgentStandIn::acceptLogs() {
  acceptAll(*logListener_, [this](const std::shared_ptr<namedpipes::Conn>& c) {
    texts_.emplace_back();
    ended_.push_back(false);
    readers_.emplace_back([this, c, i = texts_.size() - 1] { readLog(*c, i); });
  });
}

void AgentStandIn::readLog(namedpipes::Conn& c, std::size_t i) {
  std::vector<char> buf(64 * 1024);
  std::string pending;  // the part of a line not ended yet, for onLogLine
  for (;;) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !paused_ || stopping_; });
      if (stopping_) return;
    }
    auto n = c.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) break;
    const std::string_view got(buf.data(), *n);
    logLines_ += static_cast<std::uint64_t>(std::count(got.begin(), got.end(), '\n'));
    if (options_.onLogLine) {
      pending.append(got);
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        options_.onLogLine(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
    }
    if (options_.keepLogs) {
      std::lock_guard lock(mu_);
      texts_[i].append(got);
    }
  }
  // A last line the writer did not end.
  if (!pending.empty()) {
    ++logLines_;
    options_.onLogLine(pending);
  }
  std::lock_guard lock(mu_);
  ended_[i] = true;
}

void AgentStandIn::acceptReports() {
  acceptAll(*reportListener_, [this](const std::shared_ptr<namedpipes::Conn>& c) {
    ++reportConnections_;
    readers_.emplace_back([this, c] { serveReport(*c); });
  });
}

void AgentStandIn::serveReport(namedpipes::Conn& c) {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return answering_ || stopping_; });
    if (stopping_) return;
  }
  std::string carry;
  auto req = protocol::http::ReadRequest(c, carry);
  if (!req) {
    if (options_.onUnreadableReport) options_.onUnreadableReport(req.error().Text());
    (void)c.Close();
    return;
  }
  const std::string record = req->Headers.GetKeyValue(protocol::kHeaderTaskBody);
  if (options_.onReport) options_.onReport(record);
  // Kept before the answer goes out: a sender that has its answer finds its report here.
  {
    std::lock_guard lock(mu_);
    reports_.push_back(record);
    reportBodies_.push_back(req->Body);
  }
  reported_.notify_all();
  if (!options_.reportReply.empty()) {
    (void)io::WriteString(c, options_.reportReply);
  } else {
    protocol::Response ok;
    ok.Status = 200;
    ok.Body = "";
    ok.Headers.SetKeyValue(protocol::kHeaderContentType, "text/json");
    ok.TransactionID = req->Headers.GetKeyValue(protocol::kHeaderRequestID);
    (void)io::WriteString(c, protocol::http::ResponseBytes(ok));
  }
  (void)c.Close();
}

std::optional<protocol::Response> AgentStandIn::Control(const std::string& pipe,
                                                        const std::string& path,
                                                        const std::string& userAgent,
                                                        std::chrono::seconds dialLimit) {
  auto conn = namedpipes::GetPipeClient()->DialPipe(pipe, dialLimit);
  if (!conn) return std::nullopt;
  auto client = protocol::http::NewClientHTTP(*conn, *conn);
  protocol::Request req;
  req.Path = path;
  req.Headers.SetKeyValue(protocol::kHeaderUserAgent, userAgent);
  std::optional<protocol::Response> out;
  if (!client->SendRequest(req)) {
    if (auto resp = client->ReceiveResponse()) out = *resp;
  }
  (void)(*conn)->Close();
  return out;
}

}  // namespace testsupport
