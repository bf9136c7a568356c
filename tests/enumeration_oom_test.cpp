// Lack of memory at each allocation of an enumeration: the caller still gets its token, nothing
// leaks, no line is written and the token yields a device only if its enumeration was kept.
#include "support/alloc_sweep.h"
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
    int32_t token = 0;
    std::string written;
    alloc_fail::Sweep(
        [&](alloc_fail::Failing& failing) {
            StderrCapture capture;
            failing(
                [&] { token = IOKitExtEnumDeviceBegin(GetParam().vendor, GetParam().product); });
            written = capture.Text();
        },
        [&](uint64_t, bool fired) {
            EXPECT_EQ(written, "");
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
        },
        200);
}

INSTANTIATE_TEST_SUITE_P(Filters, BeginOom,
                         ::testing::Values(Ids{"None", 0, 0}, Ids{"VendorOnly", 0x04d8, 0},
                                           Ids{"Both", 0x04d8, 0x00ab}),
                         [](const ::testing::TestParamInfo<Ids>& info) { return info.param.name; });

// Lack of memory while a device is handed out: null or the device, and nothing held back.
// The platform's releases must release even when they cannot name the object.
TEST_F(EnumerationOom, EachAllocationFailingInGetNextLeavesNothingHeld) {
    Add(sim::BulkPair("a-device-with-a-long-name", 0x04d8, 0x00ab));
    int32_t token = 0;
    IOKitExtDeviceRef device = nullptr;
    alloc_fail::Sweep(
        [&](alloc_fail::Failing& failing) {
            token = IOKitExtEnumDeviceBegin(0x04d8, 0x00ab);
            failing([&] { device = IOKitExtEnumDeviceGetNext(token); });
        },
        [&](uint64_t, bool fired) {
            EXPECT_TRUE(device != nullptr || fired);
            if (device != nullptr) IOKitExtEnumItemRelease(device);
            IOKitExtEnumDeviceCleanup(token);
            EXPECT_EQ(inspect::LiveObjects(), std::vector<std::string>{});
        },
        200);
}

}  // namespace
