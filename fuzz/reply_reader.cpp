// Feeds arbitrary bytes to the plug-in protocol's reply reader (the client side of error reports).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "plugin/protocol/http/client_http.h"
#include "plugin/protocol/http/message.h"

namespace {

// Hands the input out in chunks of at most piece_ bytes, so a reply can arrive split at arbitrary
// points.
class PieceReader final : public io::Reader {
 public:
  PieceReader(const std::uint8_t* data, std::size_t size, std::size_t piece)
      : data_(reinterpret_cast<const char*>(data)), size_(size), piece_(piece) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ >= size_) return errors::Fail(errors::EndOfStream());
    // At least 1 for a non-empty buf: pos_ is below size_ here and piece_ is never 0.
    std::size_t n = std::min({buf.size(), size_ - pos_, piece_});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // Borrowed from the fuzzer's input, which must outlive the reader.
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
  const std::size_t piece = 1 + data[0] % 64;
  // The first byte only picks the chunk size and is not part of the reply: 0x85 (133) gives 1 +
  // 133 % 64 = 6 bytes, while 0x05, without the top bit, gives 4096.
  auto in = std::make_shared<PieceReader>(data + 1, size - 1, data[0] & 0x80 ? piece : 4096);
  auto client = protocol::http::NewClientHTTP(std::make_shared<NullWriter>(), in);
  auto resp = client->ReceiveResponse();
  // A refused reply is an ordinary outcome for arbitrary bytes, so the error is dropped.
  if (resp) {
    // A reply read must survive being written again.
    (void)protocol::http::ResponseBytes(*resp);
    (void)protocol::http::DetectContentType(resp->Body.value_or(""));
  }
  return 0;
}
