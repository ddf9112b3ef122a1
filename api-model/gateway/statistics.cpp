#include "gateway/statistics.h"

#include "json/json.h"

namespace gateway {
namespace {

// Appends `"key":` after the text's opening brace or after its last member.
void PutKey(std::string& out, const char* key) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

template <class T>
void PutList(std::string& out, const char* key, const std::vector<T>& items) {
  if (items.empty()) return;
  PutKey(out, key);
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    out += ToJSON(items[i]);
  }
  out += ']';
}

}  // namespace

errors::Result<std::string> ToJSON(const Statistics& s) {
  // Put together from the elements' own compact forms, which are the texts they would have inside
  // one JSON value of the whole: a catalogue of 100,000 packages is written in one pass, with no
  // document of it in memory. The escaping for embedding is one pass over the whole text.
  std::string out = "{";
  if (s.DownloadFolderSizeInBytes != 0) {
    PutKey(out, "downloadFolderSizeInBytes");
    out += std::to_string(s.DownloadFolderSizeInBytes);
  }
  PutList(out, "hostedPackages", s.HostedPackages);
  PutList(out, "blacklistedPackages", s.BlacklistedPackages);
  PutList(out, "clientStats", s.ClientStats);
  out += '}';
  return json::EscapeForEmbedding(out);
}

void FormatValue(textfmt::State& st, const Statistics& s) {
  textfmt::WriteRecord(st, "DownloadFolderSizeInBytes", s.DownloadFolderSizeInBytes,
                       "HostedPackages", s.HostedPackages, "BlacklistedPackages",
                       s.BlacklistedPackages, "ClientStats", s.ClientStats);
}

}  // namespace gateway
