// Enumeration through the C functions on the simulated bus: the matching dictionary, tokens,
// skipped and failing services, and what every object given out costs and gives back.
#include "support/fixture.h"

#include "Testing.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

using namespace testing_support;
namespace inspect = platform::inspect;

namespace {

using Names = std::vector<std::string>;

// The tests pass nth as 1 to hit a single matching call made after the rule is added, and as 0
// when the fault must hold for each matching call, as where two lookups in a row are refused.
inspect::Fault Rule(const char* op, const char* object, uint64_t nth, IOReturn status) {
    inspect::Fault fault;
    fault.op = op;
    fault.object = object;
    fault.nth = nth;
    fault.status = status;
    return fault;
}

class Enumeration : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        // Next and LogSince read the call log, so logging has to be on before a test makes its
        // first enumeration call.
        inspect::SetLogging(true);
    }

    // The usual bus of these tests, in the order the bus lists them.
    void AddFour() {
        // The ids overlap on purpose: a and b share a vendor, a and c share a product, and only a
        // has both. d sits on the two bounds, vendor 1 and product 65535. Changing an id changes
        // the expected names in most tests below.
        Add(sim::BulkPair("a", 0x04d8, 0x00ab));
        Add(sim::BulkPair("b", 0x04d8, 0x0001));
        Add(sim::BulkPair("c", 0x1234, 0x00ab));
        Add(sim::BulkPair("d", 0x0001, 0xffff));
    }

    // The next device of the token with the bus name it came from ("" for null).
    std::string Next(int32_t token, std::vector<IOKitExtDeviceRef>* taken) {
        // Remembering the log length limits the search below to entries made by this one GetNext
        // call.
        const size_t before = inspect::Log().size();
        IOKitExtDeviceRef device = IOKitExtEnumDeviceGetNext(token);
        if (device == nullptr) return "";
        taken->push_back(device);
        std::string name;
        const std::vector<inspect::Call> log = inspect::Log();
        // One GetNext call can pass over a service whose query fails and go on to the next, so the
        // last QueryInterface entry is the one that names the returned device.
        for (size_t i = before; i < log.size(); ++i)
            if (log[i].op == "QueryInterface") name = log[i].object;
        // "plugin:device:a" becomes "a". Anything else gives "?", which is not empty, so Drain
        // does not take it for the end and the comparison of names fails visibly.
        const std::string prefix = "plugin:device:";
        return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : "?";
    }

    // Every remaining device of the token, by name; the references are released.
    Names Drain(int32_t token) {
        // The loop ends at the first null, whatever its cause, so a null from a failed service
        // release stops it too. The references are kept until then and given back together, after
        // the last GetNext.
        std::vector<IOKitExtDeviceRef> taken;
        Names names;
        for (std::string name; !(name = Next(token, &taken)).empty();) names.push_back(name);
        ReleaseAll(taken);
        return names;
    }

    // Takes a position measured earlier with inspect::Log().size(), so it relies on LogText having
    // one line per log entry. The clamp gives an empty result, not an iterator past the end, if
    // the log has become shorter since.
    static Names LogSince(size_t from) {
        const Names all = inspect::LogText();
        return Names(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                     all.end());
    }

    static size_t Count(const Names& lines, const std::string& line) {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    // Live objects may share a name: three open enumerations show up as three "iterator:devices"
    // entries, which is why this counts instead of testing for presence.
    static size_t LiveCount(const std::string& name) { return Count(inspect::LiveObjects(), name); }
};

// ----------------------------------------------------------------------------------------------
// The matching dictionary and what it matches

struct MatchCase {
    const char* name;
    int32_t vendor;
    int32_t product;
    const char* lookup;  // detail of the lookup's log entry: class name and the keys added
    // Expected bus names in bus order; the vectors are compared element by element, so order
    // counts.
    Names yielded;
};

class Matching : public Enumeration, public ::testing::WithParamInterface<MatchCase> {};

// An id outside the range adds no key to the dictionary, so it does not narrow the result. Vendor
// 65536 with product 0x00ab looks up by idProduct=171 alone and yields a and c.
TEST_P(Matching, AnIdFiltersOnlyInsideOneTo65535) {
    AddFour();
    const MatchCase& c = GetParam();
    StderrCapture capture;

    const int32_t token = IOKitExtEnumDeviceBegin(c.vendor, c.product);
    std::vector<inspect::Call> lookups;
    // Picks out the lookup entry among the dictionary calls logged around it. The ASSERT on the
    // size must come before the indexing, since lookups[0] does not exist when no lookup was made.
    for (const inspect::Call& call : inspect::Log())
        if (call.op == "IOServiceGetMatchingServices") lookups.push_back(call);
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].detail, c.lookup);

    // Draining has to come before the cleanup, because an ended token yields nothing.
    EXPECT_EQ(Drain(token), c.yielded);
    IOKitExtEnumDeviceCleanup(token);
    EXPECT_EQ(capture.Text(), "");
}

const Names kAll = {"a", "b", "c", "d"};

// The keys appear in decimal: 0x04d8 is 1240, 0x00ab is 171, 0x1234 is 4660 and 0x9999 is 39321.
// In ProductAbove16Bits a product cut to 0x00ab would still yield c, so there only the lookup text
// tells the two behaviours apart.
INSTANTIATE_TEST_SUITE_P(
    Ids, Matching,
    ::testing::Values(
        MatchCase{"BothZero", 0, 0, "IOUSBDevice", kAll},
        MatchCase{"VendorOnly", 0x04d8, 0, "IOUSBDevice idVendor=1240", {"a", "b"}},
        MatchCase{"ProductOnly", 0, 0x00ab, "IOUSBDevice idProduct=171", {"a", "c"}},
        MatchCase{"Both", 0x04d8, 0x00ab, "IOUSBDevice idVendor=1240 idProduct=171", {"a"}},
        MatchCase{"LowestAndHighest", 1, 65535, "IOUSBDevice idVendor=1 idProduct=65535", {"d"}},
        MatchCase{"MinusOneAnd65536", -1, 65536, "IOUSBDevice", kAll},
        MatchCase{"TooLargeVendor", 65536, 0x00ab, "IOUSBDevice idProduct=171", {"a", "c"}},
        // Must not be cut to 16 bits, which would make it 0x04d8.
        MatchCase{"VendorAbove16Bits", 0x104d8, 0, "IOUSBDevice", kAll},
        MatchCase{"ProductAbove16Bits", 0x1234, 0x100ab, "IOUSBDevice idVendor=4660", {"c"}},
        MatchCase{"Extremes", INT32_MIN, INT32_MAX, "IOUSBDevice", kAll},
        MatchCase{"NoSuchVendor", 0x9999, 0, "IOUSBDevice idVendor=39321", {}}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return info.param.name; });

// The whole log is compared, so an added, missing or reordered call fails the test. Each number is
// released right after it is added, before the next one is created. The bus is empty here, yet the
// lookup still leaves an iterator to clean up.
TEST_F(Enumeration, BeginBuildsTheDictionaryVendorFirstAndDropsItsNumbers) {
    const int32_t token = IOKitExtEnumDeviceBegin(0x04d8, 0x00ab);
    EXPECT_EQ(inspect::LogText(),
              (Names{"IOServiceMatching dictionary IOUSBDevice", "CFNumberCreate number",
                     "CFDictionaryAddValue dictionary idVendor", "CFRelease number",
                     "CFNumberCreate number", "CFDictionaryAddValue dictionary idProduct",
                     "CFRelease number",
                     "IOServiceGetMatchingServices dictionary IOUSBDevice idVendor=1240 "
                     "idProduct=171"}));
    // The lookup took over the dictionary; the dictionary its numbers.
    EXPECT_EQ(inspect::LiveObjects(), Names{"iterator:devices"});
    IOKitExtEnumDeviceCleanup(token);
}

// ----------------------------------------------------------------------------------------------
// Tokens

TEST_F(Enumeration, TokensRiseByOneAlsoForAFailedLookup) {
    std::vector<int32_t> tokens;
    tokens.push_back(IOKitExtEnumDeviceBegin(0, 0));
    // The rule is added after the first Begin and hits one call, so the second lookup is refused
    // and the third works again.
    inspect::AddFault(Rule("IOServiceGetMatchingServices", "", 1, kIOReturnNotPermitted));
    tokens.push_back(IOKitExtEnumDeviceBegin(0, 0));
    tokens.push_back(IOKitExtEnumDeviceBegin(0, 0));
    IOKitExtEnumDeviceCleanup(tokens[1]);  // an ended token is not given out again
    tokens.push_back(IOKitExtEnumDeviceBegin(0, 0));

    // With a first token t the four must be t, t+1, t+2 and t+3: the refused lookup uses up a
    // number like the others, and ending t+1 early does not bring it back.
    for (size_t i = 1; i < tokens.size(); ++i)
        EXPECT_EQ(tokens[i], tokens[0] + static_cast<int32_t>(i)) << "token " << i;
    // This ends tokens[1] a second time, which is allowed: cleaning up an ended token has no
    // effect.
    for (int32_t token : tokens) IOKitExtEnumDeviceCleanup(token);
}

TEST_F(Enumeration, TokensWrapToTheMostNegativeAndStillWork) {
    Add(sim::BulkPair("a", 0x04d8, 0x00ab));
    // Sets the token the next Begin gives out, so the three calls return INT32_MAX, INT32_MIN and
    // INT32_MIN + 1.
    IOKitExtensions::SetEnumeratorTokenForTesting(INT32_MAX);
    const int32_t last = IOKitExtEnumDeviceBegin(0x04d8, 0x00ab);
    const int32_t wrapped = IOKitExtEnumDeviceBegin(0x04d8, 0x00ab);
    const int32_t after = IOKitExtEnumDeviceBegin(0x04d8, 0x00ab);
    EXPECT_EQ(last, INT32_MAX);
    EXPECT_EQ(wrapped, INT32_MIN);
    EXPECT_EQ(after, INT32_MIN + 1);

    // Drained in another order than they were opened, to show that each token has its own iterator
    // and that a negative token finds its enumeration.
    EXPECT_EQ(Drain(wrapped), Names{"a"});
    EXPECT_EQ(Drain(last), Names{"a"});
    EXPECT_EQ(Drain(after), Names{"a"});
    for (int32_t token : {last, wrapped, after}) IOKitExtEnumDeviceCleanup(token);
}

TEST_F(Enumeration, AReusedTokenKeepsTheOpenEnumerationAndReleasesTheNewIteratorAtOnce) {
    AddFour();
    IOKitExtensions::SetEnumeratorTokenForTesting(1000);
    const int32_t first = IOKitExtEnumDeviceBegin(0x04d8, 0x00ab);  // matches a

    // Putting the counter back while 1000 is still open makes the next Begin arrive at a token
    // already in use.
    IOKitExtensions::SetEnumeratorTokenForTesting(1000);
    const size_t mark = inspect::Log().size();
    const int32_t again = IOKitExtEnumDeviceBegin(0x1234, 0);  // would match c
    EXPECT_EQ(first, 1000);
    EXPECT_EQ(again, 1000);
    const Names second = LogSince(mark);
    ASSERT_FALSE(second.empty());
    // The release must be the last call of the second Begin and happen once. The one iterator
    // still live is then the first enumeration's.
    EXPECT_EQ(second.back(), "IOObjectRelease iterator:devices");
    EXPECT_EQ(Count(second, "IOObjectRelease iterator:devices"), 1u);
    EXPECT_EQ(LiveCount("iterator:devices"), 1u);

    // Getting a and not c proves that 1000 still stands for the first enumeration. A single
    // cleanup then ends it, with no second one hidden behind the same token.
    EXPECT_EQ(Drain(1000), Names{"a"});
    IOKitExtEnumDeviceCleanup(1000);
    EXPECT_EQ(LiveCount("iterator:devices"), 0u);
    EXPECT_EQ(IOKitExtEnumDeviceGetNext(1000), nullptr);
}

// ----------------------------------------------------------------------------------------------
// A refused lookup

TEST_F(Enumeration, ARefusedLookupYieldsNothingAndReleasesNothing) {
    AddFour();
    // With nth 0 both Begin calls below are refused, so neither token has an iterator.
    inspect::AddFault(Rule("IOServiceGetMatchingServices", "", 0, kIOReturnNotPermitted));
    StderrCapture capture;

    const int32_t before = IOKitExtEnumDeviceBegin(0, 0);
    const int32_t token = IOKitExtEnumDeviceBegin(0, 0);
    EXPECT_EQ(token, before + 1);
    // Drops the entries of the two lookups, so that the final log check covers only the GetNext
    // and Cleanup calls.
    inspect::ClearLog();
    EXPECT_EQ(IOKitExtEnumDeviceGetNext(token), nullptr);
    EXPECT_EQ(IOKitExtEnumDeviceGetNext(token), nullptr);
    IOKitExtEnumDeviceCleanup(token);
    EXPECT_EQ(IOKitExtEnumDeviceGetNext(token), nullptr);
    IOKitExtEnumDeviceCleanup(before);

    EXPECT_EQ(inspect::LogText(), Names{}) << "no platform call for a failed enumeration";
    EXPECT_EQ(inspect::CallCount("IOObjectRelease"), 0u);
    EXPECT_EQ(capture.Text(), "");
}

// ----------------------------------------------------------------------------------------------
// Services that give no device

struct SkipCase {
    const char* name;
    // Makes one or more services fail to give a device; yielded lists the devices that must still
    // come out.
    inspect::Fault fault;
    Names yielded;
};

class Skipping : public Enumeration, public ::testing::WithParamInterface<SkipCase> {};

// GetNext must go on to the next service within the same call. If it returned null at the first
// failure, Drain would stop there and miss the devices behind it.
TEST_P(Skipping, AServiceWithoutADeviceIsPassedOverSilently) {
    AddFour();
    inspect::AddFault(GetParam().fault);
    StderrCapture capture;

    const int32_t token = IOKitExtEnumDeviceBegin(0, 0);
    EXPECT_EQ(Drain(token), GetParam().yielded);
    EXPECT_EQ(IOKitExtEnumDeviceGetNext(token), nullptr);
    IOKitExtEnumDeviceCleanup(token);

    // Each of the four services is released exactly once, whether it gave a device, failed at its
    // plug-in or failed at its device interface.
    const Names log = inspect::LogText();
    for (const char* service : {"a", "b", "c", "d"})
        EXPECT_EQ(Count(log, std::string("IOObjectRelease service:device:") + service), 1u)
            << service;
    EXPECT_EQ(capture.Text(), "");
}

// QueryInterface answers with a COM result while a fault carries an IOReturn, hence the cast.
const IOReturn kNoInterface = static_cast<IOReturn>(E_NOINTERFACE);

// The cases fail at two different steps, making the plug-in and querying it, and at the first, a
// middle and every service. In the last one a single GetNext walks past all four services and
// returns null.
INSTANTIATE_TEST_SUITE_P(
    Faults, Skipping,
    ::testing::Values(
        SkipCase{
            "NoPlugIn",
            Rule("IOCreatePlugInInterfaceForService", "service:device:b", 0, kIOReturnNoResources),
            {"a", "c", "d"}},
        SkipCase{"NoDeviceInterface",
                 Rule("QueryInterface", "plugin:device:c", 0, kNoInterface),
                 {"a", "b", "d"}},
        SkipCase{"FirstHasNoPlugIn",
                 Rule("IOCreatePlugInInterfaceForService", "service:device:a", 0, kIOReturnError),
                 {"b", "c", "d"}},
        SkipCase{"NoneHasADeviceInterface", Rule("QueryInterface", "", 0, kNoInterface), {}}),
    [](const ::testing::TestParamInfo<SkipCase>& info) { return info.param.name; });

// ----------------------------------------------------------------------------------------------
// A failing service release after its plug-in was made

struct ReleaseFailure {
    const char* name;
    IOReturn status;
    const char* hex;
    const char* statusName;
};

class ServiceReleaseFails : public Enumeration,
                            public ::testing::WithParamInterface<ReleaseFailure> {};

// Unlike a service without a device, which is skipped in silence, a failed service release ends
// the call with null and one diagnostic line.
TEST_P(ServiceReleaseFails, WritesTheLineOf94GivesNullAndReleasesThePlugIn) {
    AddFour();
    const ReleaseFailure& c = GetParam();
    inspect::AddFault(Rule("IOObjectRelease", "service:device:b", 0, c.status));
    StderrCapture capture;

    const int32_t token = IOKitExtEnumDeviceBegin(0x04d8, 0);  // a, then b
    std::vector<IOKitExtDeviceRef> taken;
    EXPECT_EQ(Next(token, &taken), "a");
    // Taken after a was handed out, so the entries below belong to b alone.
    const size_t mark = inspect::Log().size();
    EXPECT_EQ(IOKitExtEnumDeviceGetNext(token), nullptr);
    const Names failed = LogSince(mark);
    EXPECT_EQ(capture.Text(), DiagnosticLine(c.hex, c.statusName, 94, "./enumerator") + "\n");

    // The plug-in already exists when the service release fails, so it has to be released on this
    // path too, and without having been queried for a device.
    EXPECT_EQ(Count(failed, "Release plugin:device:b"), 1u);
    EXPECT_EQ(Count(failed, "QueryInterface plugin:device:b"), 0u);
    EXPECT_EQ(LiveCount("plugin:device:b"), 0u);
    EXPECT_EQ(LiveCount("service:device:b"), 0u) << "the failing release still did its work";
    EXPECT_EQ(LiveCount("device:b"), 0u);

    // Nothing else matches; the enumeration still answers.
    EXPECT_EQ(IOKitExtEnumDeviceGetNext(token), nullptr);
    ReleaseAll(taken);
    IOKitExtEnumDeviceCleanup(token);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ServiceReleaseFails,
    ::testing::Values(ReleaseFailure{"Unnamed", kIOReturnNotPermitted, "e00002e2", "???"},
                      ReleaseFailure{"Named", kIOReturnAborted, "e00002eb", "kIOReturnAborted"},
                      // The other failure class must not escape either.
                      ReleaseFailure{"Timeout", kIOReturnTimeout, "e00002d6", "kIOReturnTimeout"}),
    [](const ::testing::TestParamInfo<ReleaseFailure>& info) { return info.param.name; });

// A null here does not mean the end of the enumeration: the first call fails on a, and the
// following calls still yield b, c and d.
TEST_F(Enumeration, AfterAFailedServiceReleaseTheNextCallGoesOn) {
    AddFour();
    inspect::AddFault(Rule("IOObjectRelease", "service:device:a", 0, kIOReturnNotPermitted));
    StderrCapture capture;
    const int32_t token = IOKitExtEnumDeviceBegin(0, 0);
    EXPECT_EQ(IOKitExtEnumDeviceGetNext(token), nullptr);
    EXPECT_EQ(Drain(token), (Names{"b", "c", "d"}));
    IOKitExtEnumDeviceCleanup(token);
    EXPECT_EQ(capture.Lines(), Names{DiagnosticLine("e00002e2", "???", 94, "./enumerator")});
}

// ----------------------------------------------------------------------------------------------
// Lifetimes

TEST_F(Enumeration, ADeviceReferenceOutlivesItsEnumerationUntilGivenBackOnce) {
    Add(sim::BulkPair("a", 0x04d8, 0x00ab));
    const int32_t token = IOKitExtEnumDeviceBegin(0x04d8, 0x00ab);
    IOKitExtDeviceRef device = IOKitExtEnumDeviceGetNext(token);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(IOKitExtEnumDeviceGetNext(token), nullptr);
    // Ends the enumeration while the device is still held. The calls below then use the device
    // with its iterator, service and plug-in already gone.
    IOKitExtEnumDeviceCleanup(token);
    EXPECT_EQ(inspect::LiveObjects(), Names{"device:a"}) << "only the reference remains";

    // The ids are printed in hexadecimal without leading zeros: 0x04d8 gives 4d8 and 0x00ab gives
    // ab.
    EXPECT_STREQ(IOKitExtEnumGetInfo(device), "VID;4d8;PID;ab;");
    EXPECT_EQ(IOKitExtSend(device, "x", 1), 0);

    const size_t mark = inspect::Log().size();
    IOKitExtEnumItemRelease(device);
    EXPECT_EQ(LogSince(mark), Names{"Release device:a"});
    EXPECT_EQ(inspect::LiveObjects(), Names{});
}

TEST_F(Enumeration, EachIteratorIsReleasedOnceAtItsCleanup) {
    AddFour();
    const int32_t drained = IOKitExtEnumDeviceBegin(0, 0);
    const int32_t partly = IOKitExtEnumDeviceBegin(0x04d8, 0);
    const int32_t untouched = IOKitExtEnumDeviceBegin(0, 0x00ab);
    EXPECT_EQ(Drain(drained), kAll);
    EXPECT_EQ(IOKitExtEnumDeviceGetNext(drained), nullptr);
    IOKitExtDeviceRef one = IOKitExtEnumDeviceGetNext(partly);
    ASSERT_NE(one, nullptr);
    // Four services from the drained enumeration plus one from the partly read one make five.
    // Reaching the end does not release an iterator, so all three are still live.
    EXPECT_EQ(inspect::CallCount("IOObjectRelease"), 5u) << "only the services so far";
    EXPECT_EQ(LiveCount("iterator:devices"), 3u);

    // The second cleanup of each token must add nothing to the log, and the order differs from the
    // order of opening.
    for (int32_t token : {partly, drained, untouched}) {
        const size_t mark = inspect::Log().size();
        IOKitExtEnumDeviceCleanup(token);
        IOKitExtEnumDeviceCleanup(token);
        EXPECT_EQ(LogSince(mark), Names{"IOObjectRelease iterator:devices"}) << token;
    }
    EXPECT_EQ(LiveCount("iterator:devices"), 0u);
    IOKitExtEnumItemRelease(one);
}

TEST_F(Enumeration, UnknownAndEndedTokensAreIgnored) {
    Add(sim::BulkPair("a", 0x04d8, 0x00ab));
    const int32_t ended = IOKitExtEnumDeviceBegin(0, 0);
    IOKitExtEnumDeviceCleanup(ended);
    inspect::AddFault(Rule("IOServiceGetMatchingServices", "", 1, kIOReturnNotPermitted));
    const int32_t failedEnded = IOKitExtEnumDeviceBegin(0, 0);
    IOKitExtEnumDeviceCleanup(failedEnded);
    const int32_t open = IOKitExtEnumDeviceBegin(0, 0);

    // Covers a token ended normally, one ended after a refused lookup, and three not given out in
    // this test, above and below the open one. The unchanged call total shows that none of them
    // reaches the platform.
    for (int32_t token : {ended, failedEnded, open + 1, open + 1000, open - 1000000}) {
        const uint64_t calls = inspect::TotalCalls();
        EXPECT_EQ(IOKitExtEnumDeviceGetNext(token), nullptr) << token;
        IOKitExtEnumDeviceCleanup(token);
        EXPECT_EQ(inspect::TotalCalls(), calls) << token;
    }
    EXPECT_EQ(Drain(open), Names{"a"}) << "the open one is untouched";
    IOKitExtEnumDeviceCleanup(open);
}

TEST_F(Enumeration, ReleasingNullDoesNothing) {
    const uint64_t calls = inspect::TotalCalls();
    IOKitExtEnumItemRelease(nullptr);
    EXPECT_EQ(inspect::TotalCalls(), calls);
}

}  // namespace
