#include <algorithm>
#include <cctype>

#include "webClient/webclient.h"

namespace webClient {

void Header::Set(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)] = {std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) { fields_.erase(CanonicalHeaderKey(name)); }

std::string Header::Get(std::string_view name) const {
  const auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() ? nullptr : &it->second;
}

bool IsCredentialHeader(std::string_view name) {
  const std::string n = util::ToLower(std::string(name));
  if (n == "authorization" || n == "proxy-authorization") return true;
  // Names that say what they carry: "X-Api-Key", "X-Auth-Token", "Ocp-Apim-Subscription-Key",
  // "X-Amz-Security-Token", "Cookie2", "X-Session-Id". Matching too much only keeps a harmless
  // header from another host; matching too little hands a secret to it.
  for (std::string_view part : {"token", "secret", "password", "passwd", "key", "auth", "cookie",
                                "session", "signature", "credential"}) {
    if (n.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace webClient
