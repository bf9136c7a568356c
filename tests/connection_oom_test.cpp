// Lack of memory while a device connection is made, opened and given its interface: whatever
// allocation fails, everything acquired is given back once and the device is closed exactly
// once for each successful open.
#include "support/alloc_sweep.h"
#include "support/fixture.h"

#include "IOKitExtensionsSendRecv.h"

#include <array>
#include <ostream>

using namespace testing_support;
using IOKitExtensions::CIOKitExtSendReceive;
using IOKitExtensions::KernReturnChecker;
namespace inspect = platform::inspect;

namespace {

using Lines = std::vector<std::string>;

// Platform calls watched through fault rules that only run an action. The call log cannot be
// used here: it allocates, and so would move the allocation that a test means to fail.
const std::array<std::pair<const char*, const char*>, 10> kWatched = {{
    {"AddRef", "device:d"},
    {"Release", "device:d"},
    {"USBDeviceOpen", "device:d"},
    {"USBDeviceClose", "device:d"},
    {"GetConfigurationDescriptorPtr", "device:d"},
    {"SetConfiguration", "device:d"},
    {"CreateInterfaceIterator", "device:d"},
    {"USBInterfaceOpen", "interface:d/0"},
    {"Release", "interface:d/0"},
    {"GetPipeProperties", "interface:d/0"},
}};

// What the watching rules saw, in fixed storage so that recording allocates nothing.
struct Seen {
    static constexpr size_t kMax = 64;
    std::array<size_t, kMax> call{};
    std::array<uint64_t, kMax> allocationsBefore{};
    size_t count = 0;
    // When the watched call armAt is seen for the first time, the failAfter-th allocation from
    // then on fails.
    size_t armAt = kWatched.size();
    uint64_t failAfter = 0;
};
Seen g_seen;

void Saw(size_t call) {
    if (g_seen.count < Seen::kMax) {
        g_seen.call[g_seen.count] = call;
        g_seen.allocationsBefore[g_seen.count] = alloc_fail::Count();
        ++g_seen.count;
    }
    if (call == g_seen.armAt) {
        g_seen.armAt = kWatched.size();
        alloc_fail::FailNth(g_seen.failAfter);
    }
}

Lines SeenCalls() {
    Lines lines;
    for (size_t i = 0; i < g_seen.count && i < Seen::kMax; ++i) {
        const auto& watched = kWatched[g_seen.call[i]];
        lines.push_back(std::string(watched.first) + " " + watched.second);
    }
    return lines;
}

size_t Watched(const std::string& op, const std::string& object) {
    for (size_t i = 0; i < kWatched.size(); ++i)
        if (op == kWatched[i].first && object == kWatched[i].second) return i;
    ADD_FAILURE() << "not watched: " << op << " " << object;
    return kWatched.size();
}

enum class Raised { Nothing, Check, Timeout, OutOfMemory };

// A connection taken through the constructor, Open, Find and the pipe discovery.
Raised Connect(IOKitExtDeviceRef ref) {
    try {
        CIOKitExtSendReceive connection(reinterpret_cast<IOUSBDeviceStruct300**>(ref));
        connection.Open();
        connection.Find();
        connection.FindBulkPipes(226);
        return Raised::Nothing;
    } catch (const KernReturnChecker::Exception&) {
        return Raised::Check;
    } catch (const KernReturnChecker::TimeoutException&) {
        return Raised::Timeout;
    } catch (const std::bad_alloc&) {
        return Raised::OutOfMemory;
    }
}

class ConnectionOom : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        bus = Add(sim::BulkPair("d", 0x04d8, 0x00ab));
        ref = TakeOne(0x04d8, 0x00ab);
        ASSERT_NE(ref, nullptr);
        inspect::Reset();
        for (size_t i = 0; i < kWatched.size(); ++i)
            inspect::AddFault({kWatched[i].first, kWatched[i].second, 0, 0, [i] { Saw(i); }});
    }

    void TearDown() override {
        inspect::ClearFaults();
        if (ref != nullptr) IOKitExtEnumItemRelease(ref);
        SimTest::TearDown();
    }

    void StartWatching(size_t armAt = kWatched.size(), uint64_t failAfter = 0) {
        g_seen = Seen{};
        g_seen.armAt = armAt;
        g_seen.failAfter = failAfter;
    }

    // Counts are per connection: each check starts from a Reset that keeps the watching rules.
    uint64_t Calls(const std::string& op, const std::string& object) {
        uint64_t n = 0;
        const size_t watched = Watched(op, object);
        for (size_t i = 0; i < g_seen.count; ++i) n += g_seen.call[i] == watched;
        return n;
    }

    // After a connection has ended: only the caller's reference is left, nothing is open or
    // claimed, and the device was closed once if and only if it had been opened.
    void ExpectBalancedAfter(int opensBefore, const std::string& where) {
        SCOPED_TRACE(where);
        ExpectOnlyCallersReference(*bus);
        const uint64_t opened = static_cast<uint64_t>(bus->TotalOpens() - opensBefore);
        EXPECT_LE(opened, 1u);
        EXPECT_EQ(Calls("USBDeviceClose", "device:d"), opened);
        EXPECT_EQ(Calls("AddRef", "device:d"), Calls("Release", "device:d"));
        EXPECT_EQ(inspect::CallCount("USBInterfaceClose"), 0u);
    }

    std::shared_ptr<sim::Device> bus;
    IOKitExtDeviceRef ref = nullptr;
};

// -----------------------------------------------------------------------------------------------
// The allocation of each guard's record, found as the last allocation between the call that
// acquired the guarded resource and the next platform call.

struct GuardCase {
    const char* name;
    const char* acquiredBy;  // op and object of the acquiring call
    const char* acquiredOn;
    const char* nextOp;  // the platform call that follows the guard's installation
    const char* nextOn;
    Lines expected;  // the watched calls, in order
};

std::ostream& operator<<(std::ostream& os, const GuardCase& c) {
    return os << c.name;
}

class ConnectionGuardOom : public ConnectionOom, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(ConnectionGuardOom, ActionRunsAtOnceAndNothingTwice) {
    const GuardCase& c = GetParam();
    const size_t acquired = Watched(c.acquiredBy, c.acquiredOn);
    const size_t next = Watched(c.nextOp, c.nextOn);

    // A first connection leaves the platform's caches as the measured and the failing ones see
    // them.
    ASSERT_EQ(Connect(ref), Raised::Nothing);

    StartWatching();
    ASSERT_EQ(Connect(ref), Raised::Nothing);
    uint64_t window = 0;
    for (size_t i = 0; i < g_seen.count; ++i) {
        if (g_seen.call[i] != acquired) continue;
        for (size_t j = i + 1; j < g_seen.count; ++j) {
            if (g_seen.call[j] != next) continue;
            window = g_seen.allocationsBefore[j] - g_seen.allocationsBefore[i];
            break;
        }
        break;
    }
    ASSERT_GT(window, 0u) << "no allocation between " << c.acquiredBy << " and " << c.nextOp;

    const int opensBefore = bus->TotalOpens();
    StartWatching(acquired, window);
    StderrCapture err;
    const Raised raised = Connect(ref);
    const bool fired = alloc_fail::Fired();
    alloc_fail::FailNth(0);
    const std::string written = err.Text();

    EXPECT_TRUE(fired);
    EXPECT_EQ(raised, Raised::OutOfMemory);
    EXPECT_EQ(written, "");
    EXPECT_EQ(SeenCalls(), c.expected);
    ExpectBalancedAfter(opensBefore, c.name);

    StartWatching();
    EXPECT_EQ(Connect(ref), Raised::Nothing);
}

INSTANTIATE_TEST_SUITE_P(
    , ConnectionGuardOom,
    ::testing::Values(
        // No connection exists, so nothing is opened and no destructor runs.
        GuardCase{"DeviceReleaseGuard",
                  "AddRef",
                  "device:d",
                  "USBDeviceOpen",
                  "device:d",
                  {"AddRef device:d", "Release device:d"}},
        // Closed at once; the end of the connection does not close it again.
        GuardCase{"DeviceCloseGuard",
                  "USBDeviceOpen",
                  "device:d",
                  "GetConfigurationDescriptorPtr",
                  "device:d",
                  {"AddRef device:d", "USBDeviceOpen device:d", "USBDeviceClose device:d",
                   "Release device:d"}},
        // The interface goes back at once, before the device is closed; it is not released again.
        GuardCase{"InterfaceReleaseGuard",
                  "USBInterfaceOpen",
                  "interface:d/0",
                  "GetPipeProperties",
                  "interface:d/0",
                  {"AddRef device:d", "USBDeviceOpen device:d",
                   "GetConfigurationDescriptorPtr device:d", "SetConfiguration device:d",
                   "CreateInterfaceIterator device:d", "USBInterfaceOpen interface:d/0",
                   "Release interface:d/0", "USBDeviceClose device:d", "Release device:d"}}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.name); });

// -----------------------------------------------------------------------------------------------
// Every allocation of a connection, the library's and the platform's, failing in turn.

// A status check made right after a call that acquired something must not fail on its own for
// want of memory, and a releasing platform call must release even when it cannot name the object.
TEST_F(ConnectionOom, EachAllocationFailingLeavesNothingBehind) {
    ASSERT_EQ(Connect(ref), Raised::Nothing);
    int opensBefore = 0;
    Raised raised = Raised::Nothing;
    std::string written;
    alloc_fail::Sweep(
        [&](alloc_fail::Failing& failing) {
            opensBefore = bus->TotalOpens();
            StartWatching();
            StderrCapture err;
            failing([&] { raised = Connect(ref); });
            written = err.Text();
        },
        [&](uint64_t n, bool fired) {
            if (!fired) {
                EXPECT_EQ(raised, Raised::Nothing);
                return;
            }
            ExpectBalancedAfter(
                opensBefore, "allocation " + std::to_string(n) + " failing, raised " +
                                 std::to_string(static_cast<int>(raised)) + "; calls: " +
                                 ::testing::PrintToString(SeenCalls()) + "; written: " + written);
        });
}

}  // namespace
