#include "gateway/package_details.h"

#include <nlohmann/json.hpp>

#include "webClient/webclient.h"
#include "runtime/util/redact.h"

namespace gateway {
namespace {

using Json = nlohmann::ordered_json;

void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutInt(Json& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}

template <class T>
errors::Error Get(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
  } catch (const std::exception& e) {
    return errors::Error::New(std::string("json: field ") + key + ": " + e.what());
  }
  return {};
}

errors::Error GetTime(const Json& j, const char* key, util::Time& out) {
  std::string s;
  if (auto err = Get(j, key, s)) return err;
  if (s.empty()) return {};
  auto t = util::ParseRFC3339(s);
  if (!t) return t.error();
  out = *t;
  return {};
}

}  // namespace

std::string ToJSON(const PackageDetails& p) {
  Json j = Json::object();
  PutText(j, "checksum", p.Checksum);
  PutText(j, "hashAlgorithm", p.HashAlgorithm);
  PutText(j, "requestedURL", p.RequestedURL);
  PutText(j, "filename", p.Filename);
  PutInt(j, "fileSizeInBytes", p.FileSizeInBytes);
  PutText(j, "fileLocation", p.FileLocation);
  j["downloadTimeStampUTC"] = util::FormatRFC3339(p.DownloadTimeStampUTC);
  j["lastAccessedTimeStampUTC"] = util::FormatRFC3339(p.LastAccessedTimeStampUTC);
  PutText(j, "status", p.Status);
  PutInt(j, "downloadRetryCount", p.DownloadRetryCount);
  PutInt(j, "serveCount", p.ServeCount);
  if (p.Deleted) j["deleted"] = true;
  PutText(j, "errorCode", p.ErrorCode);
  PutInt(j, "httpStatus", p.HTTPStatus);
  PutText(j, "errorMessage", p.ErrorMessage);
  PutText(j, "headers", p.Headers);
  PutText(j, "downloadPath", p.DownloadPath);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

errors::Result<PackageDetails> PackageDetailsFromJSON(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return errors::Fail("json: package record is not a JSON object");
  PackageDetails p;
  errors::Error err;
  auto keep = [&](errors::Error e) {
    if (!err) err = std::move(e);
  };
  keep(Get(j, "checksum", p.Checksum));
  keep(Get(j, "hashAlgorithm", p.HashAlgorithm));
  keep(Get(j, "requestedURL", p.RequestedURL));
  keep(Get(j, "filename", p.Filename));
  keep(Get(j, "fileSizeInBytes", p.FileSizeInBytes));
  keep(Get(j, "fileLocation", p.FileLocation));
  keep(GetTime(j, "downloadTimeStampUTC", p.DownloadTimeStampUTC));
  keep(GetTime(j, "lastAccessedTimeStampUTC", p.LastAccessedTimeStampUTC));
  keep(Get(j, "status", p.Status));
  keep(Get(j, "downloadRetryCount", p.DownloadRetryCount));
  keep(Get(j, "serveCount", p.ServeCount));
  keep(Get(j, "deleted", p.Deleted));
  keep(Get(j, "errorCode", p.ErrorCode));
  keep(Get(j, "httpStatus", p.HTTPStatus));
  keep(Get(j, "errorMessage", p.ErrorMessage));
  keep(Get(j, "headers", p.Headers));
  keep(Get(j, "downloadPath", p.DownloadPath));
  if (err) return errors::Fail(err);
  return p;
}

std::string ToJSON(const PackageStatus& s) {
  Json j = Json::object();
  PutText(j, "status", s.Status);
  PutInt(j, "code", s.Code);
  PutText(j, "message", s.Message);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ToJSON(const Transaction& t) {
  Json j = Json::object();
  PutText(j, "transactionID", t.TransactionID);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool IsCredentialHeader(std::string_view name) { return webClient::IsCredentialHeader(name); }

std::string RedactedHeaders(const std::string& headersText) {
  if (headersText.empty()) return {};
  try {
    auto doc = nlohmann::json::parse(headersText);
    if (!doc.is_object()) return "<redacted>";
    for (auto& [name, value] : doc.items()) {
      if (IsCredentialHeader(name)) value = "<redacted>";
    }
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "<redacted>";
  }
}

std::string SettledHeaders(const std::string& headersText) {
  if (headersText.empty()) return {};
  try {
    auto doc = nlohmann::json::parse(headersText);
    if (!doc.is_object()) return {};
    for (auto it = doc.begin(); it != doc.end();) {
      if (IsCredentialHeader(it.key())) {
        it = doc.erase(it);
        continue;
      }
      // Values are lists of texts; each is redacted on its own, so the JSON form stays whole.
      auto redact = [](nlohmann::json& v) {
        if (v.is_string()) util::RedactURLsIn(v.get_ref<std::string&>());
      };
      if (it->is_array()) {
        for (auto& v : *it) redact(v);
      } else {
        redact(*it);
      }
      ++it;
    }
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};
  }
}

void FormatValue(textfmt::State& st, const PackageListSummary& l) {
  constexpr std::size_t kKeys = 3;
  std::string out = std::to_string(l.pkgs.size()) + " packages";
  for (std::size_t i = 0; i < l.pkgs.size() && i < kKeys; ++i)
    out += (i == 0 ? ": " : ", ") + l.pkgs[i].FileLocation;
  if (l.pkgs.size() > kKeys) out += ", ...";
  textfmt::WriteString(st, out);
}

void FormatValue(textfmt::State& st, const PackageDetails& p) {
  textfmt::WriteRecord(
      st, "Checksum", p.Checksum, "HashAlgorithm", p.HashAlgorithm, "RequestedURL", p.RequestedURL,
      "Filename", p.Filename, "FileSizeInBytes", p.FileSizeInBytes, "FileLocation", p.FileLocation,
      "DownloadTimeStampUTC", p.DownloadTimeStampUTC, "LastAccessedTimeStampUTC",
      p.LastAccessedTimeStampUTC, "Status", p.Status, "DownloadRetryCount", p.DownloadRetryCount,
      "ServeCount", p.ServeCount, "Deleted", p.Deleted, "ErrorCode", p.ErrorCode, "HTTPStatus",
      p.HTTPStatus, "ErrorMessage", p.ErrorMessage, "Headers", RedactedHeaders(p.Headers),
      "DownloadPath", p.DownloadPath);
}

void FormatValue(textfmt::State& st, const PackageStatus& s) {
  textfmt::WriteRecord(st, "Status", s.Status, "Code", s.Code, "Message", s.Message);
}

void FormatValue(textfmt::State& st, const Transaction& t) {
  textfmt::WriteRecord(st, "TransactionID", t.TransactionID);
}

}  // namespace gateway
