/*
 * Makes transaction identifiers and holds two shared error values, each built on first call and
 * the same object on every later one.
 */
#include "model/model.h"

#include "uuid/uuid.h"

namespace model {

std::string NewTransactionID() { return *uuid::NewRandomUUID(); }

const errors::Error& ErrPackageNotFound() {
  static const errors::Error e = errors::Error::New("Package not found in db");
  return e;
}

const errors::Error& ErrNothingApplied() {
  static const errors::Error e = errors::Error::New("nothing applied");
  return e;
}

}  // namespace model
