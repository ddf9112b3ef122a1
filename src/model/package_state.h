// What the gateway knows of a requested package: its state and, when hosted, where its file is
// served from. Records store the state as text; replies carry it as text too, written where the
// reply is made (StateText).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "gateway/package_details.h"

namespace model {

enum class PackageState {
  Hosted,       // stored, verified and on disk: served from its file URL
  Downloading,  // queued or being fetched
  Blacklisted,  // its fetch failed for good
  Missing,      // neither stored nor being fetched
  Unusable,     // a record in a state that can be neither served nor reported as one of the above
};

struct PackageLookup {
  PackageLookup() = default;
  PackageLookup(PackageState s, std::string file = {}, std::string recorded = {})
      : state(s), fileURL(std::move(file)), recordedState(std::move(recorded)) {}

  PackageState state = PackageState::Missing;
  std::string fileURL;        // Hosted: the "/file/" URL of the stored file
  std::string recordedState;  // Unusable: the record's own state text
  // Missing: the last fetch was stopped by a fault of this machine that still holds (no space, no
  // permission, ...): its code and what the system said. The request is answered with them.
  std::string faultCode;
  std::string faultText;

  friend bool operator==(const PackageLookup&, const PackageLookup&) = default;
};

// The state as the endpoints read it in replies, and as records store it.
inline std::string_view StateText(const PackageLookup& p) {
  switch (p.state) {
    case PackageState::Hosted:
      return gateway::kStatusDownloaded;
    case PackageState::Downloading:
      return gateway::kStatusDownloading;
    case PackageState::Blacklisted:
      return gateway::kStatusBlacklisted;
    case PackageState::Missing:
      return gateway::kStatusDoesNotExists;
    case PackageState::Unusable:
      break;
  }
  return p.recordedState;
}

// What a record's state text says of a package whose file is not being served: the states a reply
// reports as they are, and Unusable, with the text, for any other (a removed record that still
// says "Downloaded", a text this build does not know).
inline PackageLookup LookupOfRecordState(std::string_view text) {
  if (text == gateway::kStatusDownloading) return {PackageState::Downloading};
  if (text == gateway::kStatusBlacklisted) return {PackageState::Blacklisted};
  if (text == gateway::kStatusDoesNotExists) return {PackageState::Missing};
  return {PackageState::Unusable, "", std::string(text)};
}

}  // namespace model
