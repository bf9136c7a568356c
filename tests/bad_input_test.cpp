// Bad input at the C boundary: null device references, null buffers, tokens never issued or
// already ended, lengths at 0 and at the 32-bit maximum. Each has a fixed answer; none crashes.
#include "support/fixture.h"

#include "Testing.h"

#include <climits>
#include <functional>

using namespace testing_support;

namespace {

// Descriptions print the vendor in hex without leading zeros, so 0x04d8 appears as "VID;4d8;" in
// the texts expected below. A new value here has to be carried over there.
constexpr uint16_t kVendor = 0x04d8;
constexpr uint16_t kProduct = 0x00ab;

class BadInput : public SimTest {
  protected:
    // The transfers that reached the platform, as "op detail".
    static std::vector<std::string> Transfers() {
        // Only the two transfer calls are kept, in the order of the log, so a case can check that
        // the write comes before the read without listing the other calls around them.
        std::vector<std::string> out;
        for (const platform::inspect::Call& call : platform::inspect::Log())
            if (call.op == "WritePipeTO" || call.op == "ReadPipeTO")
                out.push_back(call.op + " " + call.detail);
        return out;
    }
};

// Functions that return a pointer, a number or nothing fit one table because each result is
// widened to intptr_t. A null pointer becomes 0, and the void function's lambda returns 0 itself,
// so that row only shows that the call comes back.
struct NullDeviceCase {
    std::string name;
    std::function<intptr_t()> call;
    intptr_t result;
};

// GoogleTest prints a parameter through this operator when a case fails; without it the message
// would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const NullDeviceCase& c) {
    return out << c.name;
}

// It has static storage because the lambdas in the table capture nothing and can still name such a
// variable.
char g_answer[8];

// The rows with neither data nor length show that the device decides first: sending nothing to a
// real device gives 0 in kBuffers, while sending nothing to a null device gives -2.
const NullDeviceCase kNullDevice[] = {
    {"ItemRelease",
     [] {
         IOKitExtEnumItemRelease(nullptr);
         return intptr_t{0};
     },
     0},
    {"GetInfo", [] { return reinterpret_cast<intptr_t>(IOKitExtEnumGetInfo(nullptr)); }, 0},
    {"Send", [] { return intptr_t{IOKitExtSend(nullptr, "abc", 3)}; }, -2},
    {"SendNothing", [] { return intptr_t{IOKitExtSend(nullptr, nullptr, 0)}; }, -2},
    {"SendAndRead",
     [] { return intptr_t{IOKitExtSendAndRead(nullptr, "ping", 4, g_answer, sizeof g_answer)}; },
     -1},
    {"SendAndReadNothing",
     [] { return intptr_t{IOKitExtSendAndRead(nullptr, nullptr, 0, nullptr, 0)}; }, -1},
};

class NullDevice : public BadInput, public ::testing::WithParamInterface<NullDeviceCase> {};

// The fixed answer, with no platform call at all: the device that is attached is not touched.
TEST_P(NullDevice, IsAnsweredWithoutTouchingThePlatform) {
    auto device = Add(sim::BulkPair("d", kVendor, kProduct));
    device->QueueReply(2, sim::Reply::Text("pong"));
    // Counted after the device is attached and its answer queued, so the comparison below covers
    // the tested call alone.
    const uint64_t calls = platform::inspect::TotalCalls();
    StderrCapture err;
    EXPECT_EQ(GetParam().call(), GetParam().result);
    EXPECT_EQ(err.Text(), "");
    EXPECT_EQ(platform::inspect::TotalCalls(), calls);
    EXPECT_EQ(device->TotalOpens(), 0);
}

// The case name becomes part of the test name, so each name must be unique in its table and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Functions, NullDevice, ::testing::ValuesIn(kNullDevice),
                         [](const auto& info) { return info.param.name; });

// Tokens that name no open enumeration: GetNext gives null, Cleanup does nothing, and neither
// disturbs the enumeration that is open.
TEST_F(BadInput, TokensNeverIssuedOrEndedNameNothing) {
    Add(sim::BulkPair("a", kVendor, 1));
    Add(sim::BulkPair("b", kVendor, 2));
    // Fixes the next token, so the two enumerations get 100 and 101. That makes 99 and 102 the
    // nearest numbers on either side that were not issued in this test.
    IOKitExtensions::SetEnumeratorTokenForTesting(100);
    const int32_t open = IOKitExtEnumDeviceBegin(kVendor, 0);
    const int32_t ended = IOKitExtEnumDeviceBegin(kVendor, 0);
    ASSERT_EQ(open, 100);
    ASSERT_EQ(ended, 101);
    IOKitExtEnumDeviceCleanup(ended);
    // One of the two devices is taken before the bad tokens are tried, which leaves the open
    // enumeration halfway. A bad token that advanced, reset or ended it would then show in the
    // next device it gives.
    IOKitExtDeviceRef first = IOKitExtEnumDeviceGetNext(open);
    ASSERT_NE(first, nullptr);

    const int32_t tokens[] = {ended, 99, 102, 0, -1, INT32_MIN, INT32_MAX};
    const uint64_t calls = platform::inspect::TotalCalls();
    StderrCapture err;
    for (int32_t token : tokens) {
        SCOPED_TRACE(token);
        EXPECT_EQ(IOKitExtEnumDeviceGetNext(token), nullptr);
        // Ended twice and then read again, because a cleanup that finds nothing must not create or
        // revive an entry for the token.
        IOKitExtEnumDeviceCleanup(token);
        IOKitExtEnumDeviceCleanup(token);
        EXPECT_EQ(IOKitExtEnumDeviceGetNext(token), nullptr);
    }
    EXPECT_EQ(err.Text(), "");
    EXPECT_EQ(platform::inspect::TotalCalls(), calls) << "a bad token reached the platform";

    // The enumeration goes on where it stood: the second device comes now, and null only after it.
    IOKitExtDeviceRef second = IOKitExtEnumDeviceGetNext(open);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(IOKitExtEnumGetInfo(first), "VID;4d8;PID;1;");
    EXPECT_STREQ(IOKitExtEnumGetInfo(second), "VID;4d8;PID;2;");
    EXPECT_EQ(IOKitExtEnumDeviceGetNext(open), nullptr);
    IOKitExtEnumItemRelease(first);
    IOKitExtEnumItemRelease(second);
    IOKitExtEnumDeviceCleanup(open);
}

// The transfers show how a result comes about. With room for 8 bytes, the first read brings the 4
// bytes of "pong" and a second read asks for the remaining 8 - 4 = 4. Nothing more is queued, so
// that read times out, yet the call still returns 4 and prints nothing.
struct BufferCase {
    std::string name;
    std::function<int32_t(IOKitExtDeviceRef, char* answer)> call;
    int32_t result;
    std::vector<std::string> transfers;  // what reached the platform
    size_t pauses;
    std::vector<std::string> lines;
};

std::ostream& operator<<(std::ostream& out, const BufferCase& c) {
    return out << c.name;
}

// The array holds 5 bytes with its terminator; the cases pass 4, so the terminator is not sent.
const char kPing[] = "ping";

// The device answers "pong" to whatever is read first.
const BufferCase kBuffers[] = {
    {"NullRequestOfLengthZero",
     [](IOKitExtDeviceRef d, char* a) { return IOKitExtSendAndRead(d, nullptr, 0, a, 8); },
     4,
     {"ReadPipeTO pipe=2 size=8 50/500", "ReadPipeTO pipe=2 size=4 5/100"},
     0,
     {}},
    // A null request is not written, whatever its length says.
    {"NullRequestOfLargestLength",
     [](IOKitExtDeviceRef d, char* a) { return IOKitExtSendAndRead(d, nullptr, UINT32_MAX, a, 8); },
     4,
     {"ReadPipeTO pipe=2 size=8 50/500", "ReadPipeTO pipe=2 size=4 5/100"},
     0,
     {}},
    {"RequestOfLengthZero",
     [](IOKitExtDeviceRef d, char* a) { return IOKitExtSendAndRead(d, kPing, 0, a, 8); },
     4,
     {"ReadPipeTO pipe=2 size=8 50/500", "ReadPipeTO pipe=2 size=4 5/100"},
     0,
     {}},
    // No room: the platform answers a read of 0 bytes at once, and no byte came.
    {"AnswerOfSizeZero",
     [](IOKitExtDeviceRef d, char* a) { return IOKitExtSendAndRead(d, kPing, 4, a, 0); },
     -3,
     {"WritePipeTO pipe=1 size=4 50/5000", "ReadPipeTO pipe=2 size=0 50/500"},
     0,
     {}},
    {"NullAnswerOfSizeZero",
     [](IOKitExtDeviceRef d, char*) { return IOKitExtSendAndRead(d, kPing, 4, nullptr, 0); },
     -3,
     {"WritePipeTO pipe=1 size=4 50/5000", "ReadPipeTO pipe=2 size=0 50/500"},
     0,
     {}},
    {"NullAnswerOfLargestSize",
     [](IOKitExtDeviceRef d, char*) {
         // A null answer counts as no room, whatever its size says: the read goes out with size=0
         // and not with UINT32_MAX. The request is still written first, and the result is the same
         // -3 as for a size of 0.
         return IOKitExtSendAndRead(d, kPing, 4, nullptr, UINT32_MAX);
     },
     -3,
     {"WritePipeTO pipe=1 size=4 50/5000", "ReadPipeTO pipe=2 size=0 50/500"},
     0,
     {}},
    {"NullBlockOfLengthZero",
     [](IOKitExtDeviceRef d, char*) { return IOKitExtSend(d, nullptr, 0); },
     0,
     {},
     0,
     {}},
    // Outside the contract; the platform refuses the first piece and the send ends there.
    {"NullBlockOfLargestLength",
     [](IOKitExtDeviceRef d, char*) { return IOKitExtSend(d, nullptr, UINT32_MAX); },
     -2,
     {"WritePipeTO pipe=1 size=1024 5000/5000"},
     0,
     {DiagnosticLine("e00002c2", "kIOReturnBadArgument", 240)}},
};

class Buffers : public BadInput, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(Buffers, GiveTheFixedResult) {
    const BufferCase& c = GetParam();
    auto device = Add(sim::BulkPair("d", kVendor, kProduct));
    device->QueueReply(2, sim::Reply::Text("pong"));
    IOKitExtDeviceRef ref = TakeOne(kVendor, kProduct);
    ASSERT_NE(ref, nullptr);
    // Exactly the 8 bytes that the cases offer as room. The dashes make bytes that were not
    // written visible: after "pong" the text reads "pong---".
    char answer[8] = "-------";

    platform::inspect::SetLogging(true);
    StderrCapture err;
    EXPECT_EQ(c.call(ref, answer), c.result);
    EXPECT_EQ(err.Lines(), c.lines);
    EXPECT_EQ(Transfers(), c.transfers);
    EXPECT_EQ(Pauses().size(), c.pauses);
    // The result is used as a length here, so a negative one must not get through: -3 would turn
    // into a huge size_t. The answer has no terminator of its own, so only the returned count is
    // compared.
    if (c.result > 0) {
        EXPECT_EQ(std::string(answer, c.result), "pong");
    }
    // Holds for the failing cases too: a call that opened the device must have closed it before
    // returning.
    EXPECT_EQ(device->OpenHandles(), 0);
    IOKitExtEnumItemRelease(ref);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Buffers, ::testing::ValuesIn(kBuffers),
                         [](const auto& info) { return info.param.name; });

}  // namespace
