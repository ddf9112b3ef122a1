#include "gateway/statistics.h"

#include "json/json.h"

namespace gateway {
namespace {

// The elements keep their own JSON forms (keys left out when empty); parsing them back is cheap
// next to the rare statistics request and keeps one definition of each form.
template <class T>
errors::Error PutList(json::Value& out, const char* key, const std::vector<T>& items) {
  if (items.empty()) return {};
  json::Value list = json::Value::array();
  for (const auto& item : items) {
    json::Value v = json::Value::parse(ToJSON(item), nullptr, false);
    if (v.is_discarded()) return errors::Error::New(std::string("json: cannot encode an element of ") + key);
    list.push_back(std::move(v));
  }
  out[key] = std::move(list);
  return {};
}

}  // namespace

errors::Result<std::string> ToJSON(const Statistics& s) {
  json::Value j = json::Value::object();
  if (s.DownloadFolderSizeInBytes != 0) j["downloadFolderSizeInBytes"] = s.DownloadFolderSizeInBytes;
  if (auto err = PutList(j, "hostedPackages", s.HostedPackages)) return errors::Fail(err);
  if (auto err = PutList(j, "blacklistedPackages", s.BlacklistedPackages)) return errors::Fail(err);
  if (auto err = PutList(j, "clientStats", s.ClientStats)) return errors::Fail(err);
  return json::Marshal(j);
}

void FormatValue(textfmt::State& st, const Statistics& s) {
  textfmt::WriteRecord(st, "DownloadFolderSizeInBytes", s.DownloadFolderSizeInBytes, "HostedPackages",
                       s.HostedPackages, "BlacklistedPackages", s.BlacklistedPackages, "ClientStats", s.ClientStats);
}

}  // namespace gateway
