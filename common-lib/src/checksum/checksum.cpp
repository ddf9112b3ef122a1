/*
 * Turns the name or JSON token of a checksum algorithm into a Type, and a Type into a service that
 * hashes a stream and compares the result with an expected value. GetType and UnmarshalJSON fall
 * back to NONE for input they do not recognise, and ServiceFor maps NONE to a service that accepts
 * everything. The hashing services share one read loop and differ in how strictly they compare. A
 * service holds no state beyond its algorithm and each calculation creates its own hash, so one
 * instance per algorithm serves all callers.
 */
#include "checksum/checksum.h"

#include <cctype>
#include <memory>
#include <vector>

#include "checksum/digest.h"
#include "runtime/logger/logger.h"
#include "runtime/util/ascii.h"

namespace checksum {
namespace {

// The result is a view into the argument and is valid only as long as that text lives.
std::string_view TrimSpace(std::string_view s) {
  // The cast matters: std::isspace is undefined for negative values, which a plain char above 127
  // can be.
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToUpper(std::string_view s) { return util::ToUpper(std::string(s)); }

// Files are hashed in pieces of this size, so memory does not grow with the file.
constexpr std::size_t kReadPiece = 256 * 1024;

// Hashes from the reader's current position to its end and does not rewind, so a second
// calculation needs a fresh or rewound reader. With full reads, 600 KiB goes through in pieces of
// 256, 256 and 88 KiB.
errors::Result<std::string> Digest(digest::Algorithm algorithm, io::Reader& r) {
  auto h = digest::New(algorithm);
  if (!h) return errors::Fail(h.error());
  std::vector<char> buf(kReadPiece);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      // The end of the data arrives as an error value too; any other error abandons the hash, so a
      // partial digest is never returned.
      if (n.error().Is(errors::EndOfStream())) break;
      return errors::Fail(n.error());
    }
    // Only the first *n bytes are new; the rest of the buffer may still hold the previous piece.
    // An empty read is skipped and the loop reads again.
    if (*n > 0) {
      if (auto err = (*h)->Write(buf.data(), *n)) return errors::Fail(err);
    }
  }
  auto sum = (*h)->Sum();
  if (!sum) return errors::Fail(sum.error());
  return digest::HexEncode(*sum);
}

class DigestService : public Service {
 public:
  explicit DigestService(digest::Algorithm algorithm) : algorithm_(algorithm) {}
  errors::Result<std::string> Calculate(io::Reader& r) const override {
    return Digest(algorithm_, r);
  }

 protected:
  // Sets err only on failure, wrapping the cause in the message that Validate hands back; on
  // success err stays as the caller passed it.
  errors::Result<std::string> CalculateForValidate(io::Reader& r, errors::Error& err) const {
    auto sum = Calculate(r);
    if (!sum)
      err = textfmt::Errorf("Checksum cannot be Calculated from downloaded component, Err : %v",
                            sum.error());
    return sum;
  }

 private:
  digest::Algorithm algorithm_;
};

class Md5Digest final : public DigestService {
 public:
  Md5Digest() : DigestService(digest::Algorithm::kMD5) {}
  std::pair<bool, errors::Error> Validate(io::Reader& r, std::string_view expected) const override {
    errors::Error err;
    auto sum = CalculateForValidate(r, err);
    if (!sum) return {false, err};
    // Checksums pasted by people often carry stray blanks and capitals; MD5 forgives both.
    if (ToUpper(TrimSpace(expected)) == ToUpper(TrimSpace(*sum))) return {true, {}};
    return {false, errors::Error::New("Checksum validation failed")};
  }
};

class ShaDigest final : public DigestService {
 public:
  explicit ShaDigest(digest::Algorithm algorithm) : DigestService(algorithm) {}
  // Ignores case but, unlike the MD5 check, not blanks: "AB12" matches "ab12", while "ab12 " with
  // a trailing blank does not.
  std::pair<bool, errors::Error> Validate(io::Reader& r, std::string_view expected) const override {
    errors::Error err;
    auto sum = CalculateForValidate(r, err);
    if (!sum) return {false, err};
    if (ToUpper(expected) == ToUpper(*sum)) return {true, {}};
    logger::Get()->Trace(
        "", "Invalid CheckSum :- Calculated checksum : %s & downloaded file checksum : %s", *sum,
        expected);
    return {false, errors::Error::New("ErrChecksumInvalid")};
  }
};

// Never touches the reader, so its position is unchanged afterwards and a read error cannot
// surface here.
class NoChecksum final : public Service {
 public:
  errors::Result<std::string> Calculate(io::Reader&) const override { return std::string(); }
  std::pair<bool, errors::Error> Validate(io::Reader&, std::string_view) const override {
    return {true, {}};
  }
};

}  // namespace

// The four types are function-local statics, built on first use, so other static initialisers may
// call these functions in any order.
const Type& NONE() {
  static const Type t(1, "NONE");
  return t;
}
const Type& MD5() {
  static const Type t(2, "MD5");
  return t;
}
const Type& SHA1() {
  static const Type t(3, "SHA1");
  return t;
}
const Type& SHA256() {
  static const Type t(4, "SHA256");
  return t;
}

// Matches against value_, not Name, and does not strip quotes from the token. An unknown token
// sets NONE and still returns no error, so callers cannot detect it from the result.
errors::Error Type::UnmarshalJSON(std::string_view raw) {
  const std::string token = ToUpper(TrimSpace(raw));
  for (const Type* t : {&MD5(), &SHA1(), &SHA256()}) {
    if (token == t->value_) {
      *this = *t;
      return {};
    }
  }
  *this = NONE();
  return {};
}

// Blanks around the name and its case do not matter: " sha256 " gives SHA256. Inner characters do:
// "SHA-256" gives NONE, as does empty text.
Type GetType(std::string_view text) {
  const std::string name = ToUpper(TrimSpace(text));
  for (const Type* t : {&MD5(), &SHA1(), &SHA256()}) {
    if (name == t->Name) return *t;
  }
  return NONE();
}

void FormatValue(textfmt::State& st, const Type& t) { textfmt::WriteString(st, t.Name); }

std::shared_ptr<const Service> NewMD5Service() {
  static const auto s = std::make_shared<const Md5Digest>();
  return s;
}
std::shared_ptr<const Service> NewSHA1Service() {
  static const auto s = std::make_shared<const ShaDigest>(digest::Algorithm::kSHA1);
  return s;
}
std::shared_ptr<const Service> NewSHA256Service() {
  static const auto s = std::make_shared<const ShaDigest>(digest::Algorithm::kSHA256);
  return s;
}
std::shared_ptr<const Service> NewNoneService() {
  static const auto s = std::make_shared<const NoChecksum>();
  return s;
}

// Returns null for a Type that equals none of the four.
std::shared_ptr<const Service> ServiceFor(const Type& t) {
  if (t == MD5()) return NewMD5Service();
  if (t == SHA1()) return NewSHA1Service();
  if (t == SHA256()) return NewSHA256Service();
  if (t == NONE()) return NewNoneService();
  return nullptr;
}

}  // namespace checksum
