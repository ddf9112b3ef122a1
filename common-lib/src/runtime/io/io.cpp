#include "runtime/io/io.h"

namespace io {
namespace {

class NopCloserImpl final : public WriteCloser {
 public:
  explicit NopCloserImpl(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  errors::Result<std::size_t> Write(std::span<const char> data) override { return w_->Write(data); }
  // Leaves the wrapped writer open, so later writes still reach it.
  errors::Error Close() override { return {}; }

 private:
  std::shared_ptr<Writer> w_;
};

class DiscardImpl final : public Writer {
 public:
  errors::Result<std::size_t> Write(std::span<const char> data) override { return data.size(); }
};

}  // namespace

std::shared_ptr<WriteCloser> NopCloser(std::shared_ptr<Writer> w) {
  return std::make_shared<NopCloserImpl>(std::move(w));
}

std::shared_ptr<Writer> Discard() {
  // One stateless instance, created on first use, serves all callers.
  static const auto d = std::make_shared<DiscardImpl>();
  return d;
}

}  // namespace io
