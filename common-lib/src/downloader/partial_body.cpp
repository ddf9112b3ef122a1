#include "downloader/partial_body.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "downloader/downloader.h"
#include "json/json.h"
#include "platform/os_error.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace downloader {

namespace {
constexpr std::string_view kStateEnd = ".resume";
}  // namespace

std::string PartialStatePath(const std::string& partialPath) { return partialPath + std::string(kStateEnd); }

bool IsPartialStateName(std::string_view name) {
  return name.ends_with(kStateEnd) && IsPartialName(name.substr(0, name.size() - kStateEnd.size()));
}

std::optional<PartialBody> FindPartialBody(const std::string& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(platform::ToFsPath(dir), ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = platform::FromFsPath(it->path().filename());
    if (!IsPartialStateName(name)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto state = json::Value::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!state.is_object()) continue;
    PartialBody body;
    body.Path = platform::JoinPath(dir, name.substr(0, name.size() - kStateEnd.size()));
    body.URL = state.value("url", "");
    body.ETag = state.value("etag", "");
    body.LastModified = state.value("lastModified", "");
    body.Total = state.value("total", std::int64_t{-1});
    std::error_code sizeErr;
    const auto size = std::filesystem::file_size(platform::ToFsPath(body.Path), sizeErr);
    if (sizeErr || body.Validator().empty()) continue;
    body.Have = static_cast<std::int64_t>(size);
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
  const std::string path = PartialStatePath(body.Path);
  std::ofstream out(platform::ToFsPath(path), std::ios::binary | std::ios::trunc);
  out << *text;
  out.close();
  if (!out) return platform::PathError("write", path, std::make_error_code(std::errc::io_error));
  return {};
}

void RemovePartialBody(const std::string& partialPath) {
  std::error_code ec;
  std::filesystem::remove(platform::ToFsPath(partialPath), ec);
  std::filesystem::remove(platform::ToFsPath(PartialStatePath(partialPath)), ec);
}

void RemovePartialBodies(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> states;
  for (auto it = std::filesystem::directory_iterator(platform::ToFsPath(dir), ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = platform::FromFsPath(it->path().filename());
    if (IsPartialStateName(name)) states.push_back(platform::JoinPath(dir, name.substr(0, name.size() - kStateEnd.size())));
  }
  for (const auto& partial : states) RemovePartialBody(partial);
}

}  // namespace downloader
