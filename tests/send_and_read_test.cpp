// Request and answer on the simulated bus: what is written, what each read asks for with which
// time limits, the pauses between first-phase attempts, the diagnostic lines and the result.
#include "support/fixture.h"

#include "IOKitExtGlobals.h"

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace testing_support;
using sim::Reply;

// Captured before any fixture swaps in the recorder: the library's own pause.
const IOKitExtensions::PauseFunction kLibraryPause = IOKitExtensions::g_pause.load();

// Has static storage because the case table keeps a pointer from its c_str(), and stands above the
// table because constants of one source file are initialised in order.
const std::string kLongRequest(3000, 'r');

// The expected log entry of a write, ending in its two time limits: Write(4) gives "WritePipeTO
// pipe=1 size=4 50/5000".
std::string Write(uint32_t size, int pipe = 1) {
    return "WritePipeTO pipe=" + std::to_string(pipe) + " size=" + std::to_string(size) +
           " 50/5000";
}
// A first-phase read. It asks for the whole buffer on each attempt, so the size does not shrink
// between retries.
std::string First(uint32_t size, int pipe = 2) {
    return "ReadPipeTO pipe=" + std::to_string(pipe) + " size=" + std::to_string(size) + " 50/500";
}
// A second-phase read, told apart from a first-phase one in the log only by its shorter time
// limits. Its size is the room left: after 2 bytes into a buffer of 16 it is 14.
std::string Second(uint32_t size, int pipe = 2) {
    return "ReadPipeTO pipe=" + std::to_string(pipe) + " size=" + std::to_string(size) + " 5/100";
}
std::string Clear(int pipe = 2) {
    return "ClearPipeStall pipe=" + std::to_string(pipe);
}

// A failed read gives the same line in either phase, so the cases use this one helper for both.
std::string ReadLine(const std::string& hex, const std::string& name) {
    return DiagnosticLine(hex, name, 159);
}
const std::string kStallLine = ReadLine("e000404f", "???");

// The transfers of the call log as "op detail", in order.
std::vector<std::string> Transfers() {
    std::vector<std::string> out;
    // Calls with other names are dropped, so a case lists just the data transfers and the clearing
    // of stalls.
    for (const platform::inspect::Call& call : platform::inspect::Log())
        if (call.op == "WritePipeTO" || call.op == "ReadPipeTO" || call.op == "ClearPipeStall")
            out.push_back(call.op + " " + call.detail);
    return out;
}

template <typename T>
std::vector<T> Repeat(size_t n, const T& value) {
    return std::vector<T>(n, value);
}

// Flattens the parts in order, so that single entries and Repeat can be mixed: Join({{Write(4)},
// Repeat(5, First(16))}) gives one write followed by five reads.
template <typename T>
std::vector<T> Join(std::initializer_list<std::vector<T>> parts) {
    std::vector<T> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Adds nothing to SimTest. The parameterised suites below combine it with WithParamInterface
// rather than TestWithParam, which would bring in a second ::testing::Test base.
class Transfer : public SimTest {};

// One call of IOKitExtSendAndRead: its arguments, what the device answers, and everything that
// must be seen afterwards.
struct ExchangeCase {
    std::string name;
    const char* request;
    uint32_t requestLength;
    // Once the queue is empty, further reads time out. Trailing replies such as "late" or "zzz"
    // are there to show that the call has stopped reading: their bytes must not turn up in the
    // buffer.
    std::vector<Reply> replies;  // queued on the in pipe
    uint32_t answerSize;
    // The number of bytes placed, or -3 when no byte was counted as received.
    int32_t result;
    std::string placed;  // the buffer's first bytes afterwards; the rest stays untouched
    std::vector<std::string> transfers;
    // One entry of 200 for each failed first-phase attempt; the second phase never pauses.
    std::vector<uint32_t> pauses;
    // Timeouts are silent, while any other failed read gives one line. FiveFailedAttempts
    // therefore has five failed reads but three lines, since two of them are timeouts.
    std::vector<std::string> lines;
    // The defaults match the default pipe numbers of Write, First and Second: out on 1, in on 2. A
    // case with other endpoints must set inPipe as well and pass the numbers to those helpers.
    std::vector<sim::Endpoint> endpoints = kBulkPair;
    uint8_t inPipe = 2;
};

// Lets GoogleTest name the case in its messages instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ExchangeCase& c) {
    return out << c.name;
}

// The pause follows every failed attempt, the last included, so five attempts give five pauses and
// not four.
const std::vector<uint32_t> kFivePauses = Repeat<uint32_t>(5, 200);

// In RequestThenAnswer the first read asks for 16 and gets 4 bytes, the second asks for the 12
// left and times out, and the result is 4. The phases treat trouble differently: a stall or
// failure is retried in the first, up to five attempts, but ends the second with the bytes so far.
// An empty successful read ends the first phase at once. The second gives up after five empty
// reads, or after four once data has come in it: in FourIdleReadsAfterData, "de" follows three
// empty reads and four more are still made.
const ExchangeCase kExchangeCases[] = {
    {"NullRequestWritesNothing",
     nullptr,
     4,
     {Reply::Text("hi")},
     16,
     2,
     "hi",
     {First(16), Second(14)},
     {},
     {}},
    {"EmptyRequestWritesNothing",
     "ping",
     0,
     {Reply::Text("hi")},
     16,
     2,
     "hi",
     {First(16), Second(14)},
     {},
     {}},
    {"RequestThenAnswer",
     "ping",
     4,
     {Reply::Text("pong")},
     16,
     4,
     "pong",
     {Write(4), First(16), Second(12)},
     {},
     {}},
    {"LongRequestGoesInOneWrite",
     kLongRequest.c_str(),
     3000,
     {Reply::Text("ok")},
     16,
     2,
     "ok",
     {Write(3000), First(16), Second(14)},
     {},
     {}},
    {"FirstReadFillsBuffer",
     "ping",
     4,
     {Reply::Text("abcdef")},
     4,
     4,
     "abcd",
     {Write(4), First(4)},
     {},
     {}},
    {"FirstReadOfNothingEndsAtOnce",
     "ping",
     4,
     {Reply::Empty(), Reply::Text("late")},
     16,
     -3,
     "",
     {Write(4), First(16)},
     {},
     {}},
    {"FiveTimeouts",
     "ping",
     4,
     {},
     16,
     -3,
     "",
     Join({{Write(4)}, Repeat(5, First(16))}),
     kFivePauses,
     {}},
    {"TwoTimeoutsThenData",
     "ping",
     4,
     {Reply::Timeout(), Reply::Fail(kIOReturnTimeout), Reply::Text("abc")},
     16,
     3,
     "abc",
     {Write(4), First(16), First(16), First(16), Second(13)},
     {200, 200},
     {}},
    {"ZeroSizeBuffer", "ping", 4, {Reply::Text("abc")}, 0, -3, "", {Write(4), First(0)}, {}, {}},
    {"FiveIdleReadsAtStartOfPhaseTwo",
     "ping",
     4,
     Join({{Reply::Text("abc")}, Repeat(5, Reply::Empty()), {Reply::Text("zzz")}}),
     16,
     3,
     "abc",
     Join({{Write(4), First(16)}, Repeat(5, Second(13))}),
     {},
     {}},
    {"FourIdleReadsAfterData",
     "ping",
     4,
     Join({{Reply::Text("abc")},
           Repeat(3, Reply::Empty()),
           {Reply::Text("de")},
           Repeat(4, Reply::Empty()),
           {Reply::Text("zzz")}}),
     16,
     5,
     "abcde",
     Join({{Write(4), First(16)}, Repeat(4, Second(13)), Repeat(4, Second(11))}),
     {},
     {}},
    {"PhaseTwoReadsUntilFull",
     "ping",
     4,
     {Reply::Text("abc"), Reply::Text("de"), Reply::Text("fgh")},
     6,
     6,
     "abcdef",
     {Write(4), First(6), Second(3), Second(1)},
     {},
     {}},
    {"PhaseTwoTimeoutKeepsBytesSoFar",
     "ping",
     4,
     {Reply::Text("abc"), Reply::Timeout(), Reply::Text("zzz")},
     16,
     3,
     "abc",
     {Write(4), First(16), Second(13)},
     {},
     {}},
    // An answer of whole packets ends its read by a time limit; what it placed is the answer's.
    {"PhaseOneTimeoutAfterBytesCountsThem",
     "ping",
     4,
     {Reply::TimeoutAfter("abcd"), Reply::Text("ef")},
     16,
     6,
     "abcdef",
     {Write(4), First(16), Second(12), Second(10)},
     {},
     {}},
    {"PhaseTwoTimeoutAfterBytesCountsThemAndGoesOn",
     "ping",
     4,
     {Reply::Text("ab"), Reply::TimeoutAfter("cd"), Reply::Timeout(), Reply::Text("zz")},
     16,
     4,
     "abcd",
     {Write(4), First(16), Second(14), Second(12)},
     {},
     {}},
    {"TimeoutAfterBytesFillsTheBuffer",
     "ping",
     4,
     {Reply::TimeoutAfter("abcdef")},
     4,
     4,
     "abcd",
     {Write(4), First(4)},
     {},
     {}},
    {"FailureAfterBytesDoesNotCountThem",
     "ping",
     4,
     {Reply{{'x', 'y'}, kIOReturnIOError}, Reply::Text("abc")},
     16,
     3,
     "abc",
     {Write(4), First(16), First(16), Second(13)},
     {200},
     {ReadLine("e00002ca", "???")}},
    {"StallInPhaseOneIsClearedAndRetried",
     "ping",
     4,
     {Reply::Stall(), Reply::Text("abc")},
     16,
     3,
     "abc",
     {Write(4), First(16), Clear(), First(16), Second(13)},
     {200},
     {kStallLine}},
    {"StallInPhaseTwoEndsIt",
     "ping",
     4,
     {Reply::Text("abc"), Reply::Stall(), Reply::Text("zzz")},
     16,
     3,
     "abc",
     {Write(4), First(16), Second(13), Clear()},
     {},
     {kStallLine}},
    {"FailureInPhaseOneIsRetried",
     "ping",
     4,
     {Reply::Fail(kIOReturnAborted), Reply::Text("abc")},
     16,
     3,
     "abc",
     {Write(4), First(16), First(16), Second(13)},
     {200},
     {ReadLine("e00002eb", "kIOReturnAborted")}},
    {"FailureInPhaseTwoEndsIt",
     "ping",
     4,
     {Reply::Text("abc"), Reply::Fail(kIOReturnIOError), Reply::Text("zzz")},
     16,
     3,
     "abc",
     {Write(4), First(16), Second(13)},
     {},
     {ReadLine("e00002ca", "???")}},
    {"FiveFailedAttempts",
     "ping",
     4,
     {Reply::Stall(), Reply::Fail(kIOReturnIOError), Reply::Timeout(),
      Reply::Fail(kIOReturnTimeout), Reply::Fail(kIOReturnBadArgument), Reply::Text("late")},
     16,
     -3,
     "",
     Join({{Write(4), First(16), Clear()}, Repeat(4, First(16))}),
     kFivePauses,
     {kStallLine, ReadLine("e00002ca", "???"), ReadLine("e00002c2", "kIOReturnBadArgument")}},
    {"PipesAsFound",
     "ping",
     4,
     {Reply::Text("pong")},
     16,
     4,
     "pong",
     {Write(4, 3), First(16, 2), Second(12, 2)},
     {},
     {},
     {sim::InterruptIn(1), sim::BulkIn(2), sim::BulkOut(3)},
     2},
};

class Exchange : public Transfer, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(Exchange, FollowsTheScript) {
    const ExchangeCase& c = GetParam();
    auto sim = Add(OneInterface(c.endpoints));
    for (const Reply& reply : c.replies) sim->QueueReply(c.inPipe, reply);
    IOKitExtDeviceRef device = Take();
    ASSERT_NE(device, nullptr);
    // Filled with dots so that any byte written beyond the answer shows up.
    std::string buffer(c.answerSize, '.');

    platform::inspect::SetLogging(true);
    // Capturing starts after the device is taken, so only lines from the call itself are compared.
    StderrCapture err;
    const int32_t result =
        IOKitExtSendAndRead(device, c.request, c.requestLength, buffer.data(), c.answerSize);
    const std::vector<std::string> lines = err.Lines();

    EXPECT_EQ(result, c.result);
    // With "abc" placed in a buffer of 16, thirteen dots must remain. The placed text must not be
    // longer than answerSize, or the unsigned subtraction would wrap.
    EXPECT_EQ(buffer, c.placed + std::string(c.answerSize - c.placed.size(), '.'));
    EXPECT_EQ(Transfers(), c.transfers);
    EXPECT_EQ(Pauses(), c.pauses);
    EXPECT_EQ(lines, c.lines);
    // The request goes out from the caller's memory, not from a copy.
    std::vector<sim::WriteRecord> writes = sim->Writes();
    // Cases with a null or empty request write nothing. The check also keeps the null request from
    // being used to build a string.
    if (!writes.empty()) {
        EXPECT_EQ(writes[0].data, static_cast<const void*>(c.request));
        EXPECT_EQ(std::string(writes[0].bytes.begin(), writes[0].bytes.end()),
                  std::string(c.request, c.requestLength));
    }
    // Has to come before the release, as it still works with the device.
    ExpectEndedAndUsable(device, *sim);
    IOKitExtEnumItemRelease(device);
}

INSTANTIATE_TEST_SUITE_P(Scripts, Exchange, ::testing::ValuesIn(kExchangeCases),
                         [](const auto& info) { return info.param.name; });

// The parameter is the status that the write fails with.
class FailedWrite : public Transfer, public ::testing::WithParamInterface<IOReturn> {};

TEST_P(FailedWrite, GivesMinusTwoWithoutLineOrRead) {
    auto sim = Add(OneInterface(kBulkPair));
    sim->QueueReply(2, Reply::Text("pong"));
    IOKitExtDeviceRef device = Take();
    ASSERT_NE(device, nullptr);
    // Set once the device is already taken, so the fault meets the write of the call under test.
    platform::inspect::AddFault({"WritePipeTO", "", 1, GetParam(), nullptr});
    // Taken beforehand so that the check below counts only reads made by this call.
    const uint64_t reads = platform::inspect::CallCount("ReadPipeTO");
    // Seven dashes and a terminator. The call is told of 7 bytes, so the terminator lies outside
    // its buffer and the text can be compared as a string afterwards.
    char answer[8] = "-------";

    StderrCapture err;
    EXPECT_EQ(IOKitExtSendAndRead(device, "ping", 4, answer, 7), -2);
    // Unlike a failed read or a failed opening, a failed write is reported by its result alone.
    EXPECT_EQ(err.Text(), "");
    EXPECT_EQ(platform::inspect::CallCount("ReadPipeTO"), reads);
    EXPECT_STREQ(answer, "-------");
    EXPECT_EQ(Pauses(), std::vector<uint32_t>{});
    ExpectEndedAndUsable(device, *sim);
    IOKitExtEnumItemRelease(device);
}

// Timeouts and a stall are included because reads treat them specially; for a write they give -2
// like any other failure, with no retry.
INSTANTIATE_TEST_SUITE_P(Statuses, FailedWrite,
                         ::testing::Values(kIOReturnIOError, kIOReturnTimeout,
                                           kIOUSBTransactionTimeout, kIOUSBPipeStalled));

// A step of opening that is made to fail: op names the call, status is what it returns, and line
// and result are what the caller must then see.
struct OpeningCase {
    std::string name;
    std::string op;
    IOReturn status;
    std::string line;
    int32_t result;
};

std::ostream& operator<<(std::ostream& out, const OpeningCase& c) {
    return out << c.name;
}

// The last argument of DiagnosticLine goes with the step: 46 for opening the device, 54 for
// setting the configuration, 95 for opening the interface. Both timeout statuses give -3, but
// unlike timeouts of a read they do print a line.
const OpeningCase kOpeningCases[] = {
    {"DeviceOpenTimeout", "USBDeviceOpen", kIOReturnTimeout,
     DiagnosticLine("e00002d6", "kIOReturnTimeout", 46), -3},
    {"DeviceOpenTransactionTimeout", "USBDeviceOpen", kIOUSBTransactionTimeout,
     DiagnosticLine("e0004051", "kIOUSBTransactionTimeout", 46), -3},
    {"DeviceOpenBadArgument", "USBDeviceOpen", kIOReturnBadArgument,
     DiagnosticLine("e00002c2", "kIOReturnBadArgument", 46), -1},
    {"SetConfigurationAborted", "SetConfiguration", kIOReturnAborted,
     DiagnosticLine("e00002eb", "kIOReturnAborted", 54), -1},
    {"InterfaceOpenTimeout", "USBInterfaceOpen", kIOReturnTimeout,
     DiagnosticLine("e00002d6", "kIOReturnTimeout", 95), -3},
    {"InterfaceOpenIOError", "USBInterfaceOpen", kIOReturnIOError,
     DiagnosticLine("e00002ca", "???", 95), -1},
};

class FailedOpening : public Transfer, public ::testing::WithParamInterface<OpeningCase> {};

// A timeout while opening reads like an answer that never came; anything else is -1.
TEST_P(FailedOpening, GivesItsResultAndMovesNoData) {
    const OpeningCase& c = GetParam();
    auto sim = Add(OneInterface(kBulkPair));
    sim->QueueReply(2, Reply::Text("pong"));
    IOKitExtDeviceRef device = Take();
    ASSERT_NE(device, nullptr);
    // The opening happens inside the call and not in Take, so a fault added here still meets it.
    platform::inspect::AddFault({c.op, "", 1, c.status, nullptr});
    char answer[8] = "-------";

    StderrCapture err;
    EXPECT_EQ(IOKitExtSendAndRead(device, "ping", 4, answer, 7), c.result);
    // Exactly one line: the failure ends the call, and no later step adds a line of its own.
    EXPECT_EQ(err.Lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(platform::inspect::CallCount("WritePipeTO"), 0u);
    EXPECT_EQ(platform::inspect::CallCount("ReadPipeTO"), 0u);
    EXPECT_STREQ(answer, "-------");
    ExpectEndedAndUsable(device, *sim);
    IOKitExtEnumItemRelease(device);
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedOpening, ::testing::ValuesIn(kOpeningCases),
                         [](const auto& info) { return info.param.name; });

struct LayoutCase {
    std::string name;
    std::vector<sim::Endpoint> endpoints;
};

std::ostream& operator<<(std::ostream& out, const LayoutCase& c) {
    return out << c.name;
}

// Having a bulk pipe in each direction is not enough. ThreeBulkPipes has both but one bulk pipe
// too many, and the pair at 4 and 5 comes too late to be found. By contrast, PipesAsFound above
// succeeds with its pair at 2 and 3 behind an interrupt pipe.
const LayoutCase kWithoutBulkPair[] = {
    {"NoEndpoints", {}},
    {"OneBulkPipe", {sim::InterruptIn(1), sim::BulkOut(2)}},
    {"ThreeBulkPipes", {sim::BulkOut(1), sim::BulkIn(2), sim::BulkIn(3)}},
    {"TwoBulkOut", {sim::BulkOut(1), sim::BulkOut(2)}},
    {"BulkPairBeyondReferenceThree",
     {sim::InterruptIn(1), sim::InterruptOut(2), sim::IsochIn(3), sim::BulkOut(4), sim::BulkIn(5)}},
};

class WithoutBulkPair : public Transfer, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(WithoutBulkPair, FailsAtThePipeCheckAndMovesNoData) {
    auto sim = Add(OneInterface(GetParam().endpoints));
    sim->QueueReply(2, Reply::Text("pong"));
    IOKitExtDeviceRef device = Take();
    ASSERT_NE(device, nullptr);
    char answer[8] = "-------";

    // The second call must fail in just the same way, which shows that the first left no state
    // behind that changes the outcome.
    for (int call = 0; call < 2; ++call) {
        StderrCapture err;
        EXPECT_EQ(IOKitExtSendAndRead(device, "ping", 4, answer, 7), -1);
        EXPECT_EQ(err.Lines(), std::vector<std::string>{DiagnosticLine("e00002ca", "???", 123)});
        // By the time the pipes are checked the device and interface have been opened, so this
        // failure has to close and give up what the call had taken.
        EXPECT_EQ(sim->OpenHandles(), 0);
        EXPECT_EQ(sim->Claimed(), 0u);
    }
    EXPECT_EQ(platform::inspect::CallCount("WritePipeTO"), 0u);
    EXPECT_EQ(platform::inspect::CallCount("ReadPipeTO"), 0u);
    EXPECT_STREQ(answer, "-------");
    IOKitExtEnumItemRelease(device);
}

INSTANTIATE_TEST_SUITE_P(Layouts, WithoutBulkPair, ::testing::ValuesIn(kWithoutBulkPair),
                         [](const auto& info) { return info.param.name; });

class OversizedBuffer : public Transfer, public ::testing::WithParamInterface<uint32_t> {};

// A size above the largest positive result is read as that largest size; the buffer itself only
// needs room for what the device sends.
TEST_P(OversizedBuffer, AsksForAtMostInt32Max) {
    auto sim = Add(OneInterface(kBulkPair));
    sim->QueueReply(2, Reply::Text("abcd"));
    IOKitExtDeviceRef device = Take();
    ASSERT_NE(device, nullptr);
    // Far smaller than the size passed below. This works only because the device sends just 4
    // bytes; a longer answer would run past the array.
    char answer[16] = "...............";

    platform::inspect::SetLogging(true);
    EXPECT_EQ(IOKitExtSendAndRead(device, nullptr, 0, answer, GetParam()), 4);
    // The null request leaves no write in the log. The first read asks for 2147483647, the largest
    // int32_t, and after 4 bytes the second asks for 2147483643.
    EXPECT_EQ(Transfers(), (std::vector<std::string>{First(2147483647u), Second(2147483643u)}));
    EXPECT_STREQ(answer, "abcd...........");
    ExpectEndedAndUsable(device, *sim);
    IOKitExtEnumItemRelease(device);
}

// The first value above the limit, one in between, and the largest uint32_t, which would be -1 if
// taken as signed.
INSTANTIATE_TEST_SUITE_P(Sizes, OversizedBuffer,
                         ::testing::Values(2147483648u, 3000000000u, 4294967295u));

TEST_F(Transfer, NullDeviceGivesMinusOneAndTouchesNothing) {
    auto sim = Add(OneInterface(kBulkPair));
    sim->QueueReply(2, Reply::Text("pong"));
    char answer[8] = "-------";
    // Read after Add, so the setup's own calls do not count against the one under test.
    const uint64_t calls = platform::inspect::TotalCalls();

    StderrCapture err;
    EXPECT_EQ(IOKitExtSendAndRead(nullptr, "ping", 4, answer, 7), -1);
    EXPECT_EQ(err.Text(), "");
    EXPECT_EQ(platform::inspect::TotalCalls(), calls);
    EXPECT_EQ(sim->TotalOpens(), 0);
    EXPECT_STREQ(answer, "-------");
}

// The one test that really waits: the library's own pause sleeps 200 ms each time.
TEST_F(Transfer, SilentDeviceIsWaitedForFiveTimesTwoHundredMilliseconds) {
    auto sim = Add(OneInterface(kBulkPair));
    IOKitExtDeviceRef device = Take();
    ASSERT_NE(device, nullptr);
    char answer[8];
    // Replaces the fixture's recorder, which is why Pauses() must be empty below although the call
    // does pause.
    IOKitExtensions::g_pause = kLibraryPause;

    // A steady clock, so that a change of the system time cannot upset the measurement.
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = IOKitExtSendAndRead(device, "ping", 4, answer, sizeof answer);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(result, -3);
    // Five pauses of 200 ms make 1000 ms, the last one coming after the final attempt; four would
    // fall short at 800. The upper bound leaves room for a slow machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    EXPECT_EQ(Pauses(), std::vector<uint32_t>{});
    ExpectEndedAndUsable(device, *sim);
    IOKitExtEnumItemRelease(device);
}

}  // namespace
