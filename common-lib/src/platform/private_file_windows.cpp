#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>

#include "platform/os_error.h"
#include "platform/path.h"
#include "platform/private_file.h"

namespace platform {
namespace {

// The process's account as SDDL text ("S-1-5-21-...").
errors::Result<std::wstring> AccountSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return errors::Fail(OSError(LastOSErrorCode()));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buf = std::make_unique<unsigned char[]>(size ? size : 1);
  const BOOL got = size != 0 && GetTokenInformation(token, TokenUser, buf.get(), size, &size);
  const long err = got ? 0 : LastOSErrorCode();
  CloseHandle(token);
  if (!got) return errors::Fail(OSError(err));
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &text)) {
    return errors::Fail(OSError(LastOSErrorCode()));
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// A protected list: what the folder would pass down is not taken.
errors::Result<std::wstring> PrivateDescriptor() {
  auto sid = AccountSid();
  if (!sid) return errors::Fail(sid.error());
  return L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + *sid + L")";
}

}  // namespace

errors::Error MakePrivateFile(const std::string& path) {
  auto sddl = PrivateDescriptor();
  if (!sddl)
    return errors::Error::Wrap("secure " + path + ": " + sddl.error().Text(), sddl.error());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return PathError("secure", path, LastOSErrorCode());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // Made with the list when missing; a reparse point under the name is opened itself, not followed.
  HANDLE h = CreateFileW(SystemPath(path).c_str(), READ_CONTROL | WRITE_DAC,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const long err = LastOSErrorCode();
    LocalFree(sd);
    return PathError("open", path, err);
  }
  errors::Error result;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    result = PathError("stat", path, LastOSErrorCode());
  } else if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    result = errors::Error::New("open " + path + ": not a regular file");
  } else {
    // A file that was there keeps the list it had: replace it.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
      result = PathError("secure", path, LastOSErrorCode());
    } else if (const DWORD rc =
                   SetSecurityInfo(h, SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
               rc != ERROR_SUCCESS) {
      result = PathError("secure", path, static_cast<long>(rc));
    }
  }
  CloseHandle(h);
  LocalFree(sd);
  return result;
}

errors::Result<bool> IsPrivateFile(const std::string& path) {
  auto sid = AccountSid();
  if (!sid) return errors::Fail(sid.error());
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  const DWORD rc =
      GetNamedSecurityInfoW(SystemPath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return errors::Fail(PathError("secure", path, static_cast<long>(rc)));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool ok = GetSecurityDescriptorControl(sd, &control, &revision) &&
            (control & SE_DACL_PROTECTED) && dacl != nullptr;
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      ok = false;
      break;
    }
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;  // a denial never widens
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ok = false;
      break;
    }
    PSID who = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(who, &text)) {
      ok = false;
      break;
    }
    const std::wstring s(text);
    LocalFree(text);
    ok = s == L"S-1-5-18" || s == L"S-1-5-32-544" || s == *sid;
  }
  LocalFree(sd);
  return ok;
}

}  // namespace platform
