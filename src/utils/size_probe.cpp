/*
 * Turns one HEAD request into either a positive byte count or an error, never a size of zero.
 * SizeProbeClientConfig copies the package downloads' client settings and changes just the time
 * limit and the local-upstream rule. NewSizeProbe builds the probe over whatever settings it is
 * handed, so a caller makes the settings first, then the probe.
 */
#include "utils/size_probe.h"

#include "downloader/http/http_service.h"
#include "textfmt/textfmt.h"

namespace utils {
namespace {

class ClientProbe final : public SizeProbe {
 public:
  explicit ClientProbe(webClient::ClientConfig cfg)
      : client_(webClient::NewClientService(std::move(cfg), webClient::kTLSClientType)) {}

  errors::Result<std::uint64_t> DownloadSize(const std::string& url) override {
    // A failed Create ends the probe before a request is built; its error gets the method and URL
    // here.
    if (auto err = client_->Create())
      return errors::Fail(textfmt::Sprintf("Head %q: %v", url, err));
    webClient::Request req;
    req.Method = "HEAD";
    req.URL = url;
    auto resp = client_->Do(req);
    if (!resp) return errors::Fail(resp.error());  // the client's text names the method and URL
    if (resp->StatusCode == 200) {
      // The sign is checked before the cast: a length of -1 would otherwise become
      // 18446744073709551615.
      if (resp->ContentLength > 0) return static_cast<std::uint64_t>(resp->ContentLength);
      return errors::Fail("Could not determine download size");
    }
    // The client gives the code with the upstream's reason phrase, or the usual one when the
    // answer carries none (HTTP/2).
    const std::string text = resp->Status.empty() ? std::to_string(resp->StatusCode) : resp->Status;
    return errors::Fail(textfmt::Sprintf("Status %s", text));
  }

 private:
  std::shared_ptr<webClient::HTTPClientService> client_;
};

}  // namespace

webClient::ClientConfig SizeProbeClientConfig(bool allowLocalUpstreams,
                                              std::chrono::milliseconds timeout) {
  auto c = downloader::http::PackageDownloadClientConfig();
  c.TimeoutMillisecond = timeout.count();
  c.AllowLocalUpstreams = allowLocalUpstreams;
  return c;
}

std::shared_ptr<SizeProbe> NewSizeProbe(webClient::ClientConfig client) {
  return std::make_shared<ClientProbe>(std::move(client));
}

}  // namespace utils
