// Lack of memory at each allocation of an enumeration: the caller still gets its token, nothing
// leaks, no line is written and the token yields a device only if its enumeration was kept.
#include "support/alloc_fail.h"
#include "support/fixture.h"

#include "IOKitExtGlobals.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace testing_support;
namespace inspect = platform::inspect;

namespace {

class EnumerationOom : public SimTest {};

bool Live(const std::string& name) {
    const std::vector<std::string> live = inspect::LiveObjects();
    return std::find(live.begin(), live.end(), name) != live.end();
}

struct Ids {
    const char* name;
    int32_t vendor;
    int32_t product;
};

class BeginOom : public EnumerationOom, public ::testing::WithParamInterface<Ids> {};

TEST_P(BeginOom, EachAllocationFailingStillGivesTheNextToken) {
    Add(sim::BulkPair("dev", 0x04d8, 0x00ab));
    int32_t previous = IOKitExtEnumDeviceBegin(0, 0);
    IOKitExtEnumDeviceCleanup(previous);
    int failures = 0;

    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        int32_t token;
        bool fired;
        StderrCapture capture;
        {
            alloc_fail::Scoped failing(n);
            token = IOKitExtEnumDeviceBegin(GetParam().vendor, GetParam().product);
            fired = alloc_fail::Fired();
        }
        EXPECT_EQ(capture.Text(), "");
        EXPECT_EQ(token, previous + 1);
        previous = token;
        EXPECT_TRUE(IOKitExtensions::g_mutex.try_lock());
        IOKitExtensions::g_mutex.unlock();

        // Only a kept, live enumeration holds an iterator; it alone yields the device.
        const bool kept = Live("iterator:devices");
        EXPECT_TRUE(kept || fired);
        IOKitExtDeviceRef device = IOKitExtEnumDeviceGetNext(token);
        EXPECT_EQ(device != nullptr, kept);
        if (device != nullptr) IOKitExtEnumItemRelease(device);
        EXPECT_EQ(IOKitExtEnumDeviceGetNext(token), nullptr);
        IOKitExtEnumDeviceCleanup(token);
        EXPECT_EQ(inspect::LiveObjects(), std::vector<std::string>{});

        if (!fired) break;
        ++failures;
        ASSERT_LT(n, 200u);
    }
    EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Filters, BeginOom,
                         ::testing::Values(Ids{"None", 0, 0}, Ids{"VendorOnly", 0x04d8, 0},
                                           Ids{"Both", 0x04d8, 0x00ab}),
                         [](const ::testing::TestParamInfo<Ids>& info) { return info.param.name; });

// Lack of memory while a device is handed out: null or the device, and nothing held back.
// The platform's releases must release even when they cannot name the object.
TEST_F(EnumerationOom, EachAllocationFailingInGetNextLeavesNothingHeld) {
    Add(sim::BulkPair("a-device-with-a-long-name", 0x04d8, 0x00ab));
    int failures = 0;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        const int32_t token = IOKitExtEnumDeviceBegin(0x04d8, 0x00ab);
        IOKitExtDeviceRef device;
        bool fired;
        {
            alloc_fail::Scoped failing(n);
            device = IOKitExtEnumDeviceGetNext(token);
            fired = alloc_fail::Fired();
        }
        EXPECT_TRUE(device != nullptr || fired);
        if (device != nullptr) IOKitExtEnumItemRelease(device);
        IOKitExtEnumDeviceCleanup(token);
        EXPECT_EQ(inspect::LiveObjects(), std::vector<std::string>{});
        if (!fired) break;
        ++failures;
        ASSERT_LT(n, 200u);
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
