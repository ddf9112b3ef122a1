#include "plan.h"

#include <stdexcept>

#include "checksum/digest.h"

namespace soak {

std::string Sha256Hex(const std::string& s) {
  auto hex = checksum::digest::HexDigest(checksum::digest::Algorithm::kSHA256, s);
  if (!hex) throw std::runtime_error(hex.error().Text());
  return *hex;
}

namespace {

std::string RandomBytes(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = static_cast<char>(v >> (8 * j));
  }
  return s;
}

}  // namespace

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kReset:
      return "reset mid-body";
    case Fault::kShortBody:
      return "body shorter than Content-Length";
    case Fault::kLongBody:
      return "body longer than Content-Length";
    case Fault::kWrongBytes:
      return "wrong bytes";
    case Fault::kStatus404:
      return "404";
    case Fault::kStatus500:
      return "500";
    case Fault::kStatus503:
      return "503";
  }
  return "?";
}

int Plan::PackageOf(const std::string& path) const {
  // "/pkg/<id>/<name>" or "/real/<id>/<name>"
  const auto first = path.find('/', 1);
  if (first == std::string::npos) return -1;
  const auto second = path.find('/', first + 1);
  if (second == std::string::npos) return -1;
  try {
    const int id = std::stoi(path.substr(first + 1, second - first - 1));
    return id >= 0 && id < static_cast<int>(packages.size()) ? id : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

Plan MakePlan(std::uint64_t seed, int count) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  Plan plan;
  for (int id = 0; id < count; ++id) {
    Package p;
    p.id = id;
    const int roll = pick(100);
    p.kind = roll < 8    ? Kind::kAlwaysFails
             : roll < 28 ? Kind::kFlaky
             : roll < 38 ? Kind::kTrickle
             : roll < 48 ? Kind::kRedirect
                         : Kind::kGood;
    // One in ten serves the content of an earlier package under another URL: one checksum, two
    // places upstream (half of them under the same file name).
    std::vector<int> sources;
    for (const auto& q : plan.packages) {
      if (q.kind != Kind::kAlwaysFails) sources.push_back(q.id);
    }
    const bool alias = !sources.empty() && p.kind != Kind::kAlwaysFails && pick(10) == 0;
    std::string name = "package-" + std::to_string(id) + (pick(2) ? ".msi" : ".bin");
    if (alias) {
      // Never one whose upstream always fails: its checksum must stay unserved.
      p.content = plan.packages[sources[pick(static_cast<int>(sources.size()))]].content;
      if (pick(2)) name = "shared-" + std::to_string(p.content) + ".bin";
    } else {
      // Mostly small; some of a few MiB. Trickled bodies stay small enough to arrive in seconds.
      const int s = pick(100);
      std::size_t size = s < 55   ? 1 + pick(64 * 1024)
                         : s < 90 ? 64 * 1024 + pick(960 * 1024)
                                  : (1 << 20) + pick(3 << 20);
      if (p.kind == Kind::kTrickle) size = std::min<std::size_t>(size, 256 * 1024);
      Content c;
      c.bytes = RandomBytes(rng, size);
      c.sha256 = Sha256Hex(c.bytes);
      p.content = static_cast<int>(plan.contents.size());
      plan.contents.push_back(std::move(c));
    }
    p.path = "/pkg/" + std::to_string(id) + "/" + name;
    p.failFirst = p.kind == Kind::kFlaky ? 1 + pick(2) : 0;
    p.fault = static_cast<Fault>(pick(7));
    p.forced = pick(10) == 0;
    // A quarter are asked for with per-endpoint signed URLs: one content, as many URLs as
    // endpoints.
    p.signedURLs = p.kind != Kind::kAlwaysFails && pick(4) == 0;
    plan.packages.push_back(std::move(p));
  }
  return plan;
}

}  // namespace soak
