// The record encoders on their own: times, caller paths, empty records.
#include "runtime/logger/record.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using logger::record::Time;

// sys_days counts from the UTC epoch, so the expected texts hold in whatever time zone the tests
// run.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns) {
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

TEST(RecordTime, TextAndRFC3339) {
  const struct {
    Time t;
    std::string text, rfc;
  } cases[] = {
      {At(2024, 3, 5, 17, 4, 9, 123456789), "2024/03/05 17:04:09.123456",
       "2024-03-05T17:04:09.123456789Z"},
      {At(2024, 3, 5, 17, 4, 9, 0), "2024/03/05 17:04:09.000000", "2024-03-05T17:04:09Z"},
      {At(1999, 12, 31, 23, 59, 59, 999), "1999/12/31 23:59:59.000000",
       "1999-12-31T23:59:59.000000999Z"},
      {At(2024, 2, 29, 0, 0, 0, 100000000), "2024/02/29 00:00:00.100000", "2024-02-29T00:00:00.1Z"},
  };
  for (const auto& c : cases) {
    std::string text, rfc;
    logger::record::AppendTextTime(text, c.t);
    logger::record::AppendRFC3339(rfc, c.t);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(rfc, c.rfc);
  }
}

// Cutting happens after the second slash from the end. "/main.cpp" has one slash, so it stays
// whole; an empty path gives an empty caller, without the line number.
TEST(RecordCaller, KeepsLastDirectoryAndFile) {
  EXPECT_EQ(logger::record::CallerOf("/work/src/server/server.cpp", 57), "server/server.cpp:57");
  EXPECT_EQ(logger::record::CallerOf("server/server.cpp", 7), "server/server.cpp:7");
  EXPECT_EQ(logger::record::CallerOf("main.cpp", 1), "main.cpp:1");
  EXPECT_EQ(logger::record::CallerOf("/main.cpp", 1), "/main.cpp:1");
  EXPECT_EQ(logger::record::CallerOf("", 12), "");
}

TEST(RecordStructured, EmptyPartsAndUnknownCaller) {
  std::string out;
  // Empty strings lose their keys, while the Host, Service and Resource objects stay as {}.
  logger::record::AppendStructuredRecord(out, "", At(2024, 3, 5, 1, 2, 3, 0), "", "", "", {}, "");
  EXPECT_EQ(out, R"({"Event":{"Date":"2024-03-05T01:02:03Z"},"Host":{},"Service":{},"Resource":{}})"
                 "\n");
}

}  // namespace
