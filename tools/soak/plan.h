// What a soak run asks for: the packages, how the upstream treats each of them, and the random
// choices of the run, all drawn from one seed so that a failing run can be repeated.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace soak {

using Clock = std::chrono::steady_clock;

enum class Kind {
  kGood,         // served at once
  kFlaky,        // the first GETs fail (a random fault each), the later ones succeed
  kAlwaysFails,  // every GET fails with the package's fault: must never become "Downloaded"
  kTrickle,      // the right bytes, slowly
  kRedirect,     // the URL answers 302 to where the package lies
};

// How a failing GET goes wrong.
enum class Fault { kReset, kShortBody, kLongBody, kWrongBytes, kStatus404, kStatus500, kStatus503 };
const char* FaultName(Fault f);

struct Package {
  int id = 0;
  Kind kind = Kind::kGood;
  int content = 0;              // index of the content it serves; aliases share another's
  std::string path;             // what endpoints ask the upstream for
  int failFirst = 0;            // kFlaky: GETs that fail before the first good one
  Fault fault = Fault::kReset;  // kAlwaysFails: its fault
  bool forced = false;          // endpoints ask for it with "forceDownload" now and then
  bool signedURLs = false;      // each endpoint asks with a URL of its own ("?sig=<endpoint>")
};

struct Content {
  std::string bytes;
  std::string sha256;
};

struct Plan {
  std::vector<Content> contents;
  std::vector<Package> packages;
  // The package behind an upstream path ("/pkg/..." or, after a redirect, "/real/..."); -1 if none.
  int PackageOf(const std::string& path) const;
};

// The SHA-256 of `bytes` in lower-case hexadecimal.
std::string Sha256Hex(const std::string& bytes);

// `count` packages of sizes from a few bytes to a few MiB, of every kind, from `seed`.
Plan MakePlan(std::uint64_t seed, int count);

}  // namespace soak
