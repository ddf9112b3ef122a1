// Whether this Windows test process can create windows. Real Windows always can; Wine started
// without a graphics driver cannot (its prefix needs HKCU\Software\Wine\Drivers "Graphics"="null").
// The platform layer's stop requests travel through a hidden window, so their tests skip there.
#pragma once

#ifdef _WIN32
#include <windows.h>

namespace testsupport {

inline bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline bool WineWithoutWindows() {
  if (!UnderWine()) return false;
  const HWND h = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
  if (h == nullptr) return true;
  DestroyWindow(h);
  return false;
}

inline constexpr const char* kWineWithoutWindows =
    "Wine without a graphics driver creates no windows; set HKCU\\Software\\Wine\\Drivers "
    "Graphics=null";

}  // namespace testsupport
#endif
