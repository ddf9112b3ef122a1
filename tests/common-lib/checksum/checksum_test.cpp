/*
 * Checks how checksum type names are read and written, and how the services behind them compute
 * and validate digests. The services pull their input from a reader, so the tests feed them
 * through two small ones: PieceReader gives its text in short pieces, FailingReader gives an error
 * at once. Calculate returns the digest as lowercase hex; Validate returns a verdict together with
 * an error. The last test also captures the log, because a SHA mismatch leaves its details there.
 */
#include "checksum/checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/logger/logger.h"
#include "support/capture_log.h"

namespace {

// Hands out its text in small pieces so digests are fed incrementally.
class PieceReader final : public io::Reader {
 public:
  // `piece` caps what one Read returns. With the default of 7 and a buffer at least that large, a
  // 43-byte text takes seven reads, six of 7 bytes and one of 1, before the end is reported.
  explicit PieceReader(std::string s, std::size_t piece = 7) : s_(std::move(s)), piece_(piece) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    ++reads;
    // The end of the text is reported as an EndOfStream error, not as a count of 0. A service has
    // to tell it from a real failure, and an empty text gives it on the very first call.
    if (pos_ >= s_.size()) return errors::Fail(errors::EndOfStream());
    // The smallest of the three limits wins, so the copy neither overruns the caller's buffer nor
    // reads past the text.
    const std::size_t n = std::min({buf.size(), piece_, s_.size() - pos_});
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string s_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Fails on every call without giving a byte; the count of calls lets a test prove that a service
// never touched its input.
class FailingReader final : public io::Reader {
 public:
  errors::Result<std::size_t> Read(std::span<char>) override {
    ++reads;
    return errors::Fail("disk on fire");
  }
  int reads = 0;
};

using testsupport::CaptureWriter;

// Only surrounding blanks and letter case are forgiven. A hyphen is not, so "SHA-256" is NONE just
// like an unknown name or an empty one.
TEST(ChecksumType, GetTypeTrimsAndUpperCases) {
  struct Case {
    std::string in;
    const checksum::Type& want;
  };
  const std::vector<Case> cases = {
      {" sha1 ", checksum::SHA1()},  {"md5", checksum::MD5()}, {"Sha256\t", checksum::SHA256()},
      {"SHA-256", checksum::NONE()}, {"", checksum::NONE()},   {"NONE", checksum::NONE()},
      {"crc32", checksum::NONE()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checksum::GetType(c.in), c.want) << "input: '" << c.in << "'";
}

TEST(ChecksumType, JsonForms) {
  EXPECT_EQ(checksum::SHA256().MarshalJSON(), "\"SHA256\"");
  EXPECT_EQ(checksum::NONE().MarshalJSON(), "\"NONE\"");
  struct Case {
    std::string raw;
    const checksum::Type& want;
  };
  // A JSON string is read with the same tolerance for case. A number, null, an object, an unknown
  // name or a bare word without quotes gives NONE, and none of them is an error.
  const std::vector<Case> cases = {
      {"\"md5\"", checksum::MD5()},   {" \"sha256\" ", checksum::SHA256()},
      {"\"SHA1\"", checksum::SHA1()}, {"5", checksum::NONE()},
      {"null", checksum::NONE()},     {"{}", checksum::NONE()},
      {"\"NONE\"", checksum::NONE()}, {"\"SHA-1\"", checksum::NONE()},
      {"md5", checksum::NONE()},
  };
  for (const auto& c : cases) {
    // Starting from MD5 shows up an UnmarshalJSON that leaves the value untouched: the cases that
    // want NONE would then still hold MD5.
    checksum::Type t = checksum::MD5();
    EXPECT_FALSE(t.UnmarshalJSON(c.raw)) << c.raw;
    EXPECT_EQ(t, c.want) << c.raw;
  }
  // A round trip gives the same value.
  checksum::Type back;
  (void)back.UnmarshalJSON(checksum::SHA1().MarshalJSON());
  EXPECT_EQ(back, checksum::SHA1());
  // An empty type matches none of the four, and no service.
  EXPECT_NE(checksum::Type(), checksum::NONE());
  // A default-made type differs from NONE, which has a service of its own; code that looks up a
  // service must expect null for it.
  EXPECT_EQ(checksum::ServiceFor(checksum::Type()), nullptr);
}

struct DigestCase {
  const char* name;
  std::shared_ptr<const checksum::Service> svc;
  std::string input;
  std::string want;
};

TEST(ChecksumService, CalculateKnownDigests) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  const std::string big(1 << 20, 'a');  // crosses many read pieces
  const std::vector<DigestCase> cases = {
      {"md5 empty", checksum::NewMD5Service(), "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5 fox", checksum::NewMD5Service(), fox, "9e107d9d372bb6826bd81d3542a419d6"},
      {"sha1 empty", checksum::NewSHA1Service(), "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"sha1 fox", checksum::NewSHA1Service(), fox, "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
      {"sha256 empty", checksum::NewSHA256Service(), "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256 fox", checksum::NewSHA256Service(), fox,
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
      {"md5 1MiB", checksum::NewMD5Service(), big, "7202826a7791073fe2787f0c94603278"},
  };
  for (const auto& c : cases) {
    // Each case gets its own reader, since a digest uses it up. At 4096 bytes a read, the
    // 1048576-byte input takes at least 256 reads, so the digest has to carry its state from one
    // to the next.
    PieceReader r(c.input, 4096);
    auto got = c.svc->Calculate(r);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Shared pointers compare by address, so this needs NewSHA256Service to hand out the same object
  // as ServiceFor, not a fresh one per call.
  EXPECT_EQ(checksum::ServiceFor(checksum::SHA256()), checksum::NewSHA256Service());
}

// Calculate passes the reader's error on unchanged, while Validate puts its own text in front of
// it.
TEST(ChecksumService, ReadFailures) {
  for (const auto& svc :
       {checksum::NewMD5Service(), checksum::NewSHA1Service(), checksum::NewSHA256Service()}) {
    FailingReader r;
    auto sum = svc->Calculate(r);
    ASSERT_FALSE(sum);
    EXPECT_EQ(sum.error().Text(), "disk on fire");
    FailingReader r2;
    auto [ok, err] = svc->Validate(r2, "abc");
    EXPECT_FALSE(ok);
    EXPECT_EQ(err.Text(),
              "Checksum cannot be Calculated from downloaded component, Err : disk on fire");
  }
  // The none service never reads, so even a failing stream validates.
  FailingReader r;
  auto [ok, err] = checksum::NewNoneService()->Validate(r, "whatever");
  EXPECT_TRUE(ok);
  EXPECT_FALSE(err);
  EXPECT_EQ(r.reads, 0);
  auto sum = checksum::NewNoneService()->Calculate(r);
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, "");
}

// MD5 trims the expected value and ignores its case; SHA-1 ignores case too, but one trailing
// blank makes it fail. The error texts differ as well, so a caller comparing them must know which
// service it asked.
TEST(ChecksumService, ValidateRulesDifferBetweenMd5AndSha) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  struct Case {
    const char* name;
    std::shared_ptr<const checksum::Service> svc;
    std::string expected;
    bool ok;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"md5 exact", checksum::NewMD5Service(), "9e107d9d372bb6826bd81d3542a419d6", true, ""},
      {"md5 capitals and blank", checksum::NewMD5Service(), " 9E107D9D372BB6826BD81D3542A419D6 ",
       true, ""},
      {"md5 mismatch", checksum::NewMD5Service(), "00000000000000000000000000000000", false,
       "Checksum validation failed"},
      {"sha1 capitals", checksum::NewSHA1Service(), "2FD4E1C67A2D28FCED849EE1BB76E7391B93EB12",
       true, ""},
      {"sha1 trailing blank", checksum::NewSHA1Service(),
       "2FD4E1C67A2D28FCED849EE1BB76E7391B93EB12 ", false, "ErrChecksumInvalid"},
      {"sha256 mismatch", checksum::NewSHA256Service(), "d7a8", false, "ErrChecksumInvalid"},
  };
  for (const auto& c : cases) {
    PieceReader r(fox);
    auto [ok, err] = c.svc->Validate(r, c.expected);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(err.Text(), c.err) << c.name;
  }
  PieceReader empty("");
  // A stream with no bytes is not an error: it validates against the MD5 digest of empty input,
  // given here in capitals.
  auto [ok, err] = checksum::NewMD5Service()->Validate(empty, "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_TRUE(ok);
  EXPECT_FALSE(err);
}

TEST(ChecksumService, ShaMismatchIsLoggedAtTrace) {
  auto cap = std::make_shared<CaptureWriter>();
  logger::Config cfg;
  // The mismatch is logged at trace level, so the level is lowered before Validate runs.
  cfg.LogLevel = logger::TRACE;
  auto log = logger::Update(cfg);
  log->SetWriter(cap);
  PieceReader r("abc");
  // The digest is the right one for "abc"; the trailing blank alone causes the mismatch. The
  // record must show the expected value as it was given, blank included, next to the calculated
  // one.
  auto [ok, err] =
      checksum::NewSHA1Service()->Validate(r, "A9993E364706816ABA3E25717850C26C9CD0D89D ");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(log->Sync());
  EXPECT_NE(
      cap->Text().find(
          "Invalid CheckSum :- Calculated checksum : a9993e364706816aba3e25717850c26c9cd0d89d & "
          "downloaded file checksum : A9993E364706816ABA3E25717850C26C9CD0D89D "),
      std::string::npos)
      << cap->Text();
  EXPECT_NE(cap->Text().find("TRACE"), std::string::npos);
  // Validate finds the logger without being handed it, so the logger is shared; left in place, the
  // capture writer would go on receiving records from later tests.
  log->SetWriter(io::Discard());
}

}  // namespace
