// Every allocation of a call failed in turn, for test binaries that link alloc_fail.cpp.
#ifndef TESTS_SUPPORT_ALLOC_SWEEP_H
#define TESTS_SUPPORT_ALLOC_SWEEP_H

#include "alloc_fail.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace alloc_fail {

// Makes a call with one allocation failing and records whether the failure happened.
class Failing {
  public:
    explicit Failing(uint64_t n) : n_(n) {}
    Failing(const Failing&) = delete;
    Failing& operator=(const Failing&) = delete;

    template <typename Call>
    void operator()(Call&& call) {
        Scoped failing(n_);
        std::forward<Call>(call)();
        fired_ = alloc_fail::Fired();
    }

    bool Fired() const { return fired_; }

  private:
    uint64_t n_;
    bool fired_ = false;
};

// For n = 1, 2, ...: run(failing) does its unfaulted work around failing(call), which makes the
// call with its nth allocation failing; then check(n, fired) judges the run. Ends with the first
// run in which no failure fired (the call made fewer than n allocations), at the first run that
// fails the test (what one leak leaves behind would fail every later run), or with a failure
// once limit allocations have failed. Returns the runs in which a failure fired.
template <typename Run, typename Check>
uint64_t Sweep(Run&& run, Check&& check, uint64_t limit = 1000) {
    const ::testing::TestResult& result =
        *::testing::UnitTest::GetInstance()->current_test_info()->result();
    auto failures = [&result] {
        int failed = 0;
        for (int i = 0; i < result.total_part_count(); ++i)
            failed += result.GetTestPartResult(i).failed();
        return failed;
    };
    const int failedBefore = failures();
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
        Failing failing(n);
        run(failing);
        if (::testing::Test::HasFatalFailure()) return n - 1;
        check(n, failing.Fired());
        if (!failing.Fired()) {
            EXPECT_GT(n, 1u) << "the call made no allocation to fail";
            return n - 1;
        }
        if (failures() != failedBefore) return n;
        if (n == limit) {
            ADD_FAILURE() << "still failing after " << limit << " allocations";
            return n;
        }
    }
}

}  // namespace alloc_fail

#endif
