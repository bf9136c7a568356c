// Every platform call and every allocation of each exported function, failed one at a time on
// its deepest path: the result must be one the interface allows for that failure, stderr holds
// only the diagnostic lines of the checks that failed, and nothing leaks or is released twice.
#include "support/alloc_sweep.h"
#include "support/fixture.h"

#include "IOKitExtGlobals.h"
#include "Testing.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

using namespace testing_support;
using platform::inspect::Call;

namespace {

constexpr IOReturn kPlain = kIOReturnNotResponding;
constexpr IOReturn kTimeout = kIOUSBTransactionTimeout;

constexpr uint16_t kVendor = 0x04d8;
constexpr uint16_t kProduct = 0x00ab;

// One platform call of a recorded run: the nth call of op since the function was entered.
struct Point {
    std::string op;
    uint64_t nth;
    std::string object;
};

std::ostream& operator<<(std::ostream& out, const Point& p) {
    return out << p.op << " #" << p.nth << " (" << p.object << ")";
}

// The statuses a point is failed with: a plain failure always, and a timeout where the call
// can time out (the checked calls and the transfers).
std::vector<IOReturn> StatusesFor(const std::string& op) {
    static const std::set<std::string> timed = {
        "USBDeviceOpen",    "GetConfigurationDescriptorPtr",
        "SetConfiguration", "CreateInterfaceIterator",
        "QueryInterface",   "IOCreatePlugInInterfaceForService",
        "USBInterfaceOpen", "WritePipeTO",
        "ReadPipeTO",       "IOObjectRelease",
    };
    if (timed.count(op)) return {kPlain, kTimeout};
    return {kPlain};
}

std::string Hex(IOReturn status) {
    std::ostringstream out;
    out << std::hex << static_cast<uint32_t>(status);
    return out.str();
}

std::string Diag(IOReturn status, int line, const std::string& file = "./IOKitExtensionsSendRecv") {
    std::string name = "???";
    if (status == kTimeout) name = "kIOUSBTransactionTimeout";
    if (status == kIOReturnBadArgument) name = "kIOReturnBadArgument";
    return DiagnosticLine(Hex(status), name, line, file);
}

// The site line of a well-formed diagnostic line naming this file, or -1.
int SiteOf(const std::string& text, const std::string& file) {
    static const std::string head = "Exception in Enumerator::Checked - ";
    static const std::set<std::string> names = {"kIOReturnBadArgument",     "kIOReturnUnsupported",
                                                "kIOReturnTimeout",         "kIOReturnAborted",
                                                "kIOUSBTransactionTimeout", "???"};
    if (text.compare(0, head.size(), head) != 0) return -1;
    std::istringstream rest(text.substr(head.size()));
    std::string status, name, at, line, in, named;
    if (!(rest >> status >> name >> at >> line >> in >> named) || !rest.eof()) return -1;
    const bool hex = status.find_first_not_of("0123456789abcdef") == std::string::npos &&
                     status[0] != '0' && status.size() <= 8;
    const bool decimal = line.find_first_not_of("0123456789") == std::string::npos;
    if (!hex || !names.count(name) || at != "@" || !decimal || in != "in" || named != file)
        return -1;
    // Single blanks only, as the line is written.
    if (text != head + status + " " + name + " @ " + line + " in " + named) return -1;
    return std::stoi(line);
}

// Calls whose status nobody looks at: failing them must change nothing.
const std::set<std::string> kReleases = {"AddRef", "Release", "IOObjectRelease", "USBDeviceClose",
                                         "CFRelease"};

// Pauses counted without allocating: the failing allocation must be the library's.
std::atomic<size_t> g_pauses{0};
void CountPause(uint32_t) {
    ++g_pauses;
}

class FaultSweep : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        IOKitExtensions::g_pause = CountPause;
    }

    // One function under sweep. setUp and finish run unfaulted around each run; finish gives
    // back everything the run holds.
    struct Scenario {
        std::function<void()> setUp;
        std::function<void()> call;
        std::function<void()> finish;
    };

    // Records the platform calls of one clean run (which baseline judges by what reached
    // stderr), then runs once per call and status with that call failing; judge sees the point,
    // the status and what reached stderr. Returns the runs.
    size_t SweepCalls(
        const Scenario& s,
        const std::function<void(const Point&, IOReturn, const std::vector<std::string>&)>& judge,
        const std::function<void(const std::vector<std::string>&)>& baseline) {
        s.setUp();
        std::vector<Call> log;
        std::vector<std::string> cleanLines;
        {
            StderrCapture capture;
            platform::inspect::SetLogging(true);
            s.call();
            log = platform::inspect::Log();
            platform::inspect::SetLogging(false);
            cleanLines = capture.Lines();
        }
        baseline(cleanLines);
        s.finish();
        ExpectClean();
        EXPECT_FALSE(log.empty());

        std::map<std::string, uint64_t> seen;
        size_t runs = 0;
        for (const Call& c : log) {
            const Point point{c.op, ++seen[c.op], c.object};
            for (IOReturn status : StatusesFor(point.op)) {
                SCOPED_TRACE(::testing::Message() << point << " failing with " << Hex(status));
                s.setUp();
                std::vector<std::string> lines;
                {
                    StderrCapture capture;
                    platform::inspect::AddFault({point.op, "", point.nth, status, nullptr});
                    s.call();
                    platform::inspect::ClearFaults();
                    lines = capture.Lines();
                }
                judge(point, status, lines);
                s.finish();
                ExpectClean();
                ++runs;
            }
        }
        return runs;
    }

    // Runs once per allocation of the call with that allocation failing, until a run makes
    // fewer; judge learns whether the failure happened. Returns the failed allocations.
    size_t SweepAllocations(
        const Scenario& s,
        const std::function<void(bool fired, const std::vector<std::string>&)>& judge) {
        std::vector<std::string> lines;
        return alloc_fail::Sweep(
            [&](alloc_fail::Failing& failing) {
                s.setUp();
                StderrCapture capture;
                failing(s.call);
                lines = capture.Lines();
            },
            [&](uint64_t, bool fired) {
                judge(fired, lines);
                s.finish();
                ExpectClean();
            });
    }

    // Everything given back exactly once and the lock free: checked after every run.
    void ExpectClean() {
        EXPECT_EQ(platform::inspect::LiveObjects(), std::vector<std::string>{});
        EXPECT_EQ(platform::inspect::Misuse(), std::vector<std::string>{});
        const bool unlocked = IOKitExtensions::g_mutex.try_lock();
        EXPECT_TRUE(unlocked) << "g_mutex left locked";
        if (unlocked) IOKitExtensions::g_mutex.unlock();
        platform::inspect::Reset();
        Bus().Clear();
    }

    static void Report(const std::string& what, size_t runs) {
        std::cout << "[ sweep    ] " << what << ": " << runs << " injections\n";
        ::testing::Test::RecordProperty("injections", std::to_string(runs));
    }

    // What a description says of each device.
    static std::vector<std::string> Describe(const std::vector<IOKitExtDeviceRef>& devices) {
        std::vector<std::string> texts;
        for (IOKitExtDeviceRef device : devices) {
            const char* text = IOKitExtEnumGetInfo(device);
            texts.push_back(text ? text : "(null)");
        }
        return texts;
    }
};

// ---------------------------------------------------------------------------------------------
// Enumeration over three matching devices and one other; devices are told by description.

class EnumerationSweep : public FaultSweep {
  protected:
    static constexpr size_t kMost = 10;

    void Plug() {
        for (uint16_t product : {1, 2, 3})
            Add(sim::BulkPair(std::string(1, static_cast<char>('a' + product - 1)), kVendor,
                              product));
        Add(sim::BulkPair("z", 0x1111, 1));
        // The test's own vector must not take an allocation of the sweep.
        devices_.clear();
        devices_.reserve(kMost);
    }

    // Takes devices until null, bounded so that an enumeration that never ends fails.
    void Drain() {
        while (devices_.size() < kMost) {
            IOKitExtDeviceRef device = IOKitExtEnumDeviceGetNext(token_);
            if (device == nullptr) break;
            devices_.push_back(device);
        }
    }

    // Gives back every device held and ends the enumeration; afterwards the token is gone.
    void Finish() {
        ReleaseAll(devices_);
        IOKitExtEnumDeviceCleanup(token_);
        EXPECT_EQ(IOKitExtEnumDeviceGetNext(token_), nullptr);
    }

    static std::string Text(uint16_t product) {
        std::ostringstream out;
        out << "VID;4d8;PID;" << std::hex << product << ";";
        return out.str();
    }

    const std::vector<std::string> all_ = {Text(1), Text(2), Text(3)};
    int32_t token_ = 0;
    std::vector<IOKitExtDeviceRef> devices_;
};

// Begin for vendor and product: both numbers go into the dictionary.
class BeginSweep : public EnumerationSweep {
  protected:
    Scenario Make() {
        return {[this] {
                    Plug();
                    IOKitExtensions::SetEnumeratorTokenForTesting(++next_);
                },
                [this] { token_ = IOKitExtEnumDeviceBegin(kVendor, 2); }, [this] { Finish(); }};
    }
    // What the new enumeration yields; its token is the one taken, whatever failed.
    std::vector<std::string> Yield() {
        EXPECT_EQ(token_, next_);
        Drain();
        return Describe(devices_);
    }
    const std::vector<std::string> one_ = {Text(2)};
    int32_t next_ = 5000;
};

TEST_F(BeginSweep, FailingCallsLeaveATokenThatYieldsNothingOrAll) {
    // A refused dictionary, number or lookup leaves nothing to yield; a refused add or release
    // of the number is not looked at.
    auto expected = [&](const Point& p) -> std::vector<std::string> {
        if (p.op == "IOServiceMatching" || p.op == "CFNumberCreate" ||
            p.op == "IOServiceGetMatchingServices")
            return {};
        if (p.op == "CFDictionaryAddValue" || p.op == "CFRelease") return one_;
        ADD_FAILURE() << "unexpected platform call " << p;
        return {};
    };
    const size_t runs = SweepCalls(
        Make(),
        [&](const Point& p, IOReturn, const std::vector<std::string>& lines) {
            EXPECT_EQ(lines, std::vector<std::string>{});
            EXPECT_EQ(Yield(), expected(p));
        },
        [&](const std::vector<std::string>& lines) {
            EXPECT_EQ(lines, std::vector<std::string>{});
            EXPECT_EQ(Yield(), one_);
        });
    Report("IOKitExtEnumDeviceBegin, platform calls", runs);
}

TEST_F(BeginSweep, LackOfMemoryLeavesATokenThatYieldsNothingOrAll) {
    const size_t runs =
        SweepAllocations(Make(), [&](bool fired, const std::vector<std::string>& l) {
            EXPECT_EQ(l, std::vector<std::string>{});
            const std::vector<std::string> found = Yield();
            if (fired) {
                EXPECT_TRUE(found.empty() || found == one_) << ::testing::PrintToString(found);
            } else {
                EXPECT_EQ(found, one_);
            }
        });
    Report("IOKitExtEnumDeviceBegin, allocations", runs);
}

// GetNext called until null over all three.
class GetNextSweep : public EnumerationSweep {
  protected:
    Scenario Make() {
        return {[this] {
                    Plug();
                    token_ = IOKitExtEnumDeviceBegin(kVendor, 0);
                },
                [this] { Drain(); },
                [this] {
                    yielded_ = Describe(devices_);
                    Finish();
                }};
    }
    std::vector<std::string> yielded_;
};

TEST_F(GetNextSweep, FailingCallsSkipTheDeviceOrEndWithTheReleaseLine) {
    Scenario s = Make();
    // Per service, in order: next, plug-in, release of the service (checked at 94), query,
    // plug-in release; then the final next.
    const size_t runs = SweepCalls(
        s,
        [&](const Point& p, IOReturn status, const std::vector<std::string>& lines) {
            const size_t k = p.nth - 1;  // the service the call was made for
            std::vector<std::string> before(all_.begin(), all_.begin() + std::min(k, all_.size()));
            std::vector<std::string> without = all_;
            if (k < without.size()) without.erase(without.begin() + k);
            std::vector<std::string> wantLines;
            std::vector<std::string> want;
            if (p.op == "IOIteratorNext") {
                want = before;
            } else if (p.op == "IOCreatePlugInInterfaceForService" || p.op == "QueryInterface") {
                want = without;
            } else if (p.op == "IOObjectRelease") {
                want = before;
                wantLines = {Diag(status, 94, "./enumerator")};
            } else if (p.op == "Release") {
                want = all_;
            } else {
                ADD_FAILURE() << "unexpected platform call " << p;
            }
            EXPECT_EQ(Describe(devices_), want);
            EXPECT_EQ(lines, wantLines);
        },
        [&](const std::vector<std::string>& lines) {
            EXPECT_EQ(lines, std::vector<std::string>{});
            EXPECT_EQ(Describe(devices_), all_);
        });
    Report("IOKitExtEnumDeviceGetNext, platform calls", runs);
}

TEST_F(GetNextSweep, LackOfMemorySkipsOrStopsAndLeaksNothing) {
    Scenario s = Make();
    const size_t runs = SweepAllocations(s, [&](bool fired, const std::vector<std::string>& lines) {
        std::vector<std::string> texts = Describe(devices_);
        // Each device at most once, in the iterator's order.
        auto from = all_.begin();
        for (const std::string& text : texts) {
            from = std::find(from, all_.end(), text);
            ASSERT_NE(from, all_.end()) << "out of order or repeated: " << text;
            ++from;
        }
        // Only a failed release of a service writes, and it ends the call.
        EXPECT_LE(lines.size(), 1u);
        for (const std::string& line : lines) EXPECT_EQ(SiteOf(line, "./enumerator"), 94) << line;
        if (!fired) {
            EXPECT_EQ(texts, all_);
        }
    });
    Report("IOKitExtEnumDeviceGetNext, allocations", runs);
}

// Cleanup and the release of a device, midway through an enumeration.
class EndingSweep : public EnumerationSweep {
  protected:
    struct Case {
        const char* function;
        bool endsEnumeration;
        std::function<void(EndingSweep&)> call;
    };
    static std::vector<Case> Cases() {
        return {{"IOKitExtEnumDeviceCleanup", true,
                 [](EndingSweep& t) { IOKitExtEnumDeviceCleanup(t.token_); }},
                {"IOKitExtEnumItemRelease", false, [](EndingSweep& t) {
                     IOKitExtEnumItemRelease(t.devices_.back());
                     t.devices_.pop_back();
                 }}};
    }
    Scenario Make(const Case& c) {
        return {[this] {
                    Plug();
                    token_ = IOKitExtEnumDeviceBegin(kVendor, 0);
                    devices_.push_back(IOKitExtEnumDeviceGetNext(token_));
                    ASSERT_NE(devices_.back(), nullptr);
                },
                [this, c] { c.call(*this); },
                [this, c] {
                    // The enumeration goes on unless it was ended; nothing else is left held.
                    IOKitExtDeviceRef next = IOKitExtEnumDeviceGetNext(token_);
                    EXPECT_EQ(next == nullptr, c.endsEnumeration);
                    if (next) devices_.push_back(next);
                    Drain();
                    Finish();
                }};
    }
};

TEST_F(EndingSweep, FailingCallsAreNotLookedAt) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.function);
        const size_t runs = SweepCalls(
            Make(c),
            [&](const Point& p, IOReturn, const std::vector<std::string>& lines) {
                EXPECT_TRUE(kReleases.count(p.op)) << "unexpected platform call " << p;
                EXPECT_EQ(lines, std::vector<std::string>{});
            },
            [](const std::vector<std::string>& lines) {
                EXPECT_EQ(lines, std::vector<std::string>{});
            });
        Report(std::string(c.function) + ", platform calls", runs);
    }
}

TEST_F(EndingSweep, LackOfMemoryInCleanupStillReleasesTheIterator) {
    const Case c = Cases()[0];
    const size_t runs = SweepAllocations(Make(c), [&](bool, const std::vector<std::string>& lines) {
        EXPECT_EQ(lines, std::vector<std::string>{});
    });
    Report("IOKitExtEnumDeviceCleanup, allocations", runs);
}

// ---------------------------------------------------------------------------------------------
// Description: a failed query reads as 0; lack of memory gives null.

class GetInfoSweep : public FaultSweep {
  protected:
    Scenario Make() {
        return {[this] {
                    Add(sim::BulkPair("d", kVendor, kProduct));
                    device_ = TakeOne(kVendor, kProduct);
                    ASSERT_NE(device_, nullptr);
                },
                [this] { text_ = IOKitExtEnumGetInfo(device_); },
                [this] { IOKitExtEnumItemRelease(device_); }};
    }
    IOKitExtDeviceRef device_ = nullptr;
    const char* text_ = nullptr;
};

TEST_F(GetInfoSweep, AFailedQueryReadsAsZero) {
    const size_t runs = SweepCalls(
        Make(),
        [&](const Point& p, IOReturn, const std::vector<std::string>& lines) {
            std::string want;
            if (p.op == "GetDeviceVendor")
                want = "VID;0;PID;ab;";
            else if (p.op == "GetDeviceProduct")
                want = "VID;4d8;PID;0;";
            else
                ADD_FAILURE() << "unexpected platform call " << p;
            EXPECT_STREQ(text_, want.c_str());
            EXPECT_EQ(lines, std::vector<std::string>{});
        },
        [&](const std::vector<std::string>& lines) {
            EXPECT_EQ(lines, std::vector<std::string>{});
            EXPECT_STREQ(text_, "VID;4d8;PID;ab;");
        });
    Report("IOKitExtEnumGetInfo, platform calls", runs);
}

TEST_F(GetInfoSweep, LackOfMemoryGivesNull) {
    const size_t runs =
        SweepAllocations(Make(), [&](bool fired, const std::vector<std::string>& l) {
            EXPECT_EQ(l, std::vector<std::string>{});
            if (fired) {
                EXPECT_EQ(text_, nullptr);
            } else {
                EXPECT_STREQ(text_, "VID;4d8;PID;ab;");
            }
        });
    Report("IOKitExtEnumGetInfo, allocations", runs);
}

// ---------------------------------------------------------------------------------------------
// Transfers.

struct SiteFailure {
    int line;
    IOReturn status;  // what the line shows
};

// The checked site that a failing call hits while the connection is made, if any.
bool OpeningSite(const Point& p, IOReturn status, int pipeLine, SiteFailure* site) {
    static const std::map<std::string, int> checked = {
        {"USBDeviceOpen", 46},
        {"GetConfigurationDescriptorPtr", 52},
        {"SetConfiguration", 54},
        {"CreateInterfaceIterator", 76},
        {"IOCreatePlugInInterfaceForService", 83},
        {"QueryInterface", 90},
        {"USBInterfaceOpen", 95},
    };
    auto it = checked.find(p.op);
    if (it != checked.end()) {
        *site = {it->second, status};
        return true;
    }
    // No interface service: the plug-in call is refused for service 0.
    if (p.op == "IOIteratorNext") {
        *site = {83, kIOReturnBadArgument};
        return true;
    }
    // The bulk out (reference 1) or in (2) pipe unseen: one bulk pipe only.
    if (p.op == "GetPipeProperties" && (p.nth == 2 || p.nth == 3)) {
        *site = {pipeLine, kIOReturnIOError};
        return true;
    }
    return false;
}

bool Harmless(const Point& p) {
    // The control pipe at reference 0 and no pipe at 3 are passed over either way.
    return kReleases.count(p.op) || (p.op == "GetPipeProperties" && (p.nth == 1 || p.nth == 4));
}

// A request, then phase 1 meets a stall (cleared), a timeout and "abc"; phase 2 reads "defg"
// and ends after four reads without data.
class ExchangeSweep : public FaultSweep {
  protected:
    static constexpr uint32_t kSize = 32;

    Scenario Make() {
        return {[this] {
                    device_ = Add(sim::BulkPair("x", kVendor, kProduct));
                    device_->QueueReply(2, sim::Reply::Stall());
                    device_->QueueReply(2, sim::Reply::Timeout());
                    device_->QueueReply(2, sim::Reply::Text("abc"));
                    device_->QueueReply(2, sim::Reply::Text("defg"));
                    for (int i = 0; i < 4; ++i) device_->QueueReply(2, sim::Reply::Empty());
                    ref_ = TakeOne(kVendor, kProduct);
                    ASSERT_NE(ref_, nullptr);
                    pausesBefore_ = g_pauses;
                    std::fill(std::begin(answer_), std::end(answer_), '\0');
                },
                [this] { result_ = IOKitExtSendAndRead(ref_, "request", 7, answer_, kSize); },
                [this] {
                    EXPECT_EQ(device_->OpenHandles(), 0) << "the device is left open";
                    IOKitExtEnumItemRelease(ref_);
                }};
    }
    size_t PausesMade() const { return g_pauses - pausesBefore_; }
    std::string Answer() const { return std::string(answer_, result_ > 0 ? result_ : 0); }

    const std::string stall_ = Diag(kIOUSBPipeStalled, 159);
    std::shared_ptr<sim::Device> device_;
    IOKitExtDeviceRef ref_ = nullptr;
    char answer_[kSize] = {};
    int32_t result_ = 0;
    size_t pausesBefore_ = 0;
};

TEST_F(ExchangeSweep, FailingCallsGiveTheirResultAndLine) {
    struct Expected {
        int32_t result;
        std::vector<std::string> lines;
        size_t pauses;
        size_t writes;
    };
    const Expected baseline = {7, {stall_}, 2, 1};
    auto expected = [&](const Point& p, IOReturn status) -> Expected {
        const bool timeout = status == kTimeout;
        SiteFailure site;
        if (OpeningSite(p, status, 123, &site))
            return {
                timeout && site.status == status ? -3 : -1, {Diag(site.status, site.line)}, 0, 0};
        if (p.op == "WritePipeTO") return {-2, {}, 0, 0};
        if (p.op == "ReadPipeTO") {
            // The failed read takes nothing, so phase 1 (reads 1 to 3) needs one attempt more;
            // in phase 2 the phase ends with what it has.
            Expected e = {p.nth == 4 ? 3 : 7, {stall_}, p.nth <= 3 ? 3u : 2u, 1};
            if (!timeout) e.lines.insert(e.lines.begin() + (p.nth == 1 ? 0 : 1), Diag(status, 159));
            return e;
        }
        // The stall stays: the next attempt meets it again and clears it.
        if (p.op == "ClearPipeStall") return {7, {stall_, stall_}, 3, 1};
        if (!Harmless(p)) ADD_FAILURE() << "unexpected platform call " << p;
        return baseline;
    };
    const size_t runs = SweepCalls(
        Make(),
        [&](const Point& p, IOReturn status, const std::vector<std::string>& lines) {
            const Expected want = expected(p, status);
            EXPECT_EQ(result_, want.result);
            EXPECT_EQ(lines, want.lines);
            EXPECT_EQ(PausesMade(), want.pauses);
            EXPECT_EQ(device_->Writes().size(), want.writes);
            EXPECT_EQ(Answer(), std::string("abcdefg").substr(0, Answer().size()));
        },
        [&](const std::vector<std::string>& lines) {
            EXPECT_EQ(lines, std::vector<std::string>{stall_});
            EXPECT_EQ(result_, 7);
            EXPECT_EQ(Answer(), "abcdefg");
            EXPECT_EQ(PausesMade(), 2u);
        });
    Report("IOKitExtSendAndRead, platform calls", runs);
}

// Judges one exchange with an allocation failing: any transfer result, but an answer made of
// whole replies in order, well-formed lines, and at most one line that ends the call.
void JudgeStarvedExchange(int32_t result, const std::string& answer, bool fired,
                          const std::vector<std::string>& lines) {
    static const std::set<std::string> answers = {"abc", "defg", "abcdefg"};
    const uint64_t reads = platform::inspect::CallCount("ReadPipeTO");
    size_t readLines = 0, endingLines = 0;
    for (const std::string& line : lines) {
        const int site = SiteOf(line, "./IOKitExtensionsSendRecv");
        EXPECT_TRUE(std::set<int>({46, 52, 54, 76, 83, 90, 95, 123, 159}).count(site)) << line;
        ++(site == 159 ? readLines : endingLines);
    }
    EXPECT_LE(readLines, reads);
    EXPECT_LE(endingLines, 1u);
    if (endingLines == 1) {
        EXPECT_TRUE(result == -1 || result == -3) << result;
    }
    if (result > 0) {
        EXPECT_TRUE(answers.count(answer)) << answer;
    } else {
        EXPECT_TRUE(result == -1 || result == -2 || result == -3) << result;
    }
    if (result == -2) {
        EXPECT_EQ(reads, 0u);
    }
    if (!fired) {
        EXPECT_EQ(result, 7);
    }
}

// A check that ran out of memory between a call that acquired something and the guard that
// gives it back would leave the device open or an object alive; a line cut short would show.
TEST_F(ExchangeSweep, LackOfMemoryLeaksNothing) {
    const size_t runs =
        SweepAllocations(Make(), [&](bool fired, const std::vector<std::string>& l) {
            JudgeStarvedExchange(result_, Answer(), fired, l);
        });
    Report("IOKitExtSendAndRead, allocations", runs);
}

// A block of 2500 bytes: pieces of 1024, 1024 and 452.
class SendSweep : public FaultSweep {
  protected:
    static constexpr uint32_t kLength = 2500;

    Scenario Make() {
        return {[this] {
                    device_ = Add(sim::BulkPair(name_, kVendor, kProduct));
                    ref_ = TakeOne(kVendor, kProduct);
                    ASSERT_NE(ref_, nullptr);
                },
                [this] { result_ = IOKitExtSend(ref_, block_.data(), kLength); },
                [this] {
                    EXPECT_EQ(device_->OpenHandles(), 0) << "the device is left open";
                    IOKitExtEnumItemRelease(ref_);
                }};
    }

    // The pieces that reached the device, as offsets into the block; their sizes checked.
    std::vector<size_t> Pieces() const {
        std::vector<size_t> offsets;
        for (const sim::WriteRecord& w : device_->Writes()) {
            const size_t offset = static_cast<const char*>(w.data) - block_.data();
            offsets.push_back(offset);
            EXPECT_EQ(w.size, std::min<size_t>(1024, kLength - offset));
        }
        return offsets;
    }

    const std::vector<size_t> all_ = {0, 1024, 2048};
    std::string name_ = "x";
    const std::string block_ = std::string(kLength, 'b');
    std::shared_ptr<sim::Device> device_;
    IOKitExtDeviceRef ref_ = nullptr;
    int32_t result_ = 0;
};

TEST_F(SendSweep, FailingCallsGiveMinusTwoAndTheirLine) {
    const size_t runs = SweepCalls(
        Make(),
        [&](const Point& p, IOReturn status, const std::vector<std::string>& lines) {
            SiteFailure site;
            std::vector<std::string> wantLines;
            std::vector<size_t> wantPieces;
            int32_t want = -2;
            if (OpeningSite(p, status, 226, &site)) {
                wantLines = {Diag(site.status, site.line)};
            } else if (p.op == "WritePipeTO") {
                // The failed piece and those after it are never written.
                wantLines = {Diag(status, 240)};
                wantPieces.assign(all_.begin(), all_.begin() + p.nth - 1);
            } else {
                if (!Harmless(p)) ADD_FAILURE() << "unexpected platform call " << p;
                want = 0;
                wantPieces = all_;
            }
            EXPECT_EQ(result_, want);
            EXPECT_EQ(lines, wantLines);
            EXPECT_EQ(Pieces(), wantPieces);
        },
        [&](const std::vector<std::string>& lines) {
            EXPECT_EQ(lines, std::vector<std::string>{});
            EXPECT_EQ(result_, 0);
            EXPECT_EQ(Pieces(), all_);
        });
    Report("IOKitExtSend, platform calls", runs);
}

// Judges one send with an allocation failing: 0 with every piece, or -2 with the first pieces
// only and at most one well-formed line.
void JudgeStarvedSend(int32_t result, const std::vector<size_t>& pieces,
                      const std::vector<size_t>& all, bool fired,
                      const std::vector<std::string>& lines) {
    EXPECT_TRUE(result == 0 || result == -2) << result;
    EXPECT_LE(lines.size(), 1u);
    for (const std::string& line : lines) {
        const int site = SiteOf(line, "./IOKitExtensionsSendRecv");
        EXPECT_TRUE(std::set<int>({46, 52, 54, 76, 83, 90, 95, 226, 240}).count(site)) << line;
    }
    EXPECT_TRUE(pieces.size() <= all.size() &&
                std::equal(pieces.begin(), pieces.end(), all.begin()));
    if (result == 0) {
        EXPECT_EQ(pieces, all);
    }
    if (!fired) {
        EXPECT_EQ(result, 0);
    }
}

TEST_F(SendSweep, LackOfMemoryLeaksNothing) {
    const size_t runs =
        SweepAllocations(Make(), [&](bool fired, const std::vector<std::string>& l) {
            JudgeStarvedSend(result_, Pieces(), all_, fired, l);
        });
    Report("IOKitExtSend, allocations", runs);
}

// Names longer than a string's inline room (a libusb bus names devices "001-002") make the
// platform allocate in every call, releases inside the library's scope guards included: a
// failure there must not escape, or the process terminates.
TEST_F(SendSweep, LackOfMemoryWithLongObjectNamesNeverAborts) {
    name_ = "a-long-device-name";
    const size_t runs =
        SweepAllocations(Make(), [&](bool fired, const std::vector<std::string>& l) {
            JudgeStarvedSend(result_, Pieces(), all_, fired, l);
        });
    Report("IOKitExtSend with long names, allocations", runs);
}

}  // namespace
