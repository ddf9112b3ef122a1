// Feeds arbitrary bytes to the plug-in protocol's request reader, in pieces whose sizes come from
// the input too, and writes back whatever it accepted.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "plugin/protocol/http/message.h"
#include "plugin/protocol/http/server_http.h"

namespace {

class PieceReader final : public io::Reader {
 public:
  PieceReader(const std::uint8_t* data, std::size_t size, std::size_t piece)
      : data_(reinterpret_cast<const char*>(data)), size_(size), piece_(piece) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ >= size_) return errors::Fail(errors::EndOfStream());
    std::size_t n = std::min({buf.size(), size_ - pos_, piece_});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const char* data_;
  std::size_t size_, piece_, pos_ = 0;
};

class NullWriter final : public io::Writer {
 public:
  errors::Result<std::size_t> Write(std::span<const char> data) override { return data.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;  // small pieces exercise the parser's resumption
  auto in = std::make_shared<PieceReader>(data + 1, size - 1, data[0] & 0x80 ? piece : 4096);
  auto server = protocol::http::NewServerHTTP(in, std::make_shared<NullWriter>());
  for (int i = 0; i < 4; ++i) {
    auto req = server->ReceiveRequest();
    if (!req) break;
    // What was accepted must be writable back as a request and a reply.
    protocol::Request copy = *req;
    (void)protocol::http::RequestBytes(copy);
    protocol::Response resp{
        .Headers = req->Headers, .Body = req->Body, .Status = 200, .TransactionID = req->Path};
    resp.SetError(500, errors::Error::New(req->Path));
    (void)server->SendResponse(resp);
  }
  return 0;
}
