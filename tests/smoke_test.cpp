// The road of a typical request, end to end on the simulated bus.
#include "support/fixture.h"

#include <cstring>

using namespace testing_support;

class Road : public SimTest {};

TEST_F(Road, EnumerateDescribeExchangeSendRelease) {
    auto echo = Add(sim::BulkPair("echo", 0x04d8, 0x00ab));
    // With echo on, the bytes written come back as the answer, so "ping" is both the request and
    // the expected reply.
    echo->SetEcho(true);
    // A device with other numbers, which the enumeration must skip: the second GetNext below has
    // to return null.
    Add(sim::BulkPair("other", 0x1234, 0x5678));

    int32_t token = IOKitExtEnumDeviceBegin(0x04d8, 0x00ab);
    IOKitExtDeviceRef device = IOKitExtEnumDeviceGetNext(token);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(IOKitExtEnumDeviceGetNext(token), nullptr);

    EXPECT_STREQ(IOKitExtEnumGetInfo(device), "VID;4d8;PID;ab;");

    char answer[16] = {};
    EXPECT_EQ(IOKitExtSendAndRead(device, "ping", 4, answer, sizeof answer), 4);
    EXPECT_EQ(std::string(answer, 4), "ping");
    EXPECT_EQ(IOKitExtSend(device, "block", 5), 0);

    IOKitExtEnumItemRelease(device);
    IOKitExtEnumDeviceCleanup(token);
    // Neither transfer may leave a handle or a claimed interface behind.
    EXPECT_EQ(echo->OpenHandles(), 0);
    EXPECT_EQ(echo->Claimed(), 0u);
}
