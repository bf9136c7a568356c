// Scope guards: each armed action runs exactly once, at the moment its last holder lets go.
#include <gtest/gtest.h>

#include "ScopeGuard.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

using IOKitExtensions::ScopeGuard;

namespace {

// A script over three guard slots and two counting actions; after every step the runs of both
// actions are compared with what the step must have caused.
enum class Op {
    ArmA,           // slot a = guard of action A (slot b unused)
    ArmB,           // slot a = guard of action B
    MakeEmpty,      // slot a = empty guard
    MoveConstruct,  // slot b = guard moved from slot a
    MoveAssign,     // slot b = std::move(slot a)
    Reset,          // slot a.Reset()
    End,            // slot a ends
};

struct Step {
    Op op;
    int a;
    int b;
    std::array<int, 2> runsAfter;  // runs of A and B once the step is done
};

struct Script {
    const char* name;
    std::vector<Step> steps;
    std::array<int, 2> runsAtEnd;  // after every slot has ended
};

class Scripted : public ::testing::TestWithParam<Script> {};

TEST_P(Scripted, ActionsRunWhenTheScriptSays) {
    std::array<int, 2> runs = {0, 0};
    {
        std::array<std::optional<ScopeGuard>, 3> slots;
        for (size_t i = 0; i < GetParam().steps.size(); ++i) {
            const Step& step = GetParam().steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (step.op) {
                case Op::ArmA:
                    slots[step.a].emplace([&runs] { ++runs[0]; });
                    break;
                case Op::ArmB:
                    slots[step.a].emplace([&runs] { ++runs[1]; });
                    break;
                case Op::MakeEmpty:
                    slots[step.a].emplace();
                    break;
                case Op::MoveConstruct:
                    slots[step.b].emplace(std::move(*slots[step.a]));
                    break;
                case Op::MoveAssign:
                    *slots[step.b] = std::move(*slots[step.a]);
                    break;
                case Op::Reset:
                    slots[step.a]->Reset();
                    break;
                case Op::End:
                    slots[step.a].reset();
                    break;
            }
            EXPECT_EQ(runs, step.runsAfter);
        }
    }
    EXPECT_EQ(runs, GetParam().runsAtEnd);
}

std::string ScriptName(const ::testing::TestParamInfo<Script>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, Scripted,
    ::testing::Values(
        Script{"EndRunsOnce", {{Op::ArmA, 0, 0, {0, 0}}, {Op::End, 0, 0, {1, 0}}}, {1, 0}},
        Script{"ResetRunsAtOnceAndNeverAgain",
               {{Op::ArmA, 0, 0, {0, 0}},
                {Op::Reset, 0, 0, {1, 0}},
                {Op::Reset, 0, 0, {1, 0}},
                {Op::End, 0, 0, {1, 0}}},
               {1, 0}},
        Script{"EmptyGuardRunsNothing",
               {{Op::MakeEmpty, 0, 0, {0, 0}}, {Op::Reset, 0, 0, {0, 0}}, {Op::End, 0, 0, {0, 0}}},
               {0, 0}},
        Script{"MoveConstructionHandsTheActionOver",
               {{Op::ArmA, 0, 0, {0, 0}},
                {Op::MoveConstruct, 0, 1, {0, 0}},
                {Op::Reset, 0, 0, {0, 0}},
                {Op::End, 0, 0, {0, 0}},
                {Op::Reset, 1, 0, {1, 0}},
                {Op::End, 1, 0, {1, 0}}},
               {1, 0}},
        Script{"MoveAssignmentIntoEmptyHandsTheActionOver",
               {{Op::ArmA, 0, 0, {0, 0}},
                {Op::MakeEmpty, 1, 0, {0, 0}},
                {Op::MoveAssign, 0, 1, {0, 0}},
                {Op::End, 0, 0, {0, 0}},
                {Op::End, 1, 0, {1, 0}}},
               {1, 0}},
        Script{"AssignmentOverAnArmedGuardRunsTheOldActionThere",
               {{Op::ArmA, 0, 0, {0, 0}},
                {Op::ArmB, 1, 0, {0, 0}},
                {Op::MoveAssign, 1, 0, {1, 0}},
                {Op::End, 1, 0, {1, 0}},
                {Op::End, 0, 0, {1, 1}}},
               {1, 1}},
        Script{"EmptyAssignedOverAnArmedGuardRunsItsAction",
               {{Op::ArmA, 0, 0, {0, 0}},
                {Op::MakeEmpty, 1, 0, {0, 0}},
                {Op::MoveAssign, 1, 0, {1, 0}},
                {Op::End, 0, 0, {1, 0}}},
               {1, 0}},
        Script{"ChainOfMovesRunsOnceAtTheLastHolder",
               {{Op::ArmA, 0, 0, {0, 0}},
                {Op::MoveConstruct, 0, 1, {0, 0}},
                {Op::MoveConstruct, 1, 2, {0, 0}},
                {Op::MoveAssign, 2, 0, {0, 0}},
                {Op::End, 2, 0, {0, 0}},
                {Op::End, 1, 0, {0, 0}}},
               {1, 0}},
        Script{"ResetAfterMoveAwayRunsNothing",
               {{Op::ArmA, 0, 0, {0, 0}},
                {Op::ArmB, 1, 0, {0, 0}},
                {Op::MoveConstruct, 0, 2, {0, 0}},
                {Op::Reset, 0, 0, {0, 0}},
                {Op::Reset, 1, 0, {0, 1}},
                {Op::Reset, 2, 0, {1, 1}}},
               {1, 1}}),
    ScriptName);

// The action is kept by value: what it captured stays even after the original is gone.
TEST(ScopeGuard, KeepsItsOwnCopyOfTheCapturedValues) {
    std::vector<std::string> seen;
    {
        std::optional<ScopeGuard> guard;
        {
            std::string handle(40, 'h');  // beyond any small-string buffer
            guard.emplace([handle, &seen] { seen.push_back(handle); });
            handle.assign("changed");
        }
        EXPECT_TRUE(seen.empty());
    }
    EXPECT_EQ(seen, std::vector<std::string>{std::string(40, 'h')});
}

// Guards of one action type share nothing but their type: each runs its own captured value.
TEST(ScopeGuard, GuardsOfTheSameActionTypeStayApart) {
    std::vector<int> released;
    auto make = [&released](int handle) {
        return ScopeGuard([handle, &released] { released.push_back(handle); });
    };
    {
        std::vector<ScopeGuard> guards;
        for (int handle : {1, 2, 3}) guards.push_back(make(handle));
        guards[1].Reset();
        EXPECT_EQ(released, std::vector<int>{2});
        while (!guards.empty()) guards.pop_back();
    }
    EXPECT_EQ(released, (std::vector<int>{2, 3, 1}));
}

}  // namespace
