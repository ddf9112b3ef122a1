/*
 * Turns the JSON configuration text into a Config, checks it and publishes it as the process-wide
 * current configuration. A load reads the file, decodes it through a table of named setters, fills
 * in a missing download folder, checks the limits, derives the numeric forms of two text settings
 * and then replaces the pointer held by the store. A failure at an earlier step is returned before
 * that replacement, so the configuration already in use stays current. The path of the latest load
 * request is kept under a mutex so that a reload can read the same file again.
 */
#include "config/config.h"

#include <charconv>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <nlohmann/json.hpp>

#include "platform/cfile.h"
#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/path.h"
#include "runtime/util/ascii.h"
#include "textfmt/textfmt.h"
#include "wire/codes.h"

namespace config {
namespace {

using Json = nlohmann::ordered_json;

// Guards only the remembered path. It is not held while a file is read, so two loads may run at
// the same time.
std::mutex g_pathMu;
std::string g_lastPath;

std::string Lower(std::string_view s) { return util::ToLower(std::string(s)); }

std::string KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + v.dump();
    default:
      return v.dump();
  }
}

errors::Error TypeError(const Json& v, std::string_view field, std::string_view type) {
  return textfmt::Errorf("json: cannot unmarshal %s into field %s of type %s", KindOf(v), field,
                         type);
}

// Decoding targets for one object's keys; a key is matched to a field exactly, then without
// regard to letter case, and a JSON null leaves the field as it is.
struct Field {
  // The spelling that error paths show, whatever letter case the document used. It is a view, so
  // the text behind it must outlive the field.
  std::string_view key;
  // Stores the value in its target or returns an error. DecodeObject skips null members before
  // this call.
  std::function<errors::Error(const Json&, std::string_view path)> set;
};

// Walks the document's members in their written order rather than the field list, so of two
// spellings of one key the later wins: {"port": 1, "PORT": 2} leaves 2. The first error ends the
// walk, with the members before it already stored.
errors::Error DecodeObject(const Json& obj, std::string_view path,
                           const std::vector<Field>& fields) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return TypeError(obj, path, "object");
  for (const auto& [key, value] : obj.items()) {
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      const std::string lk = Lower(key);
      for (const auto& f : fields) {
        if (Lower(f.key) == lk) {
          match = &f;
          break;
        }
      }
    }
    // A key that matches no field is ignored without an error.
    if (!match || value.is_null()) continue;
    // The path grows by one name at each level, so a wrong type inside a nested object is reported
    // as, for example, Config.pluginPath.shutdown.
    if (auto err = match->set(value, std::string(path) + "." + std::string(match->key))) return err;
  }
  return {};
}

Field String(std::string_view key, std::string& target) {
  // The setter holds a reference to its target, as do those of the other field helpers, so the
  // target must outlive the field.
  return {key, [&target](const Json& v, std::string_view p) -> errors::Error {
            if (!v.is_string()) return TypeError(v, p, "string");
            target = v.get<std::string>();
            return {};
          }};
}

Field Int(std::string_view key, std::int64_t& target) {
  return {key, [&target](const Json& v, std::string_view p) -> errors::Error {
            // The library calls unsigned numbers integers too, and its parser stores non-negative
            // ones as unsigned. So -5 is taken here and 5 by the next branch.
            if (v.is_number_integer() && !v.is_number_unsigned()) {
              target = v.get<std::int64_t>();
              return {};
            }
            // 9223372036854775807 is the largest value accepted; one more would not fit the signed
            // target and is refused.
            if (v.is_number_unsigned() &&
                v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
              target = static_cast<std::int64_t>(v.get<std::uint64_t>());
              return {};
            }
            // Fractions and quoted numbers end here: 5.0 and "5" are both type errors.
            return TypeError(v, p, "int64");
          }};
}

Field Seconds(std::string_view key, std::chrono::seconds& target) {
  return {key, [&target](const Json& v, std::string_view p) -> errors::Error {
            std::int64_t n = 0;
            // Borrows the integer rules through a temporary field, whose key plays no part because
            // the setter is called directly. On an error the target keeps its value.
            if (auto err = Int("", n).set(v, p)) return err;
            target = std::chrono::seconds(n);
            return {};
          }};
}

Field Bool(std::string_view key, bool& target) {
  return {key, [&target](const Json& v, std::string_view p) -> errors::Error {
            if (!v.is_boolean()) return TypeError(v, p, "bool");
            target = v.get<bool>();
            return {};
          }};
}

Field Strings(std::string_view key, std::vector<std::string>& target) {
  return {key, [&target](const Json& v, std::string_view p) -> errors::Error {
            if (!v.is_array()) return TypeError(v, p, "[]string");
            // Collected apart from the target, so a wrong element halfway through leaves the
            // previous list whole.
            std::vector<std::string> out;
            for (const auto& e : v) {
              if (e.is_null()) {
                // A null element keeps its place as an empty text, so the list has as many entries
                // as the array.
                out.emplace_back();
                continue;
              }
              if (!e.is_string()) return TypeError(e, p, "string");
              out.push_back(e.get<std::string>());
            }
            target = std::move(out);
            return {};
          }};
}

Field Object(std::string_view key, std::vector<Field> fields) {
  // The nested fields move into the setter and live as long as it does. Members absent from the
  // nested object keep their values.
  return {key, [fields = std::move(fields)](const Json& v, std::string_view p) {
            return DecodeObject(v, p, fields);
          }};
}

// Reads a whole decimal integer with an optional sign; anything else (blanks included) is -1.
std::int64_t ParseInt64OrMinusOne(const std::string& s) {
  std::string_view v = s;
  // from_chars accepts a minus sign but no plus sign, so a leading plus is taken off first.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+') return -1;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be one number: "12a", " 12" and a value beyond 64 bits all give -1. A
  // written -1 looks the same to the caller, which fits, as it also asks for the default.
  if (ec != std::errc() || ptr != v.data() + v.size()) return -1;
  return n;
}

// A decimal integer as ParseInt64OrMinusOne reads it, told apart from text that is no number:
// digits beyond the 64-bit range are a number too large, not a default.
std::optional<std::int64_t> TooLargeOrValue(const std::string& s, bool& tooLarge) {
  tooLarge = false;
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+') return std::nullopt;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Tested before the range error, because from_chars passes over all the digits even when they
  // overflow. So "99999999999999999999" goes on to be reported as too large, while the same digits
  // followed by "x" count as text that is no number.
  if (ptr != v.data() + v.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    tooLarge = true;
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  return n;
}

errors::Error CheckCount(std::string_view key, const std::string& text, std::int64_t max) {
  bool tooLarge = false;
  const auto n = TooLargeOrValue(text, tooLarge);
  // Text that is no number passes, since it later becomes the default. With a number, -1 and 0 to
  // max pass, while -2 and max + 1 are refused.
  if (tooLarge || (n && (*n < -1 || *n > max))) {
    return textfmt::Errorf("%s %q is out of range (-1 for the default, 0 to %d)", key, text, max);
  }
  return {};
}

errors::Result<Config> ReadFile(const std::string& path) {
  auto content = platform::ReadFileText(path);
  if (!content) return errors::Fail(content.error());
  return Decode(*content);
}

errors::Result<ConfigPtr> Load(const std::string& path) {
  auto log = logger::Get();
  auto cfg = ReadFile(path);
  if (!cfg) {
    log->Error(kTxn, wire::kReadingConfigFailed, "reading configuration from JSON (%s) failed: %s",
               path, cfg.error());
    return errors::Fail(cfg.error());
  }
  // An empty path gets a folder beside the working directory: from /opt/app/bin it becomes
  // /opt/app/plugin/gateway/download. Only this default folder is created here; a configured one
  // is not.
  if (cfg->DownloadPath.empty()) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    const std::string dir =
        ec ? std::string()
           : platform::FromFsPath(
                 (cwd / ".." / "plugin" / "gateway" / "download").lexically_normal());
    if (auto err = ec ? platform::OSError(ec) : platform::Env::Default()->CreateDirectories(dir)) {
      log->Error(kTxn, wire::kReadingConfigFailed,
                 "failed to initialize Default Gateway DownloadPath %s", err);
      return errors::Fail(err);
    }
    cfg->DownloadPath = dir;
  }
  // Runs after the default path is set, so that path is checked too, and before the texts are
  // converted, because the conversion would quietly turn a number too large for 64 bits into the
  // default.
  if (auto err = CheckSettings(*cfg)) {
    log->Error(kTxn, wire::kReadingConfigFailed, "reading configuration from JSON (%s) failed: %s",
               path, err);
    return errors::Fail(err);
  }
  log->Debug(kTxn, "configuration has been read from JSON (%s) successfully", path);
  ParseStrAttributesToInt64(*cfg);
  // Published last and as a const object, so readers of the store get a configuration that is
  // complete and no longer changes.
  sConfig().ReplaceConfig(std::make_shared<const Config>(std::move(*cfg)));
  return sConfig().Get();
}

}  // namespace

// Decodes only: the limits are not checked and the two numbers derived from texts are not filled
// in. Load does both afterwards.
errors::Result<Config> Decode(std::string_view content) {
  Json doc;
  try {
    // Reading from a stream takes the first JSON value and leaves whatever follows unexamined.
    std::istringstream in{std::string(content)};
    in >> doc;
  } catch (const Json::parse_error& e) {
    // Empty content is reported as end of stream rather than with the parser's message.
    if (e.byte <= 1 && content.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return errors::Fail(errors::EndOfStream());
    }
    return errors::Fail(std::string(e.what()));
  } catch (const Json::exception& e) {
    // A number beyond the double range ("1E400") is a failure of the file, not of the process.
    return errors::Fail(std::string(e.what()));
  }
  // Declared before the field table, whose setters refer to its members. Keys absent from the
  // document keep the values set here.
  Config c;
  // logLevel is read from its raw token and never fails.
  const std::vector<Field> fields = {
      Object("pluginPath", {String("shutdown", c.PluginPath.Shutdown),
                            String("reloadConfig", c.PluginPath.ReloadConfig),
                            String("statistics", c.PluginPath.Statistics),
                            String("purging", c.PluginPath.Purging)}),
      Object("agentPath", {String("data", c.AgentPath.Data)}),
      Object("brokerPath", {String("brokerErrorsPath", c.BrokerPath.BrokerErrorsPath),
                            String("brokerStatisticsPath", c.BrokerPath.BrokerStatisticsPath)}),
      {"logLevel",
       [&c](const Json& v, std::string_view) -> errors::Error {
         c.LogLevel = logger::ParseLogLevelJSON(v.dump());
         return {};
       }},
      Int("maxLogFileSizeInMB", c.MaxLogFileSizeInMB),
      Int("oldLogFileToKeep", c.OldLogFileToKeep),
      String("downloadPath", c.DownloadPath),
      String("hostname", c.Hostname),
      Int("port", c.Port),
      Int("downloadRetry", c.DownloadRetry),
      Seconds("downloadRetryDelayInSeconds", c.DownloadRetryDelayInSeconds),
      Int("maxConcurrentRequests", c.MaxConcurrentRequests),
      String("oldDownloadsToKeepInDays", c.OldDownloadsToKeepInDays),
      String("maxAllowedSizeInMB", c.MaxAllowedSizeInMB),
      Seconds("dBSyncTimeInSeconds", c.DBSyncTimeInSeconds),
      Strings("primaryHeaders", c.PrimaryHeaders),
      Bool("enableSecDescOnNamedPipe", c.EnableSecDescOnNamedPipe),
      String("DefaultChecksumAlgo", c.DefaultChecksumAlgo),
      Bool("allowLocalUpstreams", c.AllowLocalUpstreams),
      Strings("allowedUpstreamHosts", c.AllowedUpstreamHosts),
      Int("maxDownloadRateInKBps", c.MaxDownloadRateInKBps),
      Int("scrubRateInMBps", c.ScrubRateInMBps),
  };
  // A JSON null document decodes to the empty record.
  if (doc.is_null()) return c;
  // Checked here as well as in DecodeObject so that the message names the type Config instead of
  // object.
  if (!doc.is_object()) return errors::Fail(TypeError(doc, "Config", "Config"));
  // logLevel accepts any token, even a null one.
  if (auto err = DecodeObject(doc, "Config", fields)) return errors::Fail(err);
  // DecodeObject skips null members, so a null logLevel never reaches its setter and is handled in
  // this second walk.
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null() && (key == "logLevel" || Lower(key) == "loglevel"))
      c.LogLevel = logger::ParseLogLevelJSON("null");
  }
  return c;
}

// An empty text, "abc" and "-1" all select the defaults, 20000 and 40, while "0" stays 0. Other
// negative numbers would be kept as they are, so CheckSettings has to refuse them first.
void ParseStrAttributesToInt64(Config& cfg) {
  const std::int64_t size = ParseInt64OrMinusOne(cfg.MaxAllowedSizeInMB);
  cfg.MaxAllowedSizeInMBInt = size == -1 ? 20000 : size;
  const std::int64_t days = ParseInt64OrMinusOne(cfg.OldDownloadsToKeepInDays);
  cfg.OldDownloadsToKeepInDaysInt = days == -1 ? 40 : days;
}

// Looks at the two settings in their text form, since their numeric forms are not derived yet, and
// returns the first failure.
errors::Error CheckSettings(const Config& cfg) {
  if (auto err =
          CheckCount("oldDownloadsToKeepInDays", cfg.OldDownloadsToKeepInDays, kMaxDaysToKeep))
    return err;
  if (auto err = CheckCount("maxAllowedSizeInMB", cfg.MaxAllowedSizeInMB, kMaxAllowedSizeInMB))
    return err;
  // Every file below the download folder is the gateway's to serve and to delete.
  if (platform::IsRootOrSystemFolder(cfg.DownloadPath)) {
    return textfmt::Errorf("downloadPath %q is a file system root or a system folder",
                           cfg.DownloadPath);
  }
  return {};
}

errors::Result<ConfigPtr> LoadConfig(const std::string& path) {
  {
    std::lock_guard lock(g_pathMu);
    // Remembered before the load is tried, so after a failed load ReloadConfig tries this same
    // path again.
    g_lastPath = path;
  }
  return Load(path);
}

errors::Result<ConfigPtr> ReloadConfig() {
  std::string path;
  {
    std::lock_guard lock(g_pathMu);
    // Copied under the lock and used after it is released, so reading the file does not hold up
    // other callers.
    path = g_lastPath;
  }
  return Load(path);
}

// A caller keeps the configuration it was given even after a replacement; code that wants new
// settings must call this again.
ConfigPtr Store::Get() const { return current_.load(); }
void Store::ReplaceConfig(ConfigPtr cfg) { current_.store(std::move(cfg)); }

Store& sConfig() {
  // Built on the first call, which the language makes thread-safe, and shared by all later
  // callers.
  static Store store;
  return store;
}

}  // namespace config
