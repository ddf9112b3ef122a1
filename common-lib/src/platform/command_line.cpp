#include "platform/command_line.h"

namespace platform {
namespace {

void AppendQuoted(std::string& out, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    out += arg;
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only in front of a quote: double them there, and escape the
    // quote.
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  out += '"';
}

}  // namespace

errors::Result<std::string> WindowsCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i == 0) {
      if (arg.find('"') != std::string::npos)
        return errors::Fail("program name " + arg + " holds a double quote");
      const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
      out += quote ? "\"" + arg + "\"" : arg;
      continue;
    }
    out += ' ';
    AppendQuoted(out, arg);
  }
  return out;
}

}  // namespace platform
