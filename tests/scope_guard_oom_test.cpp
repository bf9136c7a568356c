// A scope guard that cannot be made still gives its resource back: the action runs once, before
// the maker sees the failure, and never again.
#include "support/alloc_fail.h"

#include <gtest/gtest.h>

#include "ScopeGuard.h"

#include <new>
#include <optional>
#include <string>

using IOKitExtensions::ScopeGuard;

namespace {

struct Made {
    bool failed = false;
    int runsWhenCaught = -1;
};

// Makes a guard from the action with the nth allocation failing, then ends it.
template <typename Action>
Made MakeWithNthFailing(uint64_t n, Action action, const int& runs, bool* fired) {
    Made made;
    std::optional<ScopeGuard> guard;
    {
        alloc_fail::Scoped failing(n);
        try {
            guard.emplace(std::move(action));
        } catch (const std::bad_alloc&) {
            made.failed = true;
            made.runsWhenCaught = runs;
        }
        *fired = alloc_fail::Fired();
    }
    return made;
}

// Each allocation that making a guard takes, failed in turn.
template <typename MakeAction>
void EveryAllocationOfMaking(MakeAction makeAction) {
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        int runs = 0;
        bool fired = false;
        const Made made = MakeWithNthFailing(n, makeAction(runs), runs, &fired);
        EXPECT_EQ(runs, 1);
        if (!fired) {
            EXPECT_FALSE(made.failed);
            EXPECT_GT(n, 1u) << "making a guard allocated nothing";
            break;
        }
        EXPECT_TRUE(made.failed);
        EXPECT_EQ(made.runsWhenCaught, 1);
        ASSERT_LT(n, 100u);
    }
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
