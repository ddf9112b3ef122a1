// In-memory byte streams for protocol tests: a reader over fixed bytes (optionally handing them out
// in small pieces, or failing after them) and a writer that keeps what it is given.
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/io/io.h"

namespace testsupport {

class StringReader final : public io::Reader {
 public:
  explicit StringReader(std::string data, std::size_t maxChunk = 0,
                        errors::Error endError = errors::EndOfStream())
      : data_(std::move(data)), maxChunk_(maxChunk), endError_(std::move(endError)) {}

  errors::Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return errors::Fail(endError_);
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    if (maxChunk_ > 0) n = std::min(n, maxChunk_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    ++reads_;
    return n;
  }

  std::size_t Consumed() const { return pos_; }
  int Reads() const { return reads_; }

 private:
  std::string data_;
  std::size_t maxChunk_;
  errors::Error endError_;
  std::size_t pos_ = 0;
  int reads_ = 0;
};

class StringWriter final : public io::Writer {
 public:
  explicit StringWriter(errors::Error failWith = {}) : failWith_(std::move(failWith)) {}

  errors::Result<std::size_t> Write(std::span<const char> data) override {
    if (failWith_) return errors::Fail(failWith_);
    std::lock_guard lock(m_);
    out_.append(data.data(), data.size());
    ++writes_;
    return data.size();
  }

  std::string Text() const {
    std::lock_guard lock(m_);
    return out_;
  }
  int Writes() const {
    std::lock_guard lock(m_);
    return writes_;
  }

 private:
  errors::Error failWith_;
  mutable std::mutex m_;
  std::string out_;
  int writes_ = 0;
};

}  // namespace testsupport
