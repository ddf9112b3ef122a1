// The project's own expected, used by compilers without std::expected (the fuzzing build). This
// file includes it on its own, so it is checked whatever the test compiler offers.
#include "errors/expected_compat.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace compat = errors::compat;

using R = compat::expected<std::string, int>;

// Both returns convert implicitly into R. The 7 must be wrapped in unexpected to become the error,
// while the bare literal becomes the std::string value.
R Parse(bool ok) {
  if (!ok) return compat::unexpected(7);
  return "value";
}

TEST(ExpectedCompat, ValueAndErrorAccess) {
  R good = Parse(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "value");
  EXPECT_EQ(good->size(), 5u);
  EXPECT_EQ(good.value(), "value");

  R bad = Parse(false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), 7);
  EXPECT_EQ(bad.value_or("other"), "other");
  EXPECT_THROW((void)bad.value(), compat::bad_expected_access<int>);

  // Assignment has to switch the state both ways: bad goes from error 7 to a value, and good from
  // a value to error 3.
  bad = "now set";
  EXPECT_EQ(*bad, "now set");
  good = compat::unexpected(3);
  EXPECT_EQ(good.error(), 3);
}

TEST(ExpectedCompat, SameTypeForValueAndErrorStaysApart) {
  // With int on both sides, only the unexpected wrapper tells the value 1 from the error 1, so v
  // and e differ although both hold 1.
  compat::expected<int, int> v = 1;
  compat::expected<int, int> e = compat::unexpected(1);
  EXPECT_TRUE(v.has_value());
  EXPECT_FALSE(e.has_value());
  EXPECT_FALSE(v == e);
  EXPECT_TRUE(v == 1);
  EXPECT_TRUE(e == compat::unexpected(1));
}

TEST(ExpectedCompat, MoveOnlyValuesAndMonadicOperations) {
  compat::expected<std::unique_ptr<int>, std::string> p = std::make_unique<int>(4);
  // A unique_ptr cannot be copied, so this compiles only if the value is moved in and can be moved
  // out again through the dereference.
  auto owned = std::move(*p);
  EXPECT_EQ(*owned, 4);

  auto twice = Parse(true).transform([](const std::string& s) { return s + s; });
  EXPECT_EQ(*twice, "valuevalue");
  // Parse(false) holds 7, so the callback must be skipped and the error passed on. Had it run,
  // chained would hold a value.
  auto chained = Parse(false).and_then([](const std::string&) -> R { return "unreached"; });
  EXPECT_EQ(chained.error(), 7);
  auto recovered = Parse(false).or_else([](int code) -> R { return std::to_string(code); });
  EXPECT_EQ(*recovered, "7");
  // Unlike or_else above, which turned the 7 into a value, this stays an error and only its type
  // changes, from int to std::string.
  auto text = Parse(false).transform_error([](int code) { return std::to_string(code); });
  EXPECT_EQ(text.error(), "7");
}

TEST(ExpectedCompat, VoidValue) {
  compat::expected<void, std::string> ok;
  EXPECT_TRUE(ok);
  compat::expected<void, std::string> failed = compat::unexpected(std::string("no"));
  EXPECT_EQ(failed.error(), "no");
  EXPECT_THROW(failed.value(), compat::bad_expected_access<std::string>);
  int calls = 0;
  // There is no value to pass, so the callback takes no argument. Its result 1 shows that it ran
  // once.
  auto then = ok.transform([&] { return ++calls; });
  EXPECT_EQ(*then, 1);
}

}  // namespace
