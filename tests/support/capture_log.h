// A logger that keeps every record in memory so tests can assert log lines, and a writer that
// keeps what a real logger writes. Benchmarks and the soak run use the logger with a level and
// without keeping, so that only failures reach standard error and memory stays flat.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/io/io.h"
#include "runtime/logger/logger.h"

namespace testsupport {

class CaptureLog final : public logger::Log {
 public:
  struct Line {
    std::string level;  // "DEBUG", "INFO", ...
    std::string txn;
    std::string code;
    std::string message;  // the formatted message, without the code
  };

  struct Options {
    logger::LogLevel level = logger::TRACE;  // records above it are not enabled
    bool keep = true;                        // false: records are not kept (see Lines)
    std::FILE* echo = nullptr;  // when set, each record is written there as "code message"
  };
  CaptureLog() = default;
  explicit CaptureLog(Options options) : options_(options) {}

  // Runs before each record is kept; a test may throw from it to fault the code that logs.
  std::function<void(const Call&)> beforeEmit;

  bool Enabled(const logger::LogLevel& level) const override {
    return level.Ordinal <= options_.level.Ordinal;
  }
  void Emit(const Call& call, std::span<const textfmt::Arg> args) override {
    if (beforeEmit) beforeEmit(call);
    Line l{std::string(call.level.Name), std::string(call.txn), std::string(call.code),
           textfmt::Vsprintf(call.format, args)};
    if (options_.echo != nullptr) {
      const std::string text = l.code + " " + l.message + "\n";
      std::fwrite(text.data(), 1, text.size(), options_.echo);
    }
    if (!options_.keep) return;
    std::lock_guard lock(m_);
    lines_.push_back(std::move(l));
  }
  std::shared_ptr<io::WriteCloser> GetWriter() const override { return nullptr; }
  void SetWriter(std::shared_ptr<io::Writer>) override {}
  errors::Error Sync() override { return {}; }

  std::vector<Line> Lines() const {
    std::lock_guard lock(m_);
    return lines_;
  }
  // Lines of this level whose message contains `part`.
  std::vector<Line> Find(std::string_view level, std::string_view part) const {
    std::vector<Line> out;
    for (auto& l : Lines()) {
      if (l.level == level && l.message.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(m_);
    lines_.clear();
  }
  // Every line, one per row, for a failure message.
  std::string Text() const {
    std::string out;
    for (auto& l : Lines()) out += l.level + " [" + l.txn + "] " + l.code + " " + l.message + "\n";
    return out;
  }

 private:
  Options options_;
  mutable std::mutex m_;
  std::vector<Line> lines_;
};

class CaptureWriter final : public io::Writer {
 public:
  errors::Result<std::size_t> Write(std::span<const char> d) override {
    std::lock_guard l(m_);
    text_.append(d.data(), d.size());
    return d.size();
  }
  std::string Text() {
    std::lock_guard l(m_);
    return text_;
  }

 private:
  std::mutex m_;
  std::string text_;
};

}  // namespace testsupport
