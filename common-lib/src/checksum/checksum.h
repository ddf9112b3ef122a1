// Checksum vocabulary shared by the whole gateway: the checksum type with its JSON form, and the
// services that compute a stream's digest and compare it with an expected value.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.h"
#include "runtime/io/io.h"
#include "textfmt/textfmt.h"

namespace checksum {

// A checksum type. The four values below are the only meaningful ones; any other value (an empty
// one, for example) matches no service. Two types are equal only when all three fields are.
class Type;
const Type& NONE();
const Type& MD5();
const Type& SHA1();
const Type& SHA256();

class Type {
 public:
  Type() = default;

  std::string Name;  // "NONE", "MD5", "SHA1" or "SHA256"

  // The JSON form: the name as a JSON string.
  std::string MarshalJSON() const { return value_; }
  // Reads a raw JSON token: trimmed and upper-cased, it is compared with the quoted names of MD5,
  // SHA1 and SHA256; anything else (NONE, a number, null, an object, an unknown name) gives NONE.
  // Never fails; the error is always empty.
  errors::Error UnmarshalJSON(std::string_view raw);

  int Order() const { return order_; }

  friend bool operator==(const Type& a, const Type& b) {
    return a.order_ == b.order_ && a.Name == b.Name && a.value_ == b.value_;
  }

 private:
  friend const Type& NONE();
  friend const Type& MD5();
  friend const Type& SHA1();
  friend const Type& SHA256();
  Type(int order, std::string name) : Name(name), order_(order), value_("\"" + name + "\"") {}
  int order_ = 0;
  std::string value_;
};

// Trimmed and upper-cased text compared with "MD5", "SHA1" and "SHA256"; anything else is NONE.
Type GetType(std::string_view text);

// %v and %s print the type's name.
void FormatValue(textfmt::State& st, const Type& t);

// Computes and checks checksums. Implementations hold no state and may be shared by any number of
// tasks; each call consumes the stream it is given, reading it once in pieces.
class Service {
 public:
  virtual ~Service() = default;
  // The stream's digest as lower-case hexadecimal text, or the read error.
  virtual errors::Result<std::string> Calculate(io::Reader& r) const = 0;
  // True and no error when the stream's digest matches `expected`; otherwise false and an error
  // (a mismatch, or the read failure wrapped).
  virtual std::pair<bool, errors::Error> Validate(io::Reader& r,
                                                  std::string_view expected) const = 0;
};

// The services. MD5 compares trimmed texts without regard to case and reports
// "Checksum validation failed"; SHA1 and SHA256 compare untrimmed texts without regard to case and
// report "ErrChecksumInvalid"; the none service reads nothing and always validates.
std::shared_ptr<const Service> NewMD5Service();
std::shared_ptr<const Service> NewSHA1Service();
std::shared_ptr<const Service> NewSHA256Service();
std::shared_ptr<const Service> NewNoneService();

// The service of one of the four types; null for any other value.
std::shared_ptr<const Service> ServiceFor(const Type& t);

}  // namespace checksum
