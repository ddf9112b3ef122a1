#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <mutex>
#include <string>

#include "platform/path.h"
#include "platform/platform.h"
#include "platform/proxy_list.h"
#include "platform/proxy_url.h"

namespace platform {
namespace {

std::string Owned(LPWSTR s) {
  // WinHTTP hands out strings the caller frees with GlobalFree.
  if (s == nullptr) return {};
  std::string out = Narrow(s);
  GlobalFree(s);
  return out;
}

// One WinHTTP session for every script evaluation: WinHTTP keeps the downloaded automatic
// configuration script with it. Opened on first use and kept for the life of the process.
HINTERNET ScriptSession() {
  static std::once_flag once;
  static HINTERNET session = nullptr;
  std::call_once(once, [] {
    session = WinHttpOpen(L"LarkspanGateway", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  });
  return session;
}

// Looking for a configuration script on the network (DHCP, then the DNS name "wpad") can take
// seconds when there is none, and this runs for every request: a failed search is not repeated
// for a while.
constexpr auto kDetectionRetry = std::chrono::minutes(5);
std::mutex gDetectionMu;
std::chrono::steady_clock::time_point gDetectionFailedUntil{};

bool DetectionRecentlyFailed() {
  std::lock_guard lock(gDetectionMu);
  return std::chrono::steady_clock::now() < gDetectionFailedUntil;
}

void NoteDetectionFailed() {
  std::lock_guard lock(gDetectionMu);
  gDetectionFailedUntil = std::chrono::steady_clock::now() + kDetectionRetry;
}

struct UserSettings {
  bool autoDetect = false;
  std::string scriptURL, proxies, bypass;
};

}  // namespace

errors::Result<std::string> SystemProxyForURL(const std::string& url) {
  proxyurl::Parts parts;
  if (!proxyurl::Parse(url, parts) || parts.host.empty() || proxyurl::IsLoopbackHost(parts.host))
    return std::string();

  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    const DWORD err = GetLastError();
    // A user without any Internet settings connects directly.
    if (err == ERROR_FILE_NOT_FOUND) return std::string();
    return errors::Fail("reading the user's proxy settings: system error " + std::to_string(err));
  }
  UserSettings user;
  user.autoDetect = ie.fAutoDetect != FALSE;
  user.scriptURL = Owned(ie.lpszAutoConfigUrl);
  user.proxies = Owned(ie.lpszProxy);
  user.bypass = Owned(ie.lpszProxyBypass);

  const bool detect = user.autoDetect && !DetectionRecentlyFailed();
  if (detect || !user.scriptURL.empty()) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    std::wstring scriptURL;
    if (!user.scriptURL.empty()) {
      scriptURL = Widen(user.scriptURL);
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = scriptURL.c_str();
    }
    if (detect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    const HINTERNET session = ScriptSession();
    if (session != nullptr && WinHttpGetProxyForUrl(session, Widen(url).c_str(), &options, &info)) {
      const std::string proxies = Owned(info.lpszProxy);
      const std::string bypass = Owned(info.lpszProxyBypass);
      if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return std::string();
      return ProxyFromSettingsLists(url, proxies, bypass);
    }
    if (detect && GetLastError() == ERROR_WINHTTP_AUTODETECTION_FAILED) NoteDetectionFailed();
    // No script found or it failed: the manual settings apply, as they do for the user's browser.
  }
  return ProxyFromSettingsLists(url, user.proxies, user.bypass);
}

}  // namespace platform
