#include "runtime/util/fault.h"

#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(FaultText, TextOfTheFaultOrUnknown) {
  EXPECT_EQ(util::FaultText(std::make_exception_ptr(std::runtime_error("disk gone"))), "disk gone");
  EXPECT_EQ(util::FaultText(std::make_exception_ptr(42)), "unknown fault");
  EXPECT_EQ(util::FaultText(nullptr), "unknown fault");
}

// Traces are named on worker threads that then end; whatever naming kept per thread must not
// fault the process as each thread goes.
TEST(StackTrace, NamedOnThreadsThatEnd) {
  for (int i = 0; i < 40; ++i) {
    std::string trace;
    std::thread([&] { trace = util::StackTrace(); }).join();
    EXPECT_FALSE(trace.empty());
  }
}

}  // namespace
