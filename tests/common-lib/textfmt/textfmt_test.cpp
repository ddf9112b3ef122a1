/*
 * Checks the text formatter by comparing whole output strings with the expected ones, from single
 * verbs to errors and time points. Pkg takes part through its own FormatValue, so one record can
 * be printed with or without its field names. The rows of the table are formatted while the array
 * is built and compared afterwards in one loop.
 */
#include "textfmt/textfmt.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

struct Pkg {
  std::string Name;
  long long Size = 0;
  bool Deleted = false;
};
// Hands over names and values in pairs, in print order: %v prints the values alone, as in {p 10
// true}, and %+v puts each name in front of its value.
void FormatValue(textfmt::State& st, const Pkg& p) {
  textfmt::WriteRecord(st, "Name", p.Name, "Size", p.Size, "Deleted", p.Deleted);
}

TEST(Sprintf, VerbsAndValues) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {textfmt::Sprintf("a %v b", 42), "a 42 b"},
      {textfmt::Sprintf("%d|%d", -7, 0), "-7|0"},
      {textfmt::Sprintf("%s and %v", std::string("x"), "y"), "x and y"},
      {textfmt::Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {textfmt::Sprintf("%t %v", true, false), "true false"},
      {textfmt::Sprintf("%5d|%-4s|%05d", 42, "ab", -3), "   42|ab  |-0003"},
      {textfmt::Sprintf("%x %X", 255, 255), "ff FF"},
      {textfmt::Sprintf("100%%"), "100%"},
      {textfmt::Sprintf("%v %d"), "%!v(MISSING) %!d(MISSING)"},
      {textfmt::Sprintf("%v", 1, 2), "1%!(EXTRA 2)"},
      {textfmt::Sprintf("%d", "abc"), "%!d(string=abc)"},
      {textfmt::Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {textfmt::Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {textfmt::Sprintf("%v", Pkg{"p", 10, true}), "{p 10 true}"},
      {textfmt::Sprintf("%+v", Pkg{"p", 10, false}), "{Name:p Size:10 Deleted:false}"},
      {textfmt::Sprintf("%+v", 5), "5"},
      {textfmt::Sprintf("%v", std::chrono::seconds(90)), "1m30s"},
      {textfmt::Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s"},
      {textfmt::Sprintf("%.2f", 3.14159), "3.14"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, ErrorsAndTimes) {
  // A default-constructed error means that nothing failed, yet it still has a printed form.
  errors::Error none;
  EXPECT_EQ(textfmt::Sprintf("err: %v", none), "err: <nil>");
  auto e = textfmt::Errorf("open %s: %s", "/x", "no such file");
  EXPECT_EQ(textfmt::Sprintf("%v|%s", e, e), "open /x: no such file|open /x: no such file");
  using namespace std::chrono;
  // The 500 ms print as .5, without trailing zeros.
  auto t = sys_days{year{2024} / 3 / 5} + hours{14} + minutes{7} + seconds{9} + milliseconds{500};
  EXPECT_EQ(textfmt::Sprintf("%v", t), "2024-03-05 14:07:09.5 +0000 UTC");
}

}  // namespace
