// Paths are UTF-8 everywhere inside the program. These helpers cross to the forms the system and
// the standard library take: std::filesystem::path (UTF-16 on Windows, bytes elsewhere) and, for
// the Windows-only files, UTF-16 strings for the wide system calls.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// A filesystem path from UTF-8 text. On Windows the path's narrow constructor would read the ANSI
// code page, so every conversion goes through here; malformed UTF-8 never throws (on Windows each
// bad sequence becomes U+FFFD, elsewhere the bytes are kept as they are).
std::filesystem::path ToFsPath(const std::string& utf8);

// The UTF-8 text of a filesystem path; never throws (an unpaired UTF-16 surrogate on Windows
// becomes U+FFFD).
std::string FromFsPath(const std::filesystem::path& path);

// A file name this system can store under the same name it is given. Windows names cannot hold
// < > : " | ? * or control characters (a ":" would even open an alternate data stream), lose
// trailing dots and blanks, and a device name (CON, NUL, COM1, ...) names the device: there those
// characters become '_' and a device name gets a '_' in front. Elsewhere the name is unchanged.
std::string StorableFileName(std::string name);

// Whether a file can be made in the folder `dir` under `name` (a name, not a path) and keep that
// very name: not empty, "." or "..", no separator and no NUL, within the volume's limit on a
// name's length (the NAME_MAX of the folder's volume, 255 bytes where it cannot be asked; 255
// UTF-16 units on Windows), and on Windows a name StorableFileName leaves as it is.
bool FileNameFits(const std::string& dir, std::string_view name);

// The name to hand a library that opens files by UTF-8 name itself (SQLite). On Windows a path
// that the plain file calls would refuse for its length (MAX_PATH) is given in its long form
// ("\\?\C:\...", "\\?\UNC\server\share\..."), absolute and with every "." and ".." resolved, which
// the wide calls take up to 32,767 characters whatever the system's long-path setting; shorter
// paths, and every path elsewhere, are returned as they are.
std::string SystemPathText(const std::string& utf8);

// Whether a folder is one no program may take as its own to store, serve and delete files in:
// the root of a file system or a system folder. POSIX: "/", and /bin, /boot, /dev, /etc, /home,
// /lib, /lib32, /lib64, /libx32, /opt, /proc, /root, /run, /sbin, /srv, /sys, /tmp, /usr, /var
// themselves, and anything inside /dev, /proc and /sys (kernel views, not files). Windows: a drive
// or share root ("C:\", "\\host\share"), the Windows folder and anything in it, and the folders
// Program Files, Program Files (x86), ProgramData and Users themselves. The path is judged as
// written and as the system resolves it (a link to "/" is the root too).
bool IsRootOrSystemFolder(const std::string& utf8);

#ifdef _WIN32
// UTF-8 to UTF-16 and back for the wide Windows calls, with the same replacement rules.
std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& utf16);
// The UTF-16 name for the wide file calls: the long form as above when the path is that long.
std::wstring SystemPath(const std::string& utf8);
// The UTF-8 text of a name made by SystemPath, without the long form's prefix, as users wrote it.
std::string UserPath(const std::wstring& utf16);
#endif

}  // namespace platform
