#include "runtime/util/ascii.h"
#include "utils/headers.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "config/config.h"
#include "downloader/downloader.h"
#include "textfmt/textfmt.h"

namespace utils {

namespace {}  // namespace

bool IsNeverForwarded(std::string_view name) {
  for (const auto n : kNeverForwardedHeaders) {
    if (util::EqualFold(name, n)) return true;
  }
  return false;
}

bool IsGatewayRequestHeader(std::string_view name) {
  for (const auto n : kGatewayRequestHeaders) {
    if (util::EqualFold(name, n)) return true;
  }
  return false;
}

void ForwardHeaders(std::map<std::string, std::string>& out, const model::HeaderMap& headers,
                    const std::vector<std::string>& primaryHeaders) {
  for (const auto& [name, values] : headers) {
    if (IsNeverForwarded(name) || IsGatewayRequestHeader(name)) continue;
    bool own = false;
    for (const auto& p : primaryHeaders) own = own || util::EqualFold(name, p);
    if (own) continue;
    for (const auto& v : values) out[name] = v;
  }
}

downloader::Config& ApplyHeaders(downloader::Config& cfg, const model::HeaderMap& headers) {
  ForwardHeaders(cfg.Header, headers, CurrentPrimaryHeaders());
  return cfg;
}

std::vector<std::string> CurrentPrimaryHeaders() {
  auto cfg = config::Get();
  return cfg ? cfg->PrimaryHeaders : std::vector<std::string>{};
}

errors::Result<std::string> MapTOString(const model::HeaderMap& headers) {
  try {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [name, values] : headers) obj[name] = values;
    // Bytes that are not UTF-8 are replaced rather than failing the whole record.
    return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errors::Fail(textfmt::Errorf("failed to marshal the headers: %v with error %v", headers,
                                        std::string(e.what())));
  }
}

std::pair<model::HeaderMap, errors::Error> StringTOMap(const std::string& text) {
  model::HeaderMap out;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return {out, textfmt::Errorf("failed to unmarshal the headers: %s with error %v", text,
                                 std::string(e.what()))};
  }
  if (doc.is_null()) return {out, {}};
  if (!doc.is_object()) {
    return {out, textfmt::Errorf(
                     "failed to unmarshal the headers: %s with error %v", text,
                     textfmt::Sprintf("cannot read a JSON %s as a header map", doc.type_name()))};
  }
  // Names whose value is not a list of texts are skipped; the others are kept, and the first
  // mismatch is reported.
  errors::Error first;
  for (const auto& [name, value] : doc.items()) {
    std::vector<std::string> values;
    bool ok = value.is_array() || value.is_null();
    if (value.is_array()) {
      for (const auto& v : value) {
        if (!v.is_string()) {
          ok = false;
          break;
        }
        values.push_back(v.get<std::string>());
      }
    }
    if (!ok) {
      if (!first) {
        first = textfmt::Errorf("failed to unmarshal the headers: %s with error %v", text,
                                textfmt::Sprintf("header %q is not a list of texts", name));
      }
      continue;
    }
    out[name] = std::move(values);
  }
  return {out, first};
}

}  // namespace utils
