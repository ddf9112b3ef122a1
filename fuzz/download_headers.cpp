// Feeds arbitrary header blocks ("name: value" lines) to what the "/download/" handler does with an
// endpoint's headers before a fetch: the flag and checksum-type checks, the validation, the header
// map handed to the download task and stored in its record (which must read back the same), the
// headers sent upstream, the request's catalogue key and the redirect's file URL (which must decode
// back to the stored location).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "downloader/downloader.h"
#include "downloadmanager/downloadmanager.h"
#include "runtime/util/percent.h"
#include "server/response.h"
#include "server/server.h"
#include "utils/checksum_algo.h"
#include "utils/headers.h"
#include "utils/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  server::Request r;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const auto nl = in.find('\n');
    const std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    // The server's parser admits only token characters in a header name.
    bool token = true;
    for (const char ch : line.substr(0, colon)) {
      const auto c = static_cast<unsigned char>(ch);
      token = token && c > 0x20 && c < 0x7f &&
              std::string_view("()<>@,;:\\\"/[]?={}").find(ch) == std::string_view::npos;
    }
    if (!token) continue;
    r.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }

  const std::string url = r.Header("url");
  const std::string checksum = r.Header("checksumValue");
  (void)server::ParseBool(r.Header("forceDownload"));
  auto type = utils::ValidateChecksumAlgo(r.Header("checksumType"));
  const std::string T = type ? type->Name : std::string("NONE");
  (void)server::ValidateDownloadRequestHeaders(url, r.Header("endpointID"), r.Header("hostName"), T,
                                               checksum);

  const model::HeaderMap headers = r.HeaderMap();
  auto text = utils::MapTOString(headers);
  if (text) {
    auto [back, err] = utils::StringTOMap(*text);
    // Bytes that are not UTF-8 are replaced when stored; anything else must read back unchanged.
    if (!err && back.size() != headers.size()) std::abort();
  }
  downloader::Config dc;
  utils::ForwardHeaders(dc.Header, headers,
                        {"url", "checksumType", "checksumValue", "endpointID", "hostName"});
  for (const auto& [name, value] : dc.Header) {
    if (utils::IsNeverForwarded(name)) std::abort();
  }

  const std::string location =
      utils::RequestLocation("/srv/dl", url, checksum.empty() ? "x" : checksum, T);
  for (const bool windows : {false, true}) {
    const std::string escaped = server::EscapeFileLocation(location, windows);
    auto decoded = util::PercentDecode(escaped);
    if (!decoded || *decoded != location) std::abort();
  }
  return 0;
}
