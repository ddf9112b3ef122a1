/*
 * Reads the version block and the manifest out of an executable file. The version block is copied
 * into a local buffer, into which VerQueryValueW hands out pointers: first the fixed numbers, then
 * the first translation, whose two numbers form the key for the named strings. The manifest comes
 * from the file opened as a module. Results are copies, so neither buffer nor module has to
 * outlive its call.
 */
#include "platform/version_resource.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "platform/os_error.h"
#include "platform/path.h"

namespace platform {

errors::Result<VersionResource> ReadVersionResource(const std::string& path) {
  const std::wstring file = SystemPath(path);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0)
    return errors::Fail(OSFailure("no version resource in " + path + ": ", LastOSErrorCode()));
  std::vector<char> data(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) {
    return errors::Fail(
        OSFailure("cannot read the version resource of " + path + ": ", LastOSErrorCode()));
  }
  VersionResource out;
  void* p = nullptr;
  UINT n = 0;
  // For the root block n counts bytes, so it is checked against the structure before p is cast. p
  // points into data and is valid only while data lives.
  if (!VerQueryValueW(data.data(), L"\\", &p, &n) || n < sizeof(VS_FIXEDFILEINFO)) {
    return errors::Fail(
        errors::Error::New("the version resource of " + path + " has no fixed part"));
  }
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(p);
  // Each 32-bit half holds two numbers, high word first: MS 0x00010002 and LS 0x00030004 give {1,
  // 2, 3, 4}.
  out.FileVersion = {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                     HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
  out.ProductVersion = {HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                        HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS)};
  out.FileType = fixed->dwFileType;
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &p, &n) || n < 2 * sizeof(WORD)) {
    return errors::Fail(
        errors::Error::New("the version resource of " + path + " names no translation"));
  }
  out.Language = static_cast<const WORD*>(p)[0];
  out.CodePage = static_cast<const WORD*>(p)[1];
  // The string table has no index: the names a version resource usually holds are asked for.
  for (const char* name : {"CompanyName", "FileDescription", "FileVersion", "InternalName",
                           "LegalCopyright", "OriginalFilename", "ProductName", "ProductVersion"}) {
    char table[16];
    // Language 0x0409 with code page 1200 (0x04b0) gives "040904b0": eight digits and a
    // terminator, within the 16 characters.
    std::snprintf(table, sizeof table, "%04x%04x", out.Language, out.CodePage);
    const std::wstring key = Widen(std::string("\\StringFileInfo\\") + table + "\\" + name);
    // For strings n counts characters, terminator included, hence the stripping below. A name the
    // table lacks gets no entry and is not an error.
    if (VerQueryValueW(data.data(), key.c_str(), &p, &n) && n > 0) {
      std::wstring value(static_cast<const wchar_t*>(p), n);
      while (!value.empty() && value.back() == L'\0') value.pop_back();
      out.Strings[name] = Narrow(value);
    }
  }
  return out;
}

errors::Result<std::string> ReadManifestResource(const std::string& path) {
  // Loaded as data only: nothing of the file runs.
  HMODULE module = LoadLibraryExW(SystemPath(path).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr)
    return errors::Fail(OSFailure("cannot open " + path + ": ", LastOSErrorCode()));
  // Declared after the null check, so FreeLibrary runs on every later return and only for a loaded
  // module.
  struct Closer {
    HMODULE m;
    ~Closer() { FreeLibrary(m); }
  } closer{module};
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  if (found == nullptr)
    return errors::Fail(OSFailure("no application manifest in " + path + ": ", LastOSErrorCode()));
  HGLOBAL loaded = LoadResource(module, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (data == nullptr)
    return errors::Fail(OSFailure("cannot read the manifest of " + path + ": ", LastOSErrorCode()));
  // The length comes from the resource, not from a terminator. The copy is complete before closer
  // unloads the module.
  return std::string(static_cast<const char*>(data), SizeofResource(module, found));
}

}  // namespace platform
