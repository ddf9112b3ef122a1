#include <algorithm>
#include <cctype>

#include "webClient/webclient.h"

namespace webClient {
namespace {

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  static constexpr std::string_view kOther = "!#$%&'*+-.^_`|~";
  return kOther.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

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
