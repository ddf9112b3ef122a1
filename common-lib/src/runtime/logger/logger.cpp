// Interim logger: registry and text lines to the standard error stream. The full logger (rotating
// file, JSON records, destinations) replaces this file.
#include "runtime/logger/logger.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "runtime/util/process.h"

namespace logger {
namespace {

class StderrWriter final : public io::Writer {
 public:
  errors::Result<std::size_t> Write(std::span<const char> d) override {
    return std::fwrite(d.data(), 1, d.size(), stderr);
  }
};

class InterimLogger final : public Log {
 public:
  explicit InterimLogger(Config c) : cfg_(std::move(c)) {
    writer_ = io::NopCloser(std::make_shared<StderrWriter>());
  }
  bool Enabled(const LogLevel& level) const override {
    std::lock_guard l(m_);
    return cfg_.LogLevel.Effective().Ordinal >= level.Ordinal;
  }
  void Emit(const Call& call, std::span<const textfmt::Arg> args) override {
    std::string format = call.code.empty() ? std::string(call.format) : std::string(call.code) + " " + std::string(call.format);
    std::string line = std::string(call.txn) + " " + std::string(call.level.Padded) + textfmt::Vsprintf(format, args);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::shared_ptr<io::WriteCloser> w;
    {
      std::lock_guard l(m_);
      w = writer_;
    }
    (void)io::WriteString(*w, line);
  }
  void LogEvent(const contextutil::Context*, const Event& ev, std::source_location) override {}
  LogLevel GetLogLevel() const override {
    std::lock_guard l(m_);
    return cfg_.LogLevel.Effective();
  }
  std::shared_ptr<io::WriteCloser> GetWriter() const override {
    std::lock_guard l(m_);
    return writer_;
  }
  void SetWriter(std::shared_ptr<io::Writer> w) override {
    std::lock_guard l(m_);
    writer_ = io::NopCloser(std::move(w));
  }
  errors::Error Sync() override { return {}; }
  std::shared_ptr<Log> With(std::span<const Option>) const override { return nullptr; }
  void Reconfigure(Config c) {
    std::lock_guard l(m_);
    cfg_ = std::move(c);
  }

 private:
  mutable std::mutex m_;
  Config cfg_;
  std::shared_ptr<io::WriteCloser> writer_;
};

std::mutex g_mu;
std::map<std::string, std::shared_ptr<InterimLogger>, std::less<>>& Registry() {
  static std::map<std::string, std::shared_ptr<InterimLogger>, std::less<>> r;
  return r;
}

}  // namespace

LogLevel LogLevel::Effective() const { return IsSet() ? *this : INFO; }
std::string LogLevel::ToJSON() const { return "\"" + std::string(Name) + "\""; }

LogLevel ParseLogLevelJSON(std::string_view raw) {
  std::string t;
  for (char c : raw) t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.erase(0, 1);
  for (const LogLevel& l : {OFF, FATAL, ERROR, WARN, INFO, DEBUG, TRACE}) {
    if (t == "\"" + std::string(l.Name) + "\"") return l;
  }
  return INFO;
}

errors::Result<std::shared_ptr<Log>> Create(Config cfg) {
  if (cfg.Name.empty()) cfg.Name = util::ProcessName();
  std::lock_guard l(g_mu);
  auto& r = Registry();
  if (auto it = r.find(cfg.Name); it != r.end()) return errors::Fail("LoggerAlreadyInitialized for name :: " + cfg.Name);
  auto lg = std::make_shared<InterimLogger>(cfg);
  r[cfg.Name] = lg;
  return lg;
}

std::shared_ptr<Log> Update(Config cfg) {
  if (cfg.Name.empty()) cfg.Name = util::ProcessName();
  {
    std::lock_guard l(g_mu);
    auto& r = Registry();
    if (auto it = r.find(cfg.Name); it != r.end()) {
      it->second->Reconfigure(cfg);
      return it->second;
    }
  }
  return *Create(cfg);
}

std::shared_ptr<Log> GetViaName(std::string_view name) {
  std::string n = name.empty() ? util::ProcessName() : std::string(name);
  {
    std::lock_guard l(g_mu);
    auto& r = Registry();
    if (auto it = r.find(n); it != r.end()) return it->second;
  }
  if (n != util::ProcessName()) throw std::logic_error("logger with Name: " + n + " does not exist");
  (void)Create(Config{});
  std::lock_guard l(g_mu);
  return Registry()[n];
}

std::shared_ptr<Log> Get() { return GetViaName(""); }

}  // namespace logger
