#include <algorithm>
#include <cctype>

#include "webClient/webclient.h"

namespace webClient {

void Header::Set(std::string_view name, std::string value) { fields_[CanonicalHeaderKey(name)] = {std::move(value)}; }

void Header::Add(std::string_view name, std::string value) { fields_[CanonicalHeaderKey(name)].push_back(std::move(value)); }

void Header::Del(std::string_view name) { fields_.erase(CanonicalHeaderKey(name)); }

std::string Header::Get(std::string_view name) const {
  const auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() ? nullptr : &it->second;
}

}  // namespace webClient
