/*
 * Stands in for the process at the other end of the gateway's pipes. Two listener threads run from
 * construction to destruction: one gives each logging connection a reader thread that cuts the
 * stream into lines and looks for faults, the other answers error reports itself, one after
 * another. Control requests run on the caller's thread, each over a connection of its own. A mutex
 * covers the lists the threads share; the counters are atomic.
 */
#include "agent.h"

#include <chrono>
#include <span>
#include <stdexcept>

#include "plugin/protocol/http/client_http.h"
#include "plugin/protocol/http/server_http.h"

namespace soak {

Agent::Agent(std::string loggingPipe, std::string errorPipe, std::string controlPipe) : controlPipe_(std::move(controlPipe)) {
  auto server = namedpipes::GetPipeServer();
  auto logs = server->CreatePipe(loggingPipe, std::nullopt);
  auto errs = server->CreatePipe(errorPipe, std::nullopt);
  if (!logs || !errs) throw std::runtime_error("cannot serve the agent's pipes");
  logListener_ = *logs;
  errListener_ = *errs;
  logThread_ = std::thread([this] { ServeLogs(); });
  errThread_ = std::thread([this] { ServeReports(); });
}

Agent::~Agent() {
  (void)logListener_->Close();
  (void)errListener_->Close();
  // The listener threads add the readers: once they have ended, the list holds still.
  logThread_.join();
  errThread_.join();
  // Readers stay in their loop until Read fails, so closing the connections has to come before the
  // joins.
  for (auto& c : conns_) (void)c->Close();
  for (auto& t : threads_) t.join();
}

// A read can end inside a line, so the unfinished tail waits in `pending`: with "ab" held, "c\nde"
// yields the line "abc" and leaves "de".
void Agent::Scan(std::string& pending, const char* data, std::size_t n) {
  pending.append(data, n);
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    ++logLines_;
    const std::string_view line(pending.data() + start, nl - start);
    if (line.find("panic") != std::string_view::npos) {
      ++faultCount_;
      std::lock_guard lock(mu_);
      // `faultCount_` goes on counting after the list is full at 20. The text is copied because
      // `line` points into `pending`, which is erased below.
      if (faults_.size() < 20) faults_.emplace_back(line.substr(0, 600));
    }
  }
  pending.erase(0, start);
}

void Agent::ServeLogs() {
  while (true) {
    auto conn = logListener_->Accept();
    if (!conn) return;
    std::lock_guard lock(mu_);
    conns_.push_back(*conn);
    threads_.emplace_back([this, c = *conn] {
      std::string pending;
      char buf[16384];
      while (true) {
        auto n = c->Read(std::span<char>(buf, sizeof buf));
        if (!n) return;
        Scan(pending, buf, *n);
      }
    });
  }
}

void Agent::ServeReports() {
  while (true) {
    auto conn = errListener_->Accept();
    if (!conn) return;
    auto server = protocol::http::NewServerHTTP(*conn, *conn);
    if (auto req = server->ReceiveRequest()) {
      ++reports_;
      protocol::Response ok;
      ok.Status = 200;
      ok.Body = "";
      (void)server->SendResponse(ok);
    }
    (void)(*conn)->Close();
  }
}

std::vector<std::string> Agent::Faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

std::optional<protocol::Response> Agent::Control(const std::string& path) {
  auto conn = namedpipes::GetPipeClient()->DialPipe(controlPipe_, std::chrono::seconds(30));
  if (!conn) return std::nullopt;
  auto client = protocol::http::NewClientHTTP(*conn, *conn);
  protocol::Request req;
  req.Path = path;
  req.Headers.SetKeyValue("User-Agent", "soak");
  std::optional<protocol::Response> out;
  // A true result from SendRequest means failure, so the reply is read only after a false one.
  if (!client->SendRequest(req)) {
    if (auto resp = client->ReceiveResponse()) out = *resp;
  }
  (void)(*conn)->Close();
  return out;
}

}  // namespace soak
