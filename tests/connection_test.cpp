// The device connection on the simulated bus: what it acquires, in which order it gives it back
// after success and after each failure, which configuration and interface it uses, and which
// bulk pipes it picks.
#include "support/fixture.h"

#include "IOKitExtensionsSendRecv.h"

#include <algorithm>
#include <optional>
#include <ostream>

using namespace testing_support;
using IOKitExtensions::CIOKitExtSendReceive;
using IOKitExtensions::KernReturnChecker;
namespace inspect = platform::inspect;

namespace {

using Lines = std::vector<std::string>;

// Joins the step lists in the order given, so an expected log reads as the steps that ran followed
// by the ending that fits the state reached.
Lines Cat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Keeps the first n calls of a step, for a connection that stops inside it. A failing call is
// logged too, so n counts it: Head(kOpen, 1) is the refused USBDeviceOpen alone. n must not exceed
// lines.size(), since the iterator is advanced unchecked.
Lines Head(const Lines& lines, size_t n) {
    return Lines(lines.begin(), lines.begin() + n);
}

// The platform calls of a connection on the device named "d", step by step.
const Lines kConstruct = {"AddRef device:d"};
// The trailing 1 is the value of the configuration found at index 0, not an index.
const Lines kOpen = {"USBDeviceOpen device:d", "GetConfigurationDescriptorPtr device:d index=0",
                     "SetConfiguration device:d 1"};
// The order matters beyond the full run, because failure cases cut this list by position. Each
// intermediate object is released right after its single use: the iterator after one step, the
// service after the plug-in call, the plug-in after the query. A later failure therefore has none
// of them left to give back.
const Lines kFind = {"CreateInterfaceIterator device:d",
                     "IOIteratorNext iterator:interfaces:d",
                     "IOObjectRelease iterator:interfaces:d",
                     "IOCreatePlugInInterfaceForService service:interface:d/0",
                     "IOObjectRelease service:interface:d/0",
                     "QueryInterface plugin:interface:d/0",
                     "Release plugin:interface:d/0",
                     "USBInterfaceOpen interface:d/0"};
// Reference 0 is the device's control pipe; an interface's own endpoints start at reference 1.
const Lines kProbes = {
    "GetPipeProperties interface:d/0 pipe=0", "GetPipeProperties interface:d/0 pipe=1",
    "GetPipeProperties interface:d/0 pipe=2", "GetPipeProperties interface:d/0 pipe=3"};
// Ending for a device that was referenced but never successfully opened: there is no close.
const Lines kEndReferenced = {"Release device:d"};
// Ending for an open device without a held interface. The close has to come first, while the
// reference still keeps the device object alive.
const Lines kEndOpen = {"USBDeviceClose device:d", "Release device:d"};
// Once the interface is held, it is released between the close and the last device release. When
// opening the interface fails, its release comes before the close instead, so that case spells out
// its own ending.
const Lines kEndHeld = {"USBDeviceClose device:d", "Release interface:d/0", "Release device:d"};

// Declared in the order of the steps, because Connect compares with >=: a value means that step
// and all before it. Reordering the enumerators would change which steps run.
enum class Upto { Construct, Open, Find, Pipes };
// Tells which exception type ended the connection. Check and Timeout carry a code and a line,
// OutOfMemory carries neither.
enum class Raised { Nothing, Check, Timeout, OutOfMemory };

// What one run of Connect showed. The defaults of the two bus readings are values no case expects,
// so a reading that was never taken cannot pass for a real 0.
struct Outcome {
    Raised raised = Raised::Nothing;
    int32_t code = 0;
    int32_t line = 0;
    // Engaged only when the run went up to Upto::Pipes and discovery succeeded.
    std::optional<CIOKitExtSendReceive::BulkPipes> pipes;
    // Seen on the bus while the connection still stood, after its last step.
    int openHandles = -1;
    // All bits set, unlike the 0 and 1 that the cases expect.
    uint64_t claimed = ~uint64_t{0};
};

// Makes a connection on the caller's reference and takes it through the steps up to upto, the
// way a transfer does.
Outcome Connect(IOKitExtDeviceRef ref, Upto upto, const sim::Device& bus, int32_t pipesLine = 123) {
    // Declared outside the try block so that it outlives the connection. The connection is
    // destroyed at the end of the block or during unwinding, so its releases are already in the
    // log when the caller looks at it.
    Outcome out;
    try {
        CIOKitExtSendReceive connection(reinterpret_cast<IOUSBDeviceStruct300**>(ref));
        if (upto >= Upto::Open) connection.Open();
        if (upto >= Upto::Find) connection.Find();
        // pipesLine is the check line discovery reports on failure; it comes back in the exception
        // and in the diagnostic.
        if (upto >= Upto::Pipes) out.pipes = connection.FindBulkPipes(pipesLine);
        // Both readings must be taken inside the try block: one brace later the destructor has
        // closed the device and given up the interface.
        out.openHandles = bus.OpenHandles();
        out.claimed = bus.Claimed();
    } catch (const KernReturnChecker::Exception& failure) {
        // Starts afresh so that a failed outcome holds just the kind, code and line, and nothing
        // recorded before the throw.
        out = Outcome{};
        out.raised = Raised::Check;
        out.code = failure.code;
        out.line = failure.line;
    } catch (const KernReturnChecker::TimeoutException& failure) {
        out = Outcome{};
        out.raised = Raised::Timeout;
        out.code = failure.code;
        out.line = failure.line;
    } catch (const std::bad_alloc&) {
        // code and line stay 0, since std::bad_alloc has neither.
        out = Outcome{};
        out.raised = Raised::OutOfMemory;
    }
    return out;
}

// Uses the vendor and product that Start looks for, and the name "d" that the expected log lines
// contain.
sim::DeviceSpec Spec(std::vector<sim::Configuration> configurations) {
    return {"d", kDeviceVendor, kDeviceProduct, std::move(configurations)};
}

// A fixture with one device "d" on the bus and the caller's reference to it.
class Connection : public SimTest {
  protected:
    // Has to run before Connect, since it sets both bus and ref. It is called from the test body
    // rather than from SetUp because the device differs from case to case.
    void Start(sim::DeviceSpec spec) {
        bus = Add(std::move(spec));
        ref = TakeOne(kDeviceVendor, kDeviceProduct);
        ASSERT_NE(ref, nullptr);
        // Comes after the reference is taken, so that the enumeration's platform calls stay out of
        // a log that tests compare as a whole, starting at the connection's own AddRef.
        inspect::Reset();
        inspect::SetLogging(true);
    }

    // ref is still null if Start never ran or found no device, and then there is nothing to give
    // back. Otherwise the reference goes back before the base fixture is torn down.
    void TearDown() override {
        if (ref != nullptr) IOKitExtEnumItemRelease(ref);
        SimTest::TearDown();
    }

    // After a connection has ended: only the caller's reference is left, the device is closed
    // and no interface is claimed.
    void ExpectOnlyCallersReference() {
        // The qualification is needed: this member hides the base one of the same name, so an
        // unqualified call with an argument would not compile.
        SimTest::ExpectOnlyCallersReference(*bus);
        // The interface is given up by its Release alone, as the expected endings show; an
        // explicit close would be a change in behaviour.
        EXPECT_EQ(inspect::CallCount("USBInterfaceClose"), 0u);
    }

    // Picks the log lines of one operation, in order. The space after op makes the match cover the
    // whole name, so an operation whose name merely begins with op is left out, and rfind at
    // position 0 tests the prefix only.
    Lines LogOf(const std::string& op) {
        Lines matching;
        for (const std::string& line : inspect::LogText())
            if (line.rfind(op + " ", 0) == 0) matching.push_back(line);
        return matching;
    }

    std::shared_ptr<sim::Device> bus;
    IOKitExtDeviceRef ref = nullptr;
};

// -----------------------------------------------------------------------------------------------
// Each state a connection can end in, after success and after a failure at each check site.

struct LifeCase {
    const char* name;
    sim::DeviceSpec spec;
    std::string faultOp;  // empty: no fault
    // Serves twice: the fault returns it, and the exception's code must equal it. Without a fault
    // it is just the expected code, as in NoInterfaceListed.
    IOReturn status;
    Upto upto;
    Raised raised;
    // The check site expected in the exception; not looked at when nothing is raised.
    int32_t line;
    std::string diagnostic;  // empty: nothing is written
    // The complete log from construction to the last release, so an extra call fails the case just
    // as a missing one does.
    Lines log;
    // This and the next field are compared only for cases that raise nothing, because a throw
    // skips the readings.
    int openWhileAlive;
    uint64_t claimedWhileAlive;
};

// Makes googletest print a case by its name instead of dumping its bytes; the other case types
// below do the same.
std::ostream& operator<<(std::ostream& os, const LifeCase& c) {
    return os << c.name;
}

class ConnectionLife : public Connection, public ::testing::WithParamInterface<LifeCase> {};

// Runs one connection up to the wanted step, with at most one failing call, then compares the
// outcome, the diagnostic and the whole call log. A second connection afterwards shows that the
// first left nothing held.
TEST_P(ConnectionLife, ReleasesWhatItsStateHoldsInOrder) {
    const LifeCase& c = GetParam();
    Start(c.spec);
    // Added after Start, so taking the caller's reference is not affected. The 1 makes the first
    // call of the operation fail.
    if (!c.faultOp.empty()) inspect::AddFault({c.faultOp, "", 1, c.status, nullptr});

    StderrCapture err;
    const Outcome out = Connect(ref, c.upto, *bus);
    const Lines written = err.Lines();

    EXPECT_EQ(out.raised, c.raised);
    if (c.raised != Raised::Nothing) {
        // Both sides are cast because codes such as 0xe00002c5 have the top bit set and would be
        // negative as int32_t.
        EXPECT_EQ(static_cast<uint32_t>(out.code), static_cast<uint32_t>(c.status));
        EXPECT_EQ(out.line, c.line);
    } else {
        EXPECT_EQ(out.openHandles, c.openWhileAlive);
        EXPECT_EQ(out.claimed, c.claimedWhileAlive);
    }
    EXPECT_EQ(written, c.diagnostic.empty() ? Lines{} : Lines{c.diagnostic});
    // Must be compared before the second connection below, which appends its own calls to the log.
    EXPECT_EQ(inspect::LogText(), c.log);
    ExpectOnlyCallersReference();

    // Nothing is left behind that would keep the next connection from opening the device or
    // claiming the interface.
    inspect::ClearFaults();
    // A device without interfaces would fail the second connection as well, so it is left out. The
    // spec needs at least one configuration, as index 0 is read unchecked.
    if (!c.spec.configurations[0].interfaces.empty()) {
        // Goes through all steps whatever c.upto was, so both the device open and the interface
        // claim are tried again.
        EXPECT_EQ(Connect(ref, Upto::Pipes, *bus).raised, Raised::Nothing);
        ExpectOnlyCallersReference();
    }
}

// The plain device of the life cases: bulk OUT at pipe reference 1, bulk IN at 2.
const sim::DeviceSpec kPair = OneInterface({sim::BulkOut(1), sim::BulkIn(2)});

// Each failing case's log is the steps completed, the failing call, then the ending for the state
// reached. DescriptorFails takes Head(kOpen, 2), the open and the failed descriptor call, then
// kEndOpen because the device is already open. PlugInFails takes five calls of kFind and
// QueryInterfaceFails seven, since the service and the plug-in are released even when the call
// using them failed. Timeout statuses differ from other failures only in the exception type, not
// in the cleanup.
INSTANTIATE_TEST_SUITE_P(
    , ConnectionLife,
    ::testing::Values(
        LifeCase{"Referenced", kPair, "", 0, Upto::Construct, Raised::Nothing, 0, "",
                 Cat({kConstruct, kEndReferenced}), 0, 0},
        LifeCase{"Configured", kPair, "", 0, Upto::Open, Raised::Nothing, 0, "",
                 Cat({kConstruct, kOpen, kEndOpen}), 1, 0},
        LifeCase{"InterfaceHeld", kPair, "", 0, Upto::Find, Raised::Nothing, 0, "",
                 Cat({kConstruct, kOpen, kFind, kEndHeld}), 1, 1},
        LifeCase{"PipesFound", kPair, "", 0, Upto::Pipes, Raised::Nothing, 0, "",
                 Cat({kConstruct, kOpen, kFind, kProbes, kEndHeld}), 1, 1},
        LifeCase{"DeviceOpenFails", kPair, "USBDeviceOpen", kIOReturnExclusiveAccess, Upto::Pipes,
                 Raised::Check, 46, DiagnosticLine("e00002c5", "???", 46),
                 Cat({kConstruct, Head(kOpen, 1), kEndReferenced}), 0, 0},
        LifeCase{"DeviceOpenTimesOut", kPair, "USBDeviceOpen", kIOUSBTransactionTimeout,
                 Upto::Pipes, Raised::Timeout, 46,
                 DiagnosticLine("e0004051", "kIOUSBTransactionTimeout", 46),
                 Cat({kConstruct, Head(kOpen, 1), kEndReferenced}), 0, 0},
        LifeCase{"DescriptorFails", kPair, "GetConfigurationDescriptorPtr", kIOReturnUnsupported,
                 Upto::Pipes, Raised::Check, 52,
                 DiagnosticLine("e00002c7", "kIOReturnUnsupported", 52),
                 Cat({kConstruct, Head(kOpen, 2), kEndOpen}), 0, 0},
        LifeCase{"SetConfigurationFails", kPair, "SetConfiguration", kIOReturnAborted, Upto::Pipes,
                 Raised::Check, 54, DiagnosticLine("e00002eb", "kIOReturnAborted", 54),
                 Cat({kConstruct, kOpen, kEndOpen}), 0, 0},
        LifeCase{"SetConfigurationTimesOut", kPair, "SetConfiguration", kIOReturnTimeout,
                 Upto::Pipes, Raised::Timeout, 54,
                 DiagnosticLine("e00002d6", "kIOReturnTimeout", 54),
                 Cat({kConstruct, kOpen, kEndOpen}), 0, 0},
        LifeCase{"InterfaceIteratorFails", kPair, "CreateInterfaceIterator", kIOReturnBadArgument,
                 Upto::Pipes, Raised::Check, 76,
                 DiagnosticLine("e00002c2", "kIOReturnBadArgument", 76),
                 Cat({kConstruct, kOpen, Head(kFind, 1), kEndOpen}), 0, 0},
        LifeCase{"PlugInFails", kPair, "IOCreatePlugInInterfaceForService", kIOReturnNoMemory,
                 Upto::Pipes, Raised::Check, 83, DiagnosticLine("e00002bd", "???", 83),
                 Cat({kConstruct, kOpen, Head(kFind, 5), kEndOpen}), 0, 0},
        LifeCase{"QueryInterfaceFails", kPair, "QueryInterface", E_NOINTERFACE, Upto::Pipes,
                 Raised::Check, 90, DiagnosticLine("80000004", "???", 90),
                 Cat({kConstruct, kOpen, Head(kFind, 7), kEndOpen}), 0, 0},
        LifeCase{"InterfaceOpenFails", kPair, "USBInterfaceOpen", kIOReturnExclusiveAccess,
                 Upto::Pipes, Raised::Check, 95, DiagnosticLine("e00002c5", "???", 95),
                 Cat({kConstruct, kOpen, kFind, {"Release interface:d/0"}, kEndOpen}), 0, 0},
        LifeCase{"InterfaceOpenTimesOut", kPair, "USBInterfaceOpen", kIOUSBTransactionTimeout,
                 Upto::Pipes, Raised::Timeout, 95,
                 DiagnosticLine("e0004051", "kIOUSBTransactionTimeout", 95),
                 Cat({kConstruct, kOpen, kFind, {"Release interface:d/0"}, kEndOpen}), 0, 0},
        // The plug-in call refuses the service 0 of an empty iterator; no service is released.
        LifeCase{"NoInterfaceListed", Spec({{1, {}}}), "", kIOReturnBadArgument, Upto::Pipes,
                 Raised::Check, 83,
                 "Exception in Enumerator::Checked - e00002c2 kIOReturnBadArgument @ 83 in "
                 "./IOKitExtensionsSendRecv",
                 Cat({kConstruct,
                      kOpen,
                      Head(kFind, 3),
                      {"IOCreatePlugInInterfaceForService #0"},
                      kEndOpen}),
                 0, 0}),
    [](const ::testing::TestParamInfo<LifeCase>& info) { return std::string(info.param.name); });

// -----------------------------------------------------------------------------------------------
// The configuration at index 0 is set by its value, by every connection.

struct ConfigCase {
    const char* name;
    // Must not be empty: the first value is the one expected to be set.
    std::vector<uint8_t> values;  // bConfigurationValue at index 0, 1, ...
};

std::ostream& operator<<(std::ostream& os, const ConfigCase& c) {
    return os << c.name;
}

class ConnectionConfiguration : public Connection,
                                public ::testing::WithParamInterface<ConfigCase> {};

// Connects twice to the same device and checks the pipes, the active configuration and the calls
// made, so that choosing by anything other than index 0 shows up.
TEST_P(ConnectionConfiguration, EveryConnectionSetsTheFirstByItsValue) {
    const ConfigCase& c = GetParam();
    // Each configuration places its bulk pair differently, so the pipes found show which one
    // the interface came from.
    std::vector<sim::Configuration> configurations;
    for (size_t i = 0; i < c.values.size(); ++i) {
        // Puts i interrupt endpoints in front, so configuration i has its OUT at pipe i+1 and its
        // IN at i+2. Index 0 gives 1 and 2, while index 2 would give 3 and 4.
        std::vector<sim::Endpoint> endpoints(i, sim::InterruptIn(7));
        endpoints.push_back(sim::BulkOut(1));
        endpoints.push_back(sim::BulkIn(2));
        configurations.push_back({c.values[i], {{endpoints}}});
    }
    Start(Spec(configurations));

    // In the second round the device is already configured by the first, and the configuration
    // must be set again all the same.
    for (int round = 0; round < 2; ++round) {
        const Outcome out = Connect(ref, Upto::Pipes, *bus);
        ASSERT_EQ(out.raised, Raised::Nothing);
        // Guards the dereferences that follow.
        ASSERT_TRUE(out.pipes.has_value());
        EXPECT_EQ(out.pipes->outPipe, 1);
        EXPECT_EQ(out.pipes->inPipe, 2);
        // Read after the connection has ended: closing the device does not undo its configuration.
        EXPECT_EQ(bus->ActiveConfiguration(), c.values[0]);
    }
    // For ThreeThenOne this ends in 3, the value, and not in 0, the index it was read from.
    const std::string set = "SetConfiguration device:d " + std::to_string(c.values[0]);
    EXPECT_EQ(LogOf("SetConfiguration"), (Lines{set, set}));
    EXPECT_EQ(LogOf("GetConfigurationDescriptorPtr"),
              (Lines{"GetConfigurationDescriptorPtr device:d index=0",
                     "GetConfigurationDescriptorPtr device:d index=0"}));
    // One open per round; taking the caller's reference opened nothing.
    EXPECT_EQ(bus->TotalOpens(), 2);
    ExpectOnlyCallersReference();
}

// ThreeThenOne and OneThenThree together rule out picking the smallest, the largest or a fixed
// value. 200 lies above 127, so it would turn negative if the value passed through a signed byte.
INSTANTIATE_TEST_SUITE_P(, ConnectionConfiguration,
                         ::testing::Values(ConfigCase{"ThreeThenOne", {3, 1}},
                                           ConfigCase{"OneThenThree", {1, 3}},
                                           ConfigCase{"OnlyTwoHundred", {200}},
                                           ConfigCase{"TwoThenOneThenFive", {2, 1, 5}}),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) {
                             return std::string(info.param.name);
                         });

// -----------------------------------------------------------------------------------------------
// Only the first interface is opened, whatever the others offer.

struct InterfacesCase {
    const char* name;
    // In the order the bus lists them; the first is the one a connection must use.
    std::vector<sim::Interface> interfaces;
    bool pipesFound;
    // The pipes are meaningful only when pipesFound is true; otherwise they are 0 and not
    // compared.
    uint8_t outPipe;
    uint8_t inPipe;
};

std::ostream& operator<<(std::ostream& os, const InterfacesCase& c) {
    return os << c.name;
}

class ConnectionInterfaces : public Connection,
                             public ::testing::WithParamInterface<InterfacesCase> {};

// Gives the interfaces different pipe layouts, so the result shows which one was used, and then
// checks from the log that the others were not touched.
TEST_P(ConnectionInterfaces, OnlyTheFirstIsOpened) {
    const InterfacesCase& c = GetParam();
    Start(Spec({{1, c.interfaces}}));

    StderrCapture err;
    const Outcome out = Connect(ref, Upto::Pipes, *bus);
    const Lines written = err.Lines();

    if (c.pipesFound) {
        // Must stop the test on failure: pipes is dereferenced below, and it is certain to be
        // engaged only if nothing was raised.
        ASSERT_EQ(out.raised, Raised::Nothing);
        EXPECT_EQ(out.claimed, 1u);
        EXPECT_EQ(out.pipes->outPipe, c.outPipe);
        EXPECT_EQ(out.pipes->inPipe, c.inPipe);
        EXPECT_EQ(written, Lines{});
    } else {
        EXPECT_EQ(out.raised, Raised::Check);
        // 123 is Connect's default pipesLine, as this test passes none.
        EXPECT_EQ(written, Lines{DiagnosticLine("e00002ca", "???", 123)});
    }
    // Holds in the failing case too, because the interface is opened before its pipes are probed.
    EXPECT_EQ(LogOf("USBInterfaceOpen"), Lines{"USBInterfaceOpen interface:d/0"});
    // A single step of the iterator, however many interfaces are listed.
    EXPECT_EQ(LogOf("IOIteratorNext"), Lines{"IOIteratorNext iterator:interfaces:d"});
    for (const std::string& line : inspect::LogText())
        EXPECT_EQ(line.find("d/1"), std::string::npos) << line;
    ExpectOnlyCallersReference();
}

// The first interface's answer differs from what the others would give. FirstHasItsOwnPair expects
// OUT 2 and IN 1, where the second interface would yield 1 and 2. FirstHasNoEndpoints must fail
// although the second interface has a good pair. ThreeInterfaces expects 2 and 3, which neither of
// the later two offers.
INSTANTIATE_TEST_SUITE_P(
    , ConnectionInterfaces,
    ::testing::Values(
        InterfacesCase{"FirstHasItsOwnPair",
                       {{{sim::BulkIn(1), sim::BulkOut(2)}}, {{sim::BulkOut(1), sim::BulkIn(2)}}},
                       true,
                       2,
                       1},
        InterfacesCase{
            "FirstHasNoEndpoints", {{{}}, {{sim::BulkOut(1), sim::BulkIn(2)}}}, false, 0, 0},
        InterfacesCase{"ThreeInterfaces",
                       {{{sim::InterruptIn(1), sim::BulkOut(2), sim::BulkIn(3)}},
                        {{sim::BulkOut(1), sim::BulkIn(2)}},
                        {{sim::BulkIn(1), sim::BulkOut(2)}}},
                       true,
                       2,
                       3}),
    [](const ::testing::TestParamInfo<InterfacesCase>& info) {
        return std::string(info.param.name);
    });

// -----------------------------------------------------------------------------------------------
// Bulk pipe discovery over the pipe references 0 to 3.

struct PipesCase {
    const char* name;
    std::vector<sim::Endpoint> endpoints;  // pipe references 1..n
    // Counts from 1 while pipe references count from 0, so 3 makes the probe of reference 2 fail.
    uint64_t failingProbe;                 // nth probe that fails (0: none)
    IOReturn probeStatus;
    // The cases use both 123 and 226 to show that the value is handed through and not fixed in the
    // discovery.
    int32_t line;  // the calling transfer's check line
    bool found;
    uint8_t outPipe;
    uint8_t inPipe;
};

std::ostream& operator<<(std::ostream& os, const PipesCase& c) {
    return os << c.name;
}

class PipeDiscovery : public Connection, public ::testing::WithParamInterface<PipesCase> {};

// Discovery succeeds only if the probes that worked show one bulk OUT and one bulk IN; too few and
// too many both fail with the same code. The test also checks that the interface and device are
// given back as usual afterwards.
TEST_P(PipeDiscovery, ExactlyOneOutAndOneInAmongTheFirstFour) {
    const PipesCase& c = GetParam();
    Start(OneInterface(c.endpoints));
    if (c.failingProbe != 0)
        inspect::AddFault({"GetPipeProperties", "", c.failingProbe, c.probeStatus, nullptr});

    StderrCapture err;
    const Outcome out = Connect(ref, Upto::Pipes, *bus, c.line);
    const Lines written = err.Lines();

    if (c.found) {
        ASSERT_EQ(out.raised, Raised::Nothing);
        ASSERT_TRUE(out.pipes.has_value());
        EXPECT_EQ(out.pipes->outPipe, c.outPipe);
        EXPECT_EQ(out.pipes->inPipe, c.inPipe);
        EXPECT_EQ(written, Lines{});
    } else {
        EXPECT_EQ(out.raised, Raised::Check);
        // The code is the same for each failing case, whatever status a probe returned:
        // probeStatus must not surface here.
        EXPECT_EQ(static_cast<uint32_t>(out.code), 0xE00002CAu);
        EXPECT_EQ(out.line, c.line);
        EXPECT_EQ(written, Lines{DiagnosticLine("e00002ca", "???", c.line)});
    }
    // All four references are probed, also once the pair is complete or a probe failed.
    EXPECT_EQ(LogOf("GetPipeProperties"), kProbes);
    const Lines log = inspect::LogText();
    // Keeps the iterator subtraction below within the log.
    ASSERT_GE(log.size(), kEndHeld.size());
    // Discovery starts with the interface already held, so a failed one ends with the same three
    // calls as a successful one.
    EXPECT_EQ(Lines(log.end() - kEndHeld.size(), log.end()), kEndHeld);
    ExpectOnlyCallersReference();
}

using sim::BulkIn;
using sim::BulkOut;
using sim::InterruptIn;
using sim::InterruptOut;
using sim::IsochIn;

// Failing probes work both ways. In FailedProbeSkipped, probe 3 hides the IN at reference 2,
// leaving OUT 1 and IN 3, a valid pair; with all probes working there would be two INs and a
// failure. In FailedProbeNotCounted the same probe hides the only IN, so discovery fails.
// PairOnlyAboveThree has its pair at references 4 and 5, which are never probed. Losing reference
// 0 changes nothing, as the control pipe is no bulk pipe.
INSTANTIATE_TEST_SUITE_P(
    , PipeDiscovery,
    ::testing::Values(
        PipesCase{"OutAtOneInAtTwo", {BulkOut(1), BulkIn(2)}, 0, 0, 123, true, 1, 2},
        PipesCase{"InAtOneOutAtTwo", {BulkIn(1), BulkOut(2)}, 0, 0, 226, true, 2, 1},
        PipesCase{"InterruptBesideThePair",
                  {InterruptIn(1), BulkOut(2), BulkIn(3)},
                  0,
                  0,
                  123,
                  true,
                  2,
                  3},
        PipesCase{"PairOnlyAboveThree",
                  {InterruptIn(1), InterruptOut(2), IsochIn(3), BulkOut(4), BulkIn(5)},
                  0,
                  0,
                  226,
                  false,
                  0,
                  0},
        PipesCase{"NoEndpoints", {}, 0, 0, 123, false, 0, 0},
        PipesCase{"SingleBulkOut", {BulkOut(1)}, 0, 0, 226, false, 0, 0},
        PipesCase{"SingleBulkIn", {InterruptOut(1), BulkIn(2)}, 0, 0, 123, false, 0, 0},
        PipesCase{"ThreeBulk", {BulkOut(1), BulkIn(2), BulkOut(3)}, 0, 0, 123, false, 0, 0},
        PipesCase{"TwoBulkOut", {BulkOut(1), BulkOut(2)}, 0, 0, 226, false, 0, 0},
        PipesCase{"TwoBulkIn", {BulkIn(1), InterruptOut(2), BulkIn(3)}, 0, 0, 123, false, 0, 0},
        // Probe n is reference n-1.
        PipesCase{"FailedProbeSkipped",
                  {BulkOut(1), BulkIn(2), BulkIn(3)},
                  3,
                  kIOReturnNoDevice,
                  226,
                  true,
                  1,
                  3},
        PipesCase{
            "FailedProbeNotCounted", {BulkOut(1), BulkIn(2)}, 3, kIOReturnError, 123, false, 0, 0},
        // A timing-out probe is skipped too: the failure is the count's, not a timeout.
        PipesCase{"TimedOutProbeNotCounted",
                  {BulkIn(1), BulkOut(2)},
                  2,
                  kIOReturnTimeout,
                  226,
                  false,
                  0,
                  0},
        PipesCase{"FailedProbeOfControlPipe",
                  {BulkOut(1), BulkIn(2)},
                  1,
                  kIOReturnError,
                  123,
                  true,
                  1,
                  2}),
    [](const ::testing::TestParamInfo<PipesCase>& info) { return std::string(info.param.name); });

}  // namespace
