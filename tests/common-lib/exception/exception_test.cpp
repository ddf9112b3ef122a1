/*
 * Checks how a coded error keeps its cause and how it prints, then the form of random UUIDs. A
 * cause wrapped by exception::New is found again through Is, and As reaches the exception itself.
 * The formatting verbs then decide how much of it shows: the code alone, one frame with cause and
 * data, or the whole recorded stack.
 */
#include "exception/exception.h"

#include <gtest/gtest.h>

#include "textfmt/textfmt.h"
#include "uuid/uuid.h"

namespace {

// The search resumes one character after each match, so overlapping matches count too: three tabs
// in a row hold two pairs.
int CountOf(const std::string& s, const std::string& part) {
  int n = 0;
  for (auto pos = s.find(part); pos != std::string::npos; pos = s.find(part, pos + 1)) ++n;
  return n;
}

TEST(Exception, CodeIsTheTextAndCauseIsKept) {
  auto cause = errors::Error::New("broken pipe");
  auto e = exception::New("ErrFlushData", cause);
  EXPECT_EQ(e.Text(), "ErrFlushData");
  const auto* ex = e.As<exception::Exception>();
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->GetErrorCode(), "ErrFlushData");
  EXPECT_EQ(ex->GetInnerError(), cause);
  EXPECT_EQ(ex->GetData(), nullptr);
  EXPECT_TRUE(e.Is(cause));
}

TEST(Exception, TextForms) {
  auto e = exception::New("ErrFlushData", errors::Error::New("broken pipe"));
  EXPECT_EQ(textfmt::Sprintf("%s", e), "ErrFlushData\n");

  const std::string v = textfmt::Sprintf("%v", e);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(v.rfind("ErrFlushData\n\t\t", 0), 0u) << v;
  EXPECT_EQ(CountOf(v, "\t\t"), 1) << v;  // exactly one frame
#ifdef _WIN32
  // The Windows build has no symbols for its frames: the frame is its address.
  EXPECT_EQ(v.rfind("ErrFlushData\n\t\t0x", 0), 0u) << v;
#else
  EXPECT_NE(v.find("exception_test.cpp:"), std::string::npos) << v;
#endif
  // The cause comes last; "broken pipe" and its newline are 12 characters.
  EXPECT_EQ(v.substr(v.size() - 12), "broken pipe\n");
  EXPECT_EQ(v.find("data-"), std::string::npos);

  const std::string pv = textfmt::Sprintf("%+v", e);
  EXPECT_GT(CountOf(pv, "\t\t"), 1) << pv;  // every recorded frame
  EXPECT_LE(CountOf(pv, "\t\t"), 32);

  auto noCause = exception::New("ErrGatewayMsgListener");
  const std::string nv = textfmt::Sprintf("%v", noCause);
  EXPECT_EQ(CountOf(nv, "\n"), 3) << nv;  // code line + two frame lines, nothing after

  auto withData = exception::NewWithData("X", {}, {{"k", "v"}});
  EXPECT_NE(textfmt::Sprintf("%v", withData).find("\tdata-map[k:v]\n"), std::string::npos);
}

TEST(UUID, Version4Form) {
  auto a = uuid::NewRandomUUID();
  auto b = uuid::NewRandomUUID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 36u);
  // The groups have 8, 4, 4, 4 and 12 digits, so the hyphens fall at 8, 8+1+4=13, 18 and 23.
  for (int i : {8, 13, 18, 23}) EXPECT_EQ((*a)[i], '-');
  EXPECT_EQ((*a)[14], '4');
  // The variant fixes the top two bits of this digit to 10, which leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
  for (char c : *a) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f'));
}

}  // namespace
