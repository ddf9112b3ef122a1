#include "version/version.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "runtime/util/ascii.h"
#include "textfmt/textfmt.h"
#include "versioninfo.h"

namespace version {
namespace {

using Json = nlohmann::json;

// Looks a key up without regard to letter case, as the version record's fields are matched.
const Json* Find(const Json& obj, std::string_view key) {
  // A record that failed to parse is a discarded value, not an object, so it reads as having no
  // fields.
  if (!obj.is_object()) return nullptr;
  for (const auto& [k, v] : obj.items()) {
    // If two keys differ only in letter case, the first in the object's sorted order wins.
    if (util::EqualFold(k, key)) {
      return &v;
    }
  }
  return nullptr;
}

std::string Text(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

SymanticVersion ReadVersion(const Json* obj) {
  SymanticVersion v;
  if (!obj) return v;
  auto num = [&](std::string_view k) -> std::int64_t {
    const Json* n = Find(*obj, k);
    return n && n->is_number_integer() ? n->get<std::int64_t>() : 0;
  };
  v.Major = num("Major");
  v.Minor = num("Minor");
  v.Patch = num("Patch");
  v.Build = num("Build");
  return v;
}

Metadata Build() {
  Metadata m;
  m.RunningSince = util::Now();
  // The last argument turns parse exceptions off; after malformed text both lookups below find
  // nothing and the fields stay empty.
  const Json doc = Json::parse(build::kVersionInfoJSON, nullptr, false);
  if (const Json* f = Find(doc, "FixedFileInfo")) {
    m.FixedFileInfo.FileVersion = ReadVersion(Find(*f, "FileVersion"));
    m.FixedFileInfo.ProductVersion = ReadVersion(Find(*f, "ProductVersion"));
    m.FixedFileInfo.FileType = Text(*f, "FileType");
  }
  if (const Json* s = Find(doc, "StringFileInfo")) {
    m.StringFileInfo.FileDescription = Text(*s, "FileDescription");
    m.StringFileInfo.LegalCopyright = Text(*s, "LegalCopyright");
    m.StringFileInfo.OriginalFilename = Text(*s, "OriginalFilename");
    m.StringFileInfo.ProductVersion = Text(*s, "ProductVersion");
    m.StringFileInfo.ProductName = Text(*s, "ProductName");
  }
  // A stamp that cannot be read does not stop the program: the error is printed and the current
  // time stands in for it.
  auto compiled = ParseRFC1123Z(build::kCompiledOn);
  if (compiled) {
    m.CompiledOn = *compiled;
  } else {
    std::printf("%s\n", compiled.error().Text().c_str());
    m.CompiledOn = util::Now();
  }
  m.BuildSHA = build::kBuildSHA;
  return m;
}

}  // namespace

errors::Result<util::Time> ParseRFC1123Z(const std::string& s) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char wd[4] = {}, mon[4] = {}, sign = 0;
  int day = 0, year = 0, h = 0, mi = 0, sec = 0, zh = 0, zm = 0, n = 0;
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %c%2d%2d%n", wd, &day, mon,
                  &year, &h, &mi, &sec, &sign, &zh, &zm, &n) != 10 ||
      static_cast<std::size_t>(n) != s.size() || (sign != '+' && sign != '-')) {
    return errors::Fail("parsing time \"" + s + "\" as RFC 1123 with numeric zone: cannot parse");
  }
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(mon) == kMonths[i]) month = i + 1;
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (month == 0 || !ymd.ok() || h > 23 || mi > 59 || sec > 60) {
    return errors::Fail("parsing time \"" + s + "\": out of range");
  }
  const auto offset = (sign == '+' ? 1 : -1) * (hours{zh} + minutes{zm});
  return util::Time{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{sec} - offset;
}

const Metadata& GetMetadata() {
  // Initialised once even when several threads make the first call together.
  static const Metadata m = Build();
  return m;
}

Version CreateVersion() {
  const Metadata& m = GetMetadata();
  const auto& fv = m.FixedFileInfo.FileVersion;
  Version v;
  v.Name = m.StringFileInfo.OriginalFilename;
  v.FileVersion = textfmt::Sprintf("%d.%d.%d.%d", fv.Major, fv.Minor, fv.Patch, fv.Build);
  v.ProductVersion = m.StringFileInfo.ProductVersion;
  v.LastModifiedOn = util::kZeroTime;
  v.BuildSHA = m.BuildSHA;
  v.CompiledOn = m.CompiledOn;
  v.RunningSince = m.RunningSince;
  return v;
}

std::string VersionJSON(const Version& v) {
  // The ordered type keeps insertion order; the plain Json type would sort the keys.
  nlohmann::ordered_json j;
  j["name"] = v.Name;
  j["file_version"] = v.FileVersion;
  j["product_version"] = v.ProductVersion;
  j["lastModifiedOn"] = util::FormatRFC3339(v.LastModifiedOn);
  j["build_sha"] = v.BuildSHA;
  j["compiled_on"] = util::FormatRFC3339(v.CompiledOn);
  j["running_since"] = util::FormatRFC3339(v.RunningSince);
  return j.dump();
}

errors::Error WriteVersion(io::Writer& w) {
  auto r = io::WriteString(w, VersionJSON(CreateVersion()));
  return r ? errors::Error{} : r.error();
}

errors::Error Create(const Execute& entry, const std::vector<std::string>& args, io::Writer& out) {
  const Metadata& m = GetMetadata();
  cli::App line;
  line.Name = m.StringFileInfo.OriginalFilename;
  line.Usage = m.StringFileInfo.FileDescription;
  line.Version = m.StringFileInfo.ProductVersion;
  line.Copyright = m.StringFileInfo.LegalCopyright;
  line.Compiled = util::FormatRFC3339(m.CompiledOn);
  line.Out = &out;
  line.Action = entry;
  line.Commands.push_back({"Version",
                           {"Version"},
                           "Binary Version Information",
                           m.StringFileInfo.ProductName,
                           [&out](const std::vector<std::string>&) {
                             auto err = WriteVersion(out);
                             // Standard output is closed after the record.
                             if (auto* closer = dynamic_cast<io::Closer*>(&out))
                               (void)closer->Close();
                             return err;
                           }});
  return line.Run(args);
}

}  // namespace version
