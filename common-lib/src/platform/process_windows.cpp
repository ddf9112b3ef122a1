#include <windows.h>
// after windows.h
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/stop_window.h"

namespace platform {
namespace {

// How long a stop request looks for the window of a child that is still starting.
constexpr auto kStopWindowWait = std::chrono::seconds(10);

errors::Error SystemError(const std::string& what, DWORD err) {
  return errors::Error::New(what + ": system error " + std::to_string(err));
}

// The handles of the children started here, kept until they are waited for: a pid alone could be
// reused by another process once the child has ended, and its exit code would be lost.
struct Children {
  std::mutex mu;
  std::map<ProcessId, HANDLE> handles;
};
Children& TheChildren() {
  static Children* children = new Children;  // never destroyed: children may outlive main
  return *children;
}

// An extra, inheritable copy of a standard handle for the child; null when there is none to give.
HANDLE InheritableCopy(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return dup;
}

struct StopWindowSearch {
  DWORD pid;
  int posted = 0;
};

BOOL CALLBACK PostCloseToStopWindow(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<StopWindowSearch*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  if (owner != search->pid) return TRUE;
  wchar_t cls[64] = {};
  if (GetClassNameW(hwnd, cls, 64) == 0 || std::wstring_view(cls) != kStopWindowClass) return TRUE;
  if (PostMessageW(hwnd, WM_CLOSE, 0, 0)) ++search->posted;
  return TRUE;
}

bool PostStopRequest(DWORD pid) {
  StopWindowSearch search{pid};
  EnumWindows(&PostCloseToStopWindow, reinterpret_cast<LPARAM>(&search));
  return search.posted > 0;
}

bool SharesOurConsole(DWORD pid) {
  std::vector<DWORD> ids(64);
  for (;;) {
    const DWORD n = GetConsoleProcessList(ids.data(), static_cast<DWORD>(ids.size()));
    if (n == 0) return false;  // no console here
    if (n <= ids.size()) {
      ids.resize(n);
      break;
    }
    ids.resize(n);
  }
  for (const DWORD id : ids) {
    if (id == pid) return true;
  }
  return false;
}

}  // namespace

ProcessId CurrentProcessId() { return static_cast<ProcessId>(GetCurrentProcessId()); }

errors::Result<ProcessId> SpawnProcess(const std::string& path,
                                       const std::vector<std::string>& args) {
  auto commandLine = WindowsCommandLine(args.empty() ? std::vector<std::string>{path} : args);
  if (!commandLine) return errors::Fail(errors::Error::Wrap("spawn " + path, commandLine.error()));
  std::wstring cmd = Widen(*commandLine);  // CreateProcessW may write into it
  const std::wstring app = Widen(path);

  // Only the standard handles go to the child, not every inheritable handle of this process.
  std::vector<HANDLE> inherited;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.hStdInput = InheritableCopy(STD_INPUT_HANDLE);
  si.StartupInfo.hStdOutput = InheritableCopy(STD_OUTPUT_HANDLE);
  si.StartupInfo.hStdError = InheritableCopy(STD_ERROR_HANDLE);
  for (HANDLE h : {si.StartupInfo.hStdInput, si.StartupInfo.hStdOutput, si.StartupInfo.hStdError}) {
    if (h != nullptr) inherited.push_back(h);
  }
  const bool inherit = !inherited.empty();
  if (inherit) si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  std::vector<char> attributeStore;
  if (inherit) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributeStore.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStore.data());
    if (InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                    inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        si.lpAttributeList = list;
      } else {
        DeleteProcThreadAttributeList(list);
      }
    }
  }
  // A process group of its own: a console break can then be aimed at the child alone.
  DWORD flags = CREATE_NEW_PROCESS_GROUP;
  if (si.lpAttributeList != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, inherit ? TRUE : FALSE,
                                 flags, nullptr, nullptr, &si.StartupInfo, &pi);
  const DWORD err = GetLastError();
  if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
  for (HANDLE h : inherited) CloseHandle(h);
  if (!ok) return errors::Fail(SystemError("spawn " + path, err));
  CloseHandle(pi.hThread);
  const auto pid = static_cast<ProcessId>(pi.dwProcessId);
  Children& children = TheChildren();
  std::lock_guard lock(children.mu);
  children.handles[pid] = pi.hProcess;
  return pid;
}

// A windowless gateway is asked to stop through the hidden window its interrupt notification keeps
// (WM_CLOSE starts the same wind-down as an interrupt). A child still starting gets a moment to
// create that window; one that shares this console is sent a break event instead.
errors::Error SignalProcess(ProcessId pid) {
  const auto id = static_cast<DWORD>(pid);
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr)
    return SystemError("signal process " + std::to_string(pid), GetLastError());
  const auto deadline = std::chrono::steady_clock::now() + kStopWindowWait;
  errors::Error result;
  for (;;) {
    if (PostStopRequest(id)) break;
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) break;  // already gone: nothing to stop
    if (SharesOurConsole(id)) {
      if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id)) {
        result = SystemError("signal process " + std::to_string(pid), GetLastError());
      }
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result = errors::Error::New("signal process " + std::to_string(pid) +
                                  ": no stop window and no shared console");
      break;
    }
    WaitForSingleObject(process, 50);  // ends early when the process does
  }
  CloseHandle(process);
  return result;
}

namespace {

// The handle of a child started here (kept until it has been waited for), or one opened now.
HANDLE ProcessHandle(ProcessId pid, DWORD access, bool take) {
  {
    Children& children = TheChildren();
    std::lock_guard lock(children.mu);
    if (auto it = children.handles.find(pid); it != children.handles.end()) {
      HANDLE h = it->second;
      if (take) {
        children.handles.erase(it);
      } else if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &h, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS)) {
        return nullptr;
      }
      return h;
    }
  }
  return OpenProcess(access, FALSE, static_cast<DWORD>(pid));
}

}  // namespace

errors::Error KillProcess(ProcessId pid) {
  HANDLE process = ProcessHandle(pid, PROCESS_TERMINATE, false);
  if (process == nullptr) return SystemError("kill process " + std::to_string(pid), GetLastError());
  const BOOL ok = TerminateProcess(process, 137);
  const DWORD err = GetLastError();
  CloseHandle(process);
  if (!ok) return SystemError("kill process " + std::to_string(pid), err);
  return {};
}

errors::Result<int> WaitProcess(ProcessId pid, std::optional<std::chrono::milliseconds> limit) {
  HANDLE process = ProcessHandle(pid, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, true);
  if (process == nullptr)
    return errors::Fail(SystemError("wait for process " + std::to_string(pid), GetLastError()));
  const DWORD ms =
      limit ? static_cast<DWORD>(std::clamp<long long>(limit->count(), 0, 0x7FFFFFFE)) : INFINITE;
  const DWORD waited = WaitForSingleObject(process, ms);
  if (waited == WAIT_TIMEOUT) {
    // Kept for the next wait, as a child started here is.
    Children& children = TheChildren();
    std::lock_guard lock(children.mu);
    children.handles[pid] = process;
    return errors::Fail(ErrStillRunning());
  }
  DWORD code = 0;
  DWORD err = ERROR_SUCCESS;
  if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code)) err = GetLastError();
  CloseHandle(process);
  if (err != ERROR_SUCCESS)
    return errors::Fail(SystemError("wait for process " + std::to_string(pid), err));
  // Status codes such as 0xC000013A (ended by a console break) come out negative, as an int.
  return static_cast<int>(code);
}

// Counted in the system's handle table (extended handle information), which needs no access to
// the process itself; GetProcessHandleCount answers 0 under Wine.
errors::Result<int> ProcessHandleCount(ProcessId pid) {
  struct Entry {
    PVOID object;
    ULONG_PTR processId;
    ULONG_PTR handle;
    ULONG access;
    USHORT backTrace;
    USHORT type;
    ULONG attributes;
    ULONG reserved;
  };
  struct Table {
    ULONG_PTR count;
    ULONG_PTR reserved;
    Entry entries[1];
  };
  constexpr ULONG kSystemExtendedHandleInformation = 64;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  const std::string what = "count handles of process " + std::to_string(pid);
  if (query == nullptr) return errors::Fail(SystemError(what, ERROR_PROC_NOT_FOUND));
  std::vector<char> buf(1 << 20);
  LONG status = 0;
  for (;;) {
    ULONG needed = 0;
    status = query(kSystemExtendedHandleInformation, buf.data(), static_cast<ULONG>(buf.size()),
                   &needed);
    if (status != kInfoLengthMismatch || buf.size() >= (std::size_t{1} << 30)) break;
    buf.resize(std::max<std::size_t>(buf.size() * 2, needed + 4096));  // the table grows meanwhile
  }
  if (status != 0)
    return errors::Fail(errors::Error::New(what + ": status " + std::to_string(status)));
  const auto* table = reinterpret_cast<const Table*>(buf.data());
  int n = 0;
  for (ULONG_PTR i = 0; i < table->count; ++i)
    n += table->entries[i].processId == static_cast<ULONG_PTR>(pid);
  return n;
}

errors::Result<int> ProcessThreadCount(ProcessId pid) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE)
    return errors::Fail(SystemError("list threads", GetLastError()));
  int n = 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
    if (static_cast<ProcessId>(e.th32OwnerProcessID) == pid) ++n;
  }
  CloseHandle(snap);
  return n;
}

errors::Result<std::int64_t> ProcessResidentBytes(ProcessId pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr)
    return errors::Fail(SystemError("open process " + std::to_string(pid), GetLastError()));
  PROCESS_MEMORY_COUNTERS pmc{};
  const BOOL ok = K32GetProcessMemoryInfo(h, &pmc, sizeof pmc);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return errors::Fail(SystemError("read memory of process " + std::to_string(pid), err));
  return static_cast<std::int64_t>(pmc.WorkingSetSize);
}

errors::Error SetEnv(const std::string& name, const std::string& value) {
  const std::wstring wname = Widen(name);
  const std::wstring wvalue = Widen(value);
  // The C runtime keeps its own copy of the environment (getenv reads it); the system's block is
  // what children inherit. Both must change.
  if (_wputenv_s(wname.c_str(), wvalue.c_str()) != 0)
    return errors::Error::New("set " + name + ": runtime refused");
  if (!SetEnvironmentVariableW(wname.c_str(), wvalue.c_str()))
    return SystemError("set " + name, GetLastError());
  return {};
}

}  // namespace platform
