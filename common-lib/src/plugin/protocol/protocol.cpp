/*
 * Stores header fields in an ordered map with exact name matching, and turns a response into an
 * error reply. SetError builds on the header setters, replacing an earlier error code or content
 * type instead of adding a second one.
 */
#include "plugin/protocol/protocol.h"

#include "runtime/util/base64.h"
#include "textfmt/textfmt.h"

namespace protocol {
namespace {

std::string EncodeBase64(std::string_view data) { return util::EncodeBase64(data); }

}  // namespace

std::string Headers::GetKeyValue(std::string_view name) const {
  const auto it = values_.find(name);
  // A name can be present with an empty list, through SetKeyValues, and front() must not be called
  // on that.
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Headers::GetKeyValues(std::string_view name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return {};
  return it->second;
}

void Headers::SetKeyValue(std::string_view name, std::string value) {
  SetKeyValues(name, std::vector<std::string>{std::move(value)});
}

void Headers::SetKeyValues(std::string_view name, std::vector<std::string> values) {
  const auto it = values_.find(name);
  if (it != values_.end()) {
    it->second = std::move(values);
  } else {
    values_.emplace(std::string(name), std::move(values));
  }
}

void Headers::AddKeyValue(std::string_view name, std::string value) {
  const auto it = values_.find(name);
  if (it != values_.end()) {
    it->second.push_back(std::move(value));
  } else {
    values_.emplace(std::string(name), std::vector<std::string>{std::move(value)});
  }
}

void Headers::Delete(std::string_view name) {
  const auto it = values_.find(name);
  if (it != values_.end()) values_.erase(it);
}

void Response::SetError(ResponseStatus status, const errors::Error& err) {
  Status = status;
  // With an empty error just the status changes; headers and body stay as they were.
  if (!err) return;
  Headers.SetKeyValue(kHeaderErrorCode, err.Text());
  Headers.SetKeyValue(kHeaderContentType, "text/plain");
  std::string text = textfmt::Sprintf("%+v", err);
  // A body "ok" ends up as "b2s=" after the heading. A present but empty body still adds the
  // heading.
  if (Body) {
    // Keep what the reply would have said, in a form that survives any bytes it holds.
    text += "\nContent (Base64 Encoded):\n";
    text += EncodeBase64(*Body);
  }
  Body = std::move(text);
}

}  // namespace protocol
