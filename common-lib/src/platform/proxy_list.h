// The proxy choice written the way the Windows Internet settings (and WinHTTP's answers) keep it,
// read for one URL. Portable, so that the rules are tested everywhere.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The proxy URL for `url`, or "" for a direct connection.
//
// `proxyList`: entries separated by ';' or blanks, each "server" (every scheme) or
// "scheme=server" (http, https, ftp, socks; "https=" is the proxy for https URLs, still spoken to
// over http). A server is "host", "host:port" or "scheme://host:port". The URL's own scheme entry
// wins, then an entry for every scheme, then a socks entry; the first of each kind counts.
// A server without scheme becomes "http://", a socks one "socks4://"; without a port, http
// servers get 80 and https ones 443.
//
// `bypassList`: entries separated by ';', ',' or blanks, each a host pattern with '*' wildcards
// ("*.example.com", "10.*"), optionally "scheme://" before it and ":port" after it, both of which
// must then match too; "<local>" stands for every host name without a dot. Loopback hosts are
// always direct; a URL that cannot be read is direct too.
std::string ProxyFromSettingsLists(const std::string& url, std::string_view proxyList,
                                   std::string_view bypassList);

}  // namespace platform
