/*
 * Sends a request as one string built beforehand, so a request that cannot be built writes
 * nothing, and reads replies through a leftover string kept between calls.
 */
#include "plugin/protocol/http/client_http.h"

#include "plugin/protocol/http/message.h"

namespace protocol::http {
namespace {

class ClientHTTP final : public Client {
 public:
  ClientHTTP(std::shared_ptr<io::Writer> out, std::shared_ptr<io::Reader> in, std::size_t maxBody)
      : out_(std::move(out)), in_(std::move(in)), maxBody_(maxBody) {}

  errors::Error SendRequest(const Request& req) override {
    auto bytes = RequestBytes(req);
    if (!bytes) return bytes.error();
    auto n = io::WriteString(*out_, *bytes);
    return n ? errors::Error() : n.error();
  }

  errors::Result<Response> ReceiveResponse() override {
    return ReadResponse(*in_, carry_, maxBody_);
  }

 private:
  std::shared_ptr<io::Writer> out_;
  std::shared_ptr<io::Reader> in_;
  std::size_t maxBody_;
  // Bytes read past one reply, which the next ReceiveResponse uses first; they belong to in_ and
  // must stay with it.
  std::string carry_;
};

}  // namespace

std::unique_ptr<Client> NewClientHTTP(std::shared_ptr<io::Writer> out,
                                      std::shared_ptr<io::Reader> in, std::size_t maxBody) {
  return std::make_unique<ClientHTTP>(std::move(out), std::move(in), maxBody);
}

}  // namespace protocol::http
