/*
 * Keeps an interrupted download resumable through a small JSON state file beside each partial
 * body. SavePartialBody writes that state and FindPartialBody later picks up the first usable one
 * in a directory. The received length is not stored: it is read from the size of the body file.
 */
#include "downloader/partial_body.h"

#include <vector>

#include "downloader/downloader.h"
#include "json/json.h"
#include "platform/cfile.h"
#include "platform/env.h"
#include "platform/platform.h"

namespace downloader {

namespace {
constexpr std::string_view kStateEnd = ".resume";
}  // namespace

std::string PartialStatePath(const std::string& partialPath) {
  return partialPath + std::string(kStateEnd);
}

bool IsPartialStateName(std::string_view name) {
  // The suffix alone is not enough: what precedes it must pass IsPartialName too, so other files
  // ending in ".resume" are neither read nor removed here.
  return name.ends_with(kStateEnd) && IsPartialName(name.substr(0, name.size() - kStateEnd.size()));
}

std::optional<PartialBody> FindPartialBody(const std::string& dir) {
  platform::Env* env = platform::Env::Default();
  const auto names = env->ListDir(dir);
  if (!names) return std::nullopt;
  for (const std::string& name : *names) {
    if (!IsPartialStateName(name)) continue;
    const auto text = platform::ReadFileText(platform::JoinPath(dir, name));
    if (!text) continue;
    // With exceptions off, malformed text gives a discarded value, which is_object() rejects, so
    // the search moves on to the next name.
    const auto state = json::Value::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!state.is_object()) continue;
    PartialBody body;
    body.Path = platform::JoinPath(dir, name.substr(0, name.size() - kStateEnd.size()));
    body.URL = state.value("url", "");
    body.ETag = state.value("etag", "");
    body.LastModified = state.value("lastModified", "");
    body.Total = state.value("total", std::int64_t{-1});
    const auto size = env->FileSize(body.Path);
    // Without the body file there is nothing to continue, and without a validator the rest cannot
    // be tied to the same answer.
    if (!size || body.Validator().empty()) continue;
    body.Have = static_cast<std::int64_t>(*size);
    return body;
  }
  return std::nullopt;
}

errors::Error SavePartialBody(const PartialBody& body) {
  json::Value state;
  state["url"] = body.URL;
  state["etag"] = body.ETag;
  state["lastModified"] = body.LastModified;
  state["total"] = body.Total;
  auto text = json::Marshal(state);
  if (!text) return text.error();
  return platform::WriteFileText(PartialStatePath(body.Path), *text);
}

// Both results are dropped, so a failure on the body does not keep the state from being removed.
void RemovePartialBody(const std::string& partialPath) {
  platform::Env* env = platform::Env::Default();
  (void)env->RemovePathIfExists(partialPath);
  (void)env->RemovePathIfExists(PartialStatePath(partialPath));
}

void RemovePartialBodies(const std::string& dir) {
  const auto names = platform::Env::Default()->ListDir(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (IsPartialStateName(name))
      RemovePartialBody(platform::JoinPath(dir, name.substr(0, name.size() - kStateEnd.size())));
  }
}

}  // namespace downloader
