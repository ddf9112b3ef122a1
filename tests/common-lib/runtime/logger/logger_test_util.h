// Helpers shared by the logger tests: a writer that keeps every write call, and temporary folders.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/io/io.h"
#include "runtime/logger/logger.h"
#include "runtime/util/process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace loggertest {

// Keeps each write call as one entry, so tests see exactly what one call carried.
class CaptureWriter final : public io::WriteCloser {
 public:
  errors::Result<std::size_t> Write(std::span<const char> d) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(d.data(), d.size());
    return d.size();
  }
  errors::Error Close() override {
    closed_ = true;
    return {};
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string Last() const {
    std::lock_guard lock(mu_);
    return writes_.empty() ? std::string() : writes_.back();
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return writes_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    writes_.clear();
  }
  bool Closed() const { return closed_; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  std::atomic<bool> closed_{false};
};

using testsupport::TempDir;

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// Polls `done` until it holds or a generous deadline passes; true when it held.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  return testsupport::WaitFor(done, limit);
}

// Splits text into lines (without their line feeds); a final unterminated piece is kept.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The logger under test, made to write each record before the logging call returns: the tests look
// at the destination right after logging, while the logger hands records to a writer task.
class SyncEachRecord final : public logger::Log {
 public:
  explicit SyncEachRecord(std::shared_ptr<logger::Log> inner) : inner_(std::move(inner)) {}
  bool Enabled(const logger::LogLevel& level) const override { return inner_->Enabled(level); }
  void Emit(const Call& call, std::span<const textfmt::Arg> args) override {
    inner_->Emit(call, args);
    (void)inner_->Sync();
  }
  std::shared_ptr<io::WriteCloser> GetWriter() const override { return inner_->GetWriter(); }
  void SetWriter(std::shared_ptr<io::Writer> w) override { inner_->SetWriter(std::move(w)); }
  errors::Error Sync() override { return inner_->Sync(); }
  // The registered logger itself.
  const std::shared_ptr<logger::Log>& Inner() const { return inner_; }

 private:
  std::shared_ptr<logger::Log> inner_;
};

// The registered logger behind a logger of MakeLogger.
inline const logger::Log& Registered(const std::shared_ptr<logger::Log>& log) {
  const auto* s = dynamic_cast<const SyncEachRecord*>(log.get());
  return s != nullptr ? *s->Inner() : *log;
}

struct Captured {
  std::shared_ptr<logger::Log> log;
  std::shared_ptr<CaptureWriter> out;
};

inline std::string UniqueName(const std::string& base) {
  static std::atomic<int> n{0};
  return base + "-" + std::to_string(++n);
}

// A registered logger whose records go to a capturing writer.
inline Captured MakeLogger(const std::function<void(logger::Config&)>& tweak = {}) {
  logger::Config c;
  c.Name = UniqueName(::testing::UnitTest::GetInstance()->current_test_info()->name());
  c.Destination = logger::DISCARD;
  c.ServiceName = "GATEWAY-PLUGIN";
  if (tweak) tweak(c);
  auto created = logger::Create(c);
  EXPECT_TRUE(created.has_value());
  auto out = std::make_shared<CaptureWriter>();
  (*created)->SetWriter(out);
  return {std::make_shared<SyncEachRecord>(*created), out};
}

inline std::string Host() { return util::HostName("-"); }

}  // namespace loggertest
