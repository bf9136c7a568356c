// A scope guard that cannot be made still gives its resource back: the action runs once, before
// the maker sees the failure, and never again.
#include "support/alloc_sweep.h"

#include <gtest/gtest.h>

#include "ScopeGuard.h"

#include <new>
#include <optional>
#include <string>

using IOKitExtensions::ScopeGuard;

namespace {

// Each allocation that making a guard takes, failed in turn; the guard ends after each attempt.
template <typename MakeAction>
void EveryAllocationOfMaking(MakeAction makeAction) {
    int runs = 0;
    bool failed = false;
    int runsWhenCaught = -1;
    alloc_fail::Sweep(
        [&](alloc_fail::Failing& failing) {
            runs = 0;
            failed = false;
            runsWhenCaught = -1;
            auto action = makeAction(runs);
            std::optional<ScopeGuard> guard;
            failing([&] {
                try {
                    guard.emplace(std::move(action));
                } catch (const std::bad_alloc&) {
                    failed = true;
                    runsWhenCaught = runs;
                }
            });
        },
        [&](uint64_t, bool fired) {
            EXPECT_EQ(runs, 1);
            if (!fired) {
                EXPECT_FALSE(failed);
                return;
            }
            EXPECT_TRUE(failed);
            EXPECT_EQ(runsWhenCaught, 1);
        },
        100);
}

TEST(ScopeGuardOom, HandleCapturingActionRunsOnceWhenMakingFails) {
    EveryAllocationOfMaking([](int& runs) {
        const unsigned handle = 7;
        return [&runs, handle] { runs += handle == 7 ? 1 : 100; };
    });
}

// A captured value whose copy would allocate must not fail before the record exists: the
// action is moved into its release, never copied.
TEST(ScopeGuardOom, ActionWhoseCaptureAllocatesRunsOnceWhenMakingFails) {
    EveryAllocationOfMaking([](int& runs) {
        std::string handle(64, 'h');  // its copies allocate
        return [&runs, handle] { runs += handle.size() == 64 ? 1 : 100; };
    });
}

}  // namespace
