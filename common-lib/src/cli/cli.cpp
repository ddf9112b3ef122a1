/*
 * Parses a command line and dispatches it. Run consumes the leading options, then tries the next
 * argument as a command word, and falls back to the default Action when no command matches. Help
 * wins over version, and both win over commands. Text is printed only when Out is set.
 */
#include "cli/cli.h"

#include <algorithm>

#include "textfmt/textfmt.h"

namespace cli {
namespace {

void Print(io::Writer* out, const std::string& s) {
  if (out) (void)io::WriteString(*out, s);
}

bool Matches(const Command& c, const std::string& word) {
  return c.Name == word || std::find(c.Aliases.begin(), c.Aliases.end(), word) != c.Aliases.end();
}

std::string Names(const Command& c) {
  std::string s = c.Name;
  for (const auto& a : c.Aliases) {
    // An alias that repeats the name is listed once.
    if (a != c.Name) s += ", " + a;
  }
  return s;
}

}  // namespace

std::string App::HelpText() const {
  std::string s;
  s += Name + " - " + Usage + "\n\n";
  s += "Usage:\n  " + Name +
       " [options] [command | config-file log-file [to-plugin-pipe from-plugin-pipe "
       "logging-pipe]]\n\n";
  s += "Version:\n  " + Version + "\n";
  if (!Compiled.empty()) s += "  compiled " + Compiled + "\n";
  s += "\nCommands:\n";
  // A copy, so the built-in help entry can be listed last without altering Commands. Run handles
  // that word itself, so the null action here is not called.
  std::vector<Command> all = Commands;
  all.push_back({"help", {"h"}, "Shows a list of commands or help for one command", "", nullptr});
  for (const auto& c : all) s += textfmt::Sprintf("  %-12s %s\n", Names(c), c.Usage);
  s += "\nOptions:\n";
  s += "  --help, -h     show help\n";
  s += "  --version, -v  print the version\n";
  if (!Copyright.empty()) s += "\n" + Copyright + "\n";
  return s;
}

std::string App::CommandHelpText(const Command& c) const {
  std::string s = Name + " " + c.Name + " - " + c.Usage + "\n";
  if (!c.Category.empty()) s += "Category: " + c.Category + "\n";
  if (c.Aliases.size() > 0) s += "Aliases: " + Names(c) + "\n";
  return s;
}

errors::Error App::Run(const std::vector<std::string>& args) {
  std::size_t i = args.empty() ? 0 : 1;
  bool help = false;
  bool version = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is too short to be an option and ends them like a plain word.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    // One or two hyphens are equal and a value is dropped: "--help=yes" becomes "help=yes", then
    // "help".
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (auto eq = name.find('='); eq != std::string::npos) name = name.substr(0, eq);
    if (name == "help" || name == "h") {
      // Only noted here, so an unknown option further on still fails the run.
      help = true;
    } else if (name == "version" || name == "v") {
      version = true;
    } else {
      auto err = errors::Error::New("flag provided but not defined: -" + name);
      Print(Out, "Incorrect Usage. " + err.Text() + "\n\n" + HelpText());
      return err;
    }
  }
  if (help) {
    Print(Out, HelpText());
    return {};
  }
  if (version) {
    Print(Out, textfmt::Sprintf("%v version %v\n", Name, Version));
    return {};
  }
  if (i < args.size()) {
    const std::string& word = args[i];
    const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                        args.end());
    // Tested before Commands, so a registered command named "help" or "h" is not reached by that
    // word.
    if (word == "help" || word == "h") {
      if (!rest.empty()) {
        for (const auto& c : Commands) {
          if (Matches(c, rest[0])) {
            Print(Out, CommandHelpText(c));
            return {};
          }
        }
        Print(Out, "No help topic for '" + rest[0] + "'\n");
        return errors::Error::New("No help topic for '" + rest[0] + "'");
      }
      Print(Out, HelpText());
      return {};
    }
    for (const auto& c : Commands) {
      // The first match wins; a command without an action succeeds silently.
      if (Matches(c, word)) return c.Action ? c.Action(rest) : errors::Error{};
    }
  }
  // An unknown word is no error here: the action gets the untouched list, options included, and
  // judges it.
  return Action ? Action(args) : errors::Error{};
}

}  // namespace cli
