// Lack of memory at every allocation of a description: null or a text, never a crash or a leak.
#include "support/alloc_fail.h"
#include "support/fixture.h"

using namespace testing_support;

class DescribeOom : public SimTest {};

TEST_F(DescribeOom, EachAllocationFailingGivesNullOrTheText) {
    Add(sim::BulkPair("d", 0x04d8, 0x00ab));
    IOKitExtDeviceRef device = TakeOne(0x04d8, 0x00ab);
    ASSERT_NE(device, nullptr);
    int failures = 0;
    for (uint64_t n = 1;; ++n) {
        const char* text;
        bool fired;
        {
            alloc_fail::Scoped failing(n);
            text = IOKitExtEnumGetInfo(device);
            fired = alloc_fail::Fired();
        }
        if (!fired) {
            EXPECT_STREQ(text, "VID;4d8;PID;ab;");
            break;
        }
        ++failures;
        if (text != nullptr) {
            EXPECT_STREQ(text, "VID;4d8;PID;ab;");
        }
    }
    EXPECT_GT(failures, 0);
    IOKitExtEnumItemRelease(device);
}
