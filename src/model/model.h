// The names the gateway's component interfaces share: the header map of an endpoint's request,
// transaction identifiers and the kinds of failure the interfaces report. Each interface has a
// header of its own in this package; the parts are built by service::GatewayParts and callers
// depend on the interfaces only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "errors/error.h"

namespace model {

// Header fields of an endpoint's request: name to list of values.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// A new transaction identifier: a random version-4 UUID in its 36-character form.
std::string NewTransactionID();

// Kinds of failure the interfaces report, wrapped under their own texts; test with Is.
const errors::Error& ErrPackageNotFound();  // the catalogue holds no record at that location
const errors::Error& ErrNothingApplied();   // a statistics batch failed as a whole

}  // namespace model
