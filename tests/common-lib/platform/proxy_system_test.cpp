// The system proxy resolver of Windows, against the user's Internet settings written for the test.
#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/path.h"
#include "platform/platform.h"
#include "support/upstream_server.h"

namespace {

constexpr wchar_t kSettingsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr wchar_t kConnectionsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// One registry value as it was, to put back.
struct SavedValue {
  const wchar_t* key;
  const wchar_t* name;
  std::optional<std::pair<DWORD, std::vector<BYTE>>> data;  // type and bytes; none when absent
};

SavedValue Save(const wchar_t* key, const wchar_t* name) {
  SavedValue v{key, name, std::nullopt};
  DWORD type = 0, size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                   &size) != ERROR_SUCCESS)
    return v;
  std::vector<BYTE> bytes(size);
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY | RRF_NOEXPAND, &type, bytes.data(),
                   &size) != ERROR_SUCCESS)
    return v;
  bytes.resize(size);
  v.data = std::make_pair(type, std::move(bytes));
  return v;
}

bool Write(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool ok =
      RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
  RegCloseKey(h);
  return ok;
}

void Restore(const SavedValue& v) {
  if (v.data) {
    Write(v.key, v.name, v.data->first, v.data->second.data(),
          static_cast<DWORD>(v.data->second.size()));
  } else {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, v.key, v.name);
  }
}

// Held across processes: the test runner starts each test as a process of its own, in parallel,
// and they all share the one user's settings, so one test's proxy would otherwise show up in
// another's answers.
class SettingsLock {
 public:
  SettingsLock() : h_(CreateMutexW(nullptr, FALSE, L"Local\\gateway-tests-internet-settings")) {
    // An owner that died holding it leaves it abandoned, which still hands it over.
    if (h_) WaitForSingleObject(h_, INFINITE);
  }
  ~SettingsLock() {
    if (!h_) return;
    ReleaseMutex(h_);
    CloseHandle(h_);
  }
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;

 private:
  HANDLE h_;
};

// The user's proxy settings for the length of a test: the plain values (ProxyEnable, ProxyServer,
// ProxyOverride, AutoConfigURL) and the connection record the system keeps beside them, which the
// WinHTTP reader takes as authoritative. Both are written, and both are put back afterwards; no
// other test's settings are in place meanwhile.
class ScopedInternetSettings {
 public:
  ScopedInternetSettings()
      : saved_{Save(kSettingsKey, L"ProxyEnable"), Save(kSettingsKey, L"ProxyServer"),
               Save(kSettingsKey, L"ProxyOverride"), Save(kSettingsKey, L"AutoConfigURL"),
               Save(kConnectionsKey, L"DefaultConnectionSettings")} {}
  ~ScopedInternetSettings() {
    for (const auto& v : saved_) Restore(v);
  }

  ::testing::AssertionResult Set(bool enable, const std::string& server, const std::string& bypass,
                                 const std::string& scriptURL) {
    const DWORD on = enable ? 1 : 0;
    bool ok = Write(kSettingsKey, L"ProxyEnable", REG_DWORD, &on, sizeof on);
    ok = ok && WriteText(L"ProxyServer", server) && WriteText(L"ProxyOverride", bypass);
    if (scriptURL.empty()) {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"AutoConfigURL");
    } else {
      ok = ok && WriteText(L"AutoConfigURL", scriptURL);
    }
    // Version marker, change counter, flags (1 direct, 2 manual proxy, 4 script, 8 detection),
    // then the proxy list, the bypass list and the script address, each as length and bytes.
    std::vector<BYTE> record;
    const auto put32 = [&](std::uint32_t x) {
      for (int i = 0; i < 4; ++i) record.push_back(static_cast<BYTE>(x >> (8 * i)));
    };
    const auto putText = [&](const std::string& s) {
      put32(static_cast<std::uint32_t>(s.size()));
      record.insert(record.end(), s.begin(), s.end());
    };
    put32(0x46);
    put32(1);
    put32(1u | (enable ? 2u : 0u) | (scriptURL.empty() ? 0u : 4u));
    putText(server);
    putText(bypass);
    putText(scriptURL);
    for (int i = 0; i < 8; ++i) put32(0);
    ok = ok && Write(kConnectionsKey, L"DefaultConnectionSettings", REG_BINARY, record.data(),
                     static_cast<DWORD>(record.size()));
    return ok ? ::testing::AssertionSuccess()
              : ::testing::AssertionFailure() << "cannot write the settings";
  }

 private:
  static bool WriteText(const wchar_t* name, const std::string& text) {
    const std::wstring w = platform::Widen(text);
    return Write(kSettingsKey, name, REG_SZ, w.c_str(),
                 static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  }

  SettingsLock lock_;  // first: taken before the values are saved, let go after they are restored
  std::vector<SavedValue> saved_;
};

struct Case {
  std::string url;
  std::string want;
};

void ExpectProxies(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = platform::SystemProxyForURL(c.url);
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(SystemProxy, ExplicitUserSettingIsFollowedPerSchemeAndBypassList) {
  ScopedInternetSettings settings;
  ASSERT_TRUE(settings.Set(true, "http=web.proxy.test:3128;https=tls.proxy.test:3129",
                           "*.intranet.test;<local>", ""));
  ExpectProxies({
      {"http://example.test/pkg.msi", "http://web.proxy.test:3128"},
      {"https://example.test/pkg.msi", "http://tls.proxy.test:3129"},
      {"http://files.intranet.test/pkg.msi", ""},
      {"http://fileserver/pkg.msi", ""},
      {"http://127.0.0.1:8080/pkg.msi", ""},
  });
}

TEST(SystemProxy, OneServerForEverySchemeWithoutBypassList) {
  ScopedInternetSettings settings;
  ASSERT_TRUE(settings.Set(true, "proxy.test:8080", "", ""));
  ExpectProxies({
      {"http://example.test/pkg.msi", "http://proxy.test:8080"},
      {"https://example.test/pkg.msi", "http://proxy.test:8080"},
      {"http://localhost:8080/pkg.msi", ""},
  });
}

TEST(SystemProxy, NoUserSettingMeansDirect) {
  ScopedInternetSettings settings;
  // A server left behind while the switch is off must not be used.
  ASSERT_TRUE(settings.Set(false, "stale.proxy.test:3128", "", ""));
  ExpectProxies({
      {"http://example.test/pkg.msi", ""},
      {"https://example.test/pkg.msi", ""},
  });
}

TEST(SystemProxy, AutomaticConfigurationScriptDecidesPerURL) {
  testsupport::UpstreamServer up;
  up.Serve("/proxy.pac", testsupport::Reply{
                             // Closed after the reply: a pooled idle connection would hold
                             // the server's shutdown until the client drops it.
                             .headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"},
                                         {"Connection", "close"}},
                             .body = "function FindProxyForURL(url, host) {\n"
                                     "  if (host == \"direct.test\") return \"DIRECT\";\n"
                                     "  return \"PROXY script.proxy.test:8081\";\n"
                                     "}\n",
                         });
  ScopedInternetSettings settings;
  ASSERT_TRUE(settings.Set(false, "", "", up.URL("/proxy.pac")));
  ExpectProxies({
      {"http://example.test/pkg.msi", "http://script.proxy.test:8081"},
      {"http://direct.test/pkg.msi", ""},
      {"http://127.0.0.1:9/pkg.msi", ""},  // loopback never asks the script
  });
  EXPECT_FALSE(up.RequestsFor("/proxy.pac").empty());
}

}  // namespace
#endif
