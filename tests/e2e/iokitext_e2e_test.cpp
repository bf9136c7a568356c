// The library through its seven C functions, over the libusb bus, on devices emulated with
// umockdev.
#include "IOKitExt.h"
#include "IOKitExtGlobals.h"
#include "platform/inspect.h"
#include "e2e_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e_fixture;
using std::chrono::milliseconds;

// Drives the library's C functions against emulated devices and compares return values, bytes seen
// by the device, and the exact text written to stderr. The fixture replaces the library's pause
// hook with one that records every duration before calling the real one, so a test can count
// retries. A test plugs a device, scripts or echoes its endpoints, takes a reference, captures
// stderr around the calls and then compares. References must be released before the test ends,
// because the teardown looks for open descriptors, claimed interfaces and live objects while the
// emulated devices still exist.
std::string Line(const char* status, int line) {
    return std::string("Exception in Enumerator::Checked - ") + status + " ??? @ " +
           std::to_string(line) + " in ./IOKitExtensionsSendRecv";
}

// getline drops the newline and makes no entry after a final one: "a\nb\n" gives two entries and
// empty text gives an empty vector, which is how a case expects silence.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The real pause, counted.
std::mutex g_pausesMutex;
// Guarded by g_pausesMutex and emptied in SetUp, so the durations belong to the current test.
std::vector<uint32_t> g_pauses;
// Null until the first SetUp stores the library's own hook, then kept for the whole run.
IOKitExtensions::PauseFunction g_realPause = nullptr;

// Matches IOKitExtensions::PauseFunction so that it can stand in the hook; g_realPause must be set
// before it is called.
void CountedPause(uint32_t ms) {
    {
        // The lock ends with this block, before the real pause, so a thread that records or reads
        // durations does not wait out someone else's sleep.
        std::lock_guard<std::mutex> lock(g_pausesMutex);
        g_pauses.push_back(ms);
    }
    g_realPause(ms);
}

// Gives a copy made under the lock, so the caller can compare it without holding anything.
std::vector<uint32_t> Pauses() {
    std::lock_guard<std::mutex> lock(g_pausesMutex);
    return g_pauses;
}

// Adds object tracking, the counted pause and leak checks to the emulated bus. The order in SetUp
// and TearDown matters, since the base class owns devices_ and destroys them.
class IOKitExtOverLibusb : public EmulatedBusTest {
  protected:
    void SetUp() override {
        EmulatedBusTest::SetUp();
        platform::inspect::Reset();
        platform::inspect::SetQuarantine(true);
        // Stored once only. If CountedPause itself ended up here, it would call itself without
        // end.
        if (g_realPause == nullptr) g_realPause = IOKitExtensions::g_pause.load();
        IOKitExtensions::g_pause = CountedPause;
        std::lock_guard<std::mutex> lock(g_pausesMutex);
        // Durations left by an earlier test would otherwise show up in this test's Pauses().
        g_pauses.clear();
    }

    // Runs its own checks before the base teardown, which clears devices_.
    void TearDown() override {
        for (auto& device : devices_) {
            // Waits for the count to reach zero instead of reading it once, so a close that the
            // emulation notices a little later is not taken for a leak.
            EXPECT_TRUE(device->WaitForOpenDescriptors(0)) << device->Name() << " left open";
            EXPECT_TRUE(device->ClaimedInterfaces().empty()) << device->Name();
        }
        // Comparing whole lists with an empty one, rather than their sizes, makes a failure print
        // the entries.
        EXPECT_EQ(platform::inspect::LiveObjects(), std::vector<std::string>{});
        EXPECT_EQ(platform::inspect::Misuse(), std::vector<std::string>{});
        EmulatedBusTest::TearDown();
        // Puts the real hook back, so code that runs after this fixture no longer depends on the
        // counter.
        IOKitExtensions::g_pause = g_realPause;
    }

    // The descriptions of the devices an enumeration yields; the references are given back.
    static std::vector<std::string> Enumerate(int32_t vendor, int32_t product) {
        std::vector<std::string> found;
        const int32_t token = IOKitExtEnumDeviceBegin(vendor, product);
        // Null marks the end of the enumeration and stops the loop.
        while (IOKitExtDeviceRef device = IOKitExtEnumDeviceGetNext(token)) {
            const char* info = IOKitExtEnumGetInfo(device);
            // The text is copied into a std::string before the reference is released, so the
            // result does not depend on how long the library keeps it. A null becomes "(null)",
            // because building a std::string from null is undefined.
            found.push_back(info == nullptr ? "(null)" : info);
            IOKitExtEnumItemRelease(device);
        }
        EXPECT_EQ(IOKitExtEnumDeviceGetNext(token), nullptr) << "the end stays the end";
        IOKitExtEnumDeviceCleanup(token);
        // Makes the result independent of the order on the bus. Expected lists must therefore be
        // in string order.
        std::sort(found.begin(), found.end());
        return found;
    }

    // The one device with these numbers; the enumeration is ended.
    static IOKitExtDeviceRef TakeOne(int32_t vendor, int32_t product) {
        // The caller owns the returned reference and must release it.
        const int32_t token = IOKitExtEnumDeviceBegin(vendor, product);
        IOKitExtDeviceRef device = IOKitExtEnumDeviceGetNext(token);
        // ASSERT cannot be used in a function that returns a value, so callers assert on the
        // result themselves.
        EXPECT_NE(device, nullptr);
        EXPECT_EQ(IOKitExtEnumDeviceGetNext(token), nullptr) << "more than one device";
        IOKitExtEnumDeviceCleanup(token);
        return device;
    }
};

// The descriptions carry lower-case hex without leading zeros: 0x0010 appears as "10" and 0x00ab
// as "ab".
TEST_F(IOKitExtOverLibusb, EnumeratesByNumbersAndWildcards) {
    Plug(e2e::BulkDevice(0x04d8, 0x00ab));
    Plug(e2e::BulkDevice(0x04d8, 0x00ac));
    Plug(e2e::BulkDevice(0x1234, 0x00ab));
    Plug(e2e::BulkDevice(0x0001, 0x0010));
    Plug(e2e::BulkDevice(0xffff, 0xffff));
    Plug(e2e::BulkDevice(0x0000, 0x0000));

    // In string order, not numeric: "VID;1234" comes before "VID;1;" because '2' sorts before ';'.
    const std::vector<std::string> all = {"VID;0;PID;0;",    "VID;1234;PID;ab;",
                                          "VID;1;PID;10;",   "VID;4d8;PID;ab;",
                                          "VID;4d8;PID;ac;", "VID;ffff;PID;ffff;"};
    struct Case {
        int32_t vendor;
        int32_t product;
        std::vector<std::string> found;
    };
    // Zero matches any number, so {0, 0} lists all six devices and cannot single out the one
    // numbered 0/0. The pair {-1, 65536} also matches everything. Cut to 16 bits, -1 would be
    // 0xffff and would find only the last but one device plugged.
    const Case cases[] = {
        {0x04d8, 0x00ab, {"VID;4d8;PID;ab;"}},
        {0x04d8, 0, {"VID;4d8;PID;ab;", "VID;4d8;PID;ac;"}},
        {0, 0x00ab, {"VID;1234;PID;ab;", "VID;4d8;PID;ab;"}},
        {1, 0x10, {"VID;1;PID;10;"}},
        {0xffff, 0xffff, {"VID;ffff;PID;ffff;"}},
        {0, 0, all},
        {-1, 65536, all},
        {0x04d9, 0, {}},
        {0x04d8, 0x00ad, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Enumerate(c.vendor, c.product), c.found) << c.vendor << "/" << c.product;
    }
}

TEST_F(IOKitExtOverLibusb, ExchangesARequestAndItsAnswer) {
    EmulatedDevice& device = Plug(e2e::BulkDevice(0x04d8, 0x00ab));
    // What is written to the out endpoint comes back on the in endpoint, so the answer must equal
    // the request.
    device.Echo(kOut, kIn);
    IOKitExtDeviceRef ref = TakeOne(0x04d8, 0x00ab);
    ASSERT_NE(ref, nullptr);

    ::testing::internal::CaptureStderr();
    char answer[64] = {};
    const int32_t result = IOKitExtSendAndRead(ref, "hello", 5, answer, sizeof answer);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(result, 5);
    // Built from the returned length, because the answer is raw bytes and no terminator is
    // promised.
    EXPECT_EQ(std::string(answer, 5), "hello");
    ASSERT_EQ(device.Writes().size(), 1u);
    EXPECT_EQ(device.Writes()[0].bytes, Bytes({'h', 'e', 'l', 'l', 'o'}));
    // The first read already meets the answer, so no retry pause is taken.
    EXPECT_TRUE(Pauses().empty());

    // Every call opens and claims afresh and gives it all back before it returns.
    EXPECT_TRUE(device.WaitForOpenDescriptors(0));
    EXPECT_EQ(device.Claims(), 1);
    EXPECT_EQ(device.Releases(), 1);
    EXPECT_EQ(IOKitExtSendAndRead(ref, "again", 5, answer, sizeof answer), 5);
    EXPECT_EQ(device.Claims(), 2);
    EXPECT_EQ(device.Releases(), 2);
    IOKitExtEnumItemRelease(ref);
}

// Three pieces of 700 bytes, filled with 0, 1 and 2, must come back as 2100 bytes in order. The
// buffer has room for 4096, so it is not a full buffer that ends this exchange.
TEST_F(IOKitExtOverLibusb, CollectsAnAnswerThatComesInPieces) {
    EmulatedDevice& device = Plug(e2e::BulkDevice(7, 7));
    IOKitExtDeviceRef ref = TakeOne(7, 7);
    ASSERT_NE(ref, nullptr);
    Bytes expected;
    std::vector<Step> pieces;
    for (uint8_t piece = 0; piece < 3; ++piece) {
        // Parentheses give 700 copies of the value; braces would ask for a list of two elements.
        Bytes bytes(700, piece);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        pieces.push_back(Step::Data(bytes));
    }
    device.Script(kIn, pieces);
    std::vector<char> answer(4096);
    EXPECT_EQ(IOKitExtSendAndRead(ref, "q", 1, answer.data(), 4096), 2100);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                           reinterpret_cast<const uint8_t*>(answer.data())));

    // An answer that fills the buffer ends the exchange with that many bytes.
    device.Script(kIn, {Step::Data(Bytes(100, 0x5a))});
    // The script offers 100 bytes but the buffer is said to hold 64, so the result stops at 64.
    EXPECT_EQ(IOKitExtSendAndRead(ref, "q", 1, answer.data(), 64), 64);
    IOKitExtEnumItemRelease(ref);
}

TEST_F(IOKitExtOverLibusb, AnAnswerAfterAPauseIsStillTaken) {
    EmulatedDevice& device = Plug(e2e::BulkDevice(7, 8));
    device.Echo(kOut, kIn, milliseconds(400));
    IOKitExtDeviceRef ref = TakeOne(7, 8);
    ASSERT_NE(ref, nullptr);
    ::testing::internal::CaptureStderr();
    char answer[16];
    EXPECT_EQ(IOKitExtSendAndRead(ref, "late", 4, answer, sizeof answer), 4);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::string(answer, 4), "late");
    // Each first read gives up after 50 ms without data; a pause follows, and a later read
    // meets the answer.
    const std::vector<uint32_t> pauses = Pauses();
    EXPECT_GE(pauses.size(), 1u);
    EXPECT_LE(pauses.size(), 4u);
    EXPECT_EQ(pauses, std::vector<uint32_t>(pauses.size(), 200));
    IOKitExtEnumItemRelease(ref);
}

milliseconds Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

// The usual answer is shorter than the buffer: the read after it gives up at its 5 ms no-data
// limit rather than waiting out its 100 ms.
TEST_F(IOKitExtOverLibusb, AShortAnswerTakesMillisecondsNotTheReadsCompletionLimit) {
    EmulatedDevice& device = Plug(e2e::BulkDevice(0x04d8, 0x0030));
    device.Echo(kOut, kIn);
    IOKitExtDeviceRef ref = TakeOne(0x04d8, 0x0030);
    ASSERT_NE(ref, nullptr);
    char answer[1024];
    auto best = milliseconds::max();
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(IOKitExtSendAndRead(ref, "\x01\x02", 2, answer, sizeof answer), 2);
        best = std::min(best, Since(start));
    }
    EXPECT_LT(best.count(), 80) << "the best of three rounds";
    EXPECT_TRUE(Pauses().empty());
    IOKitExtEnumItemRelease(ref);
}

// usbfs ends a bulk-in transfer only on a short packet or a full buffer: an answer of whole
// packets with no zero-length packet after it ends its read by a time limit, and is still the
// answer.
TEST_F(IOKitExtOverLibusb, AnAnswerOfWholePacketsComesBackWhole) {
    struct Case {
        uint16_t packet;
        size_t answer;
        uint32_t buffer;
    };
    const Case cases[] = {
        {64, 64, 1024},
        {512, 512, 1024},
        {512, 1024, 64 * 1024},
    };
    uint16_t product = 0x0040;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.answer) + " bytes in packets of " + std::to_string(c.packet));
        e2e::DeviceSpec spec = e2e::BulkDevice(0x04d8, product);
        spec.configurations[0].interfaces[0].endpoints = {
            EndpointSpec{kOut, Transfer::Bulk, c.packet},
            EndpointSpec{kIn, Transfer::Bulk, c.packet}};
        EmulatedDevice& device = Plug(spec);
        Bytes sent(c.answer);
        for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 5 + 1);
        device.Script(kIn, {Step::Data(sent)});
        IOKitExtDeviceRef ref = TakeOne(0x04d8, product++);
        ASSERT_NE(ref, nullptr);
        ::testing::internal::CaptureStderr();
        std::vector<char> answer(c.buffer);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(IOKitExtSendAndRead(ref, "q", 1, answer.data(), c.buffer),
                  static_cast<int32_t>(c.answer));
        EXPECT_LT(Since(start).count(), 1000);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(
            std::equal(sent.begin(), sent.end(), reinterpret_cast<uint8_t*>(answer.data())));
        EXPECT_TRUE(Pauses().empty());
        IOKitExtEnumItemRelease(ref);
    }
}

TEST_F(IOKitExtOverLibusb, ARequestTheDeviceNeverTakesGivesMinusTwoAtItsNoDataLimit) {
    EmulatedDevice& device = Plug(e2e::BulkDevice(0x04d8, 0x0050));
    device.Script(kOut, {Step::Silence()});
    IOKitExtDeviceRef ref = TakeOne(0x04d8, 0x0050);
    ASSERT_NE(ref, nullptr);
    ::testing::internal::CaptureStderr();
    char answer[64];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(IOKitExtSendAndRead(ref, "ping", 4, answer, sizeof answer), -2);
    EXPECT_LT(Since(start).count(), 2000) << "well before the write's 5 s completion limit";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(device.Transfers(kIn), 0);
    IOKitExtEnumItemRelease(ref);
}

// usbfs refuses a transfer beyond its memory limit (16 MiB by default), as the emulation does.
TEST_F(IOKitExtOverLibusb, AnAnswerBufferOfManyMebibytesWorks) {
    EmulatedDevice& device = Plug(e2e::BulkDevice(0x04d8, 0x0060));
    device.Echo(kOut, kIn);
    IOKitExtDeviceRef ref = TakeOne(0x04d8, 0x0060);
    ASSERT_NE(ref, nullptr);
    constexpr uint32_t kSize = 64u << 20;
    std::vector<char> answer(kSize);
    EXPECT_EQ(IOKitExtSendAndRead(ref, "hello", 5, answer.data(), kSize), 5);
    EXPECT_EQ(std::string(answer.data(), 5), "hello");
    EXPECT_LE(device.LargestTransfer(kIn), 1 << 20);
    IOKitExtEnumItemRelease(ref);
}

TEST_F(IOKitExtOverLibusb, NoAnswerGivesMinusThreeAfterFivePausesAndNoLine) {
    EmulatedDevice& device = Plug(e2e::BulkDevice(0x04d8, 0x00ab));
    IOKitExtDeviceRef ref = TakeOne(0x04d8, 0x00ab);
    ASSERT_NE(ref, nullptr);
    ::testing::internal::CaptureStderr();
    char answer[64];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(IOKitExtSendAndRead(ref, "ping", 4, answer, sizeof answer), -3);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Pauses(), std::vector<uint32_t>(5, 200));
    EXPECT_EQ(device.Transfers(kIn), 5);
    EXPECT_EQ(device.WriteSizes(kOut), std::vector<size_t>{4});
    // Five reads of 50 ms without data and five pauses: about 1.25 s.
    EXPECT_GE(took, milliseconds(1200));
    EXPECT_LT(took, milliseconds(3000));
    IOKitExtEnumItemRelease(ref);
}

TEST_F(IOKitExtOverLibusb, AStalledInPipeIsReportedClearedAndTheExchangeGoesOn) {
    EmulatedDevice& device = Plug(e2e::BulkDevice(0x04d8, 0x00ab));
    // The first read uses up the stall and the echoed answer waits for a later read, so one call
    // goes through both the recovery and the success.
    device.Script(kIn, {Step::Stall()});
    device.Echo(kOut, kIn);
    IOKitExtDeviceRef ref = TakeOne(0x04d8, 0x00ab);
    ASSERT_NE(ref, nullptr);

    ::testing::internal::CaptureStderr();
    char answer[16];
    EXPECT_EQ(IOKitExtSendAndRead(ref, "ping", 4, answer, sizeof answer), 4);
    EXPECT_EQ(LinesOf(::testing::internal::GetCapturedStderr()),
              std::vector<std::string>{Line("e000404f", 159)});
    EXPECT_EQ(std::string(answer, 4), "ping");
    EXPECT_EQ(device.HaltsCleared(kIn), 1);
    EXPECT_FALSE(device.Halted(kIn));
    // One pause separates the stalled read from the one that succeeds.
    EXPECT_EQ(Pauses(), std::vector<uint32_t>{200});

    ::testing::internal::CaptureStderr();
    // The stall leaves nothing behind: the next exchange is silent and gets its own answer.
    EXPECT_EQ(IOKitExtSendAndRead(ref, "pong", 4, answer, sizeof answer), 4);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::string(answer, 4), "pong");
    IOKitExtEnumItemRelease(ref);
}

TEST_F(IOKitExtOverLibusb, AnInterfaceWithoutTwoBulkPipesIsRefused) {
    // The refusal covers more than a missing pipe. Three endpoints with no interrupt among them
    // are refused, and so is an out and in pair that comes after three interrupt endpoints. The
    // last layout has no endpoints at all.
    const std::vector<std::vector<EndpointSpec>> layouts = {
        {EndpointSpec(0x01)},
        {EndpointSpec(0x81, Transfer::Interrupt, 64, 1), EndpointSpec(0x01)},
        {EndpointSpec(0x01), EndpointSpec(0x81), EndpointSpec(0x82)},
        {EndpointSpec(0x83, Transfer::Interrupt, 8, 1),
         EndpointSpec(0x84, Transfer::Interrupt, 8, 1),
         EndpointSpec(0x85, Transfer::Interrupt, 8, 1), EndpointSpec(0x01), EndpointSpec(0x81)},
        {},
    };
    uint16_t product = 0x100;
    for (const auto& endpoints : layouts) {
        SCOPED_TRACE("layout with " + std::to_string(endpoints.size()) + " endpoints");
        // Devices from earlier rounds stay plugged until TearDown, and TakeOne expects a single
        // match, so every layout gets its own product number, starting at 0x101.
        e2e::DeviceSpec spec = e2e::BulkDevice(0x0bad, ++product);
        spec.configurations[0].interfaces[0].endpoints = endpoints;
        EmulatedDevice& device = Plug(spec);
        IOKitExtDeviceRef ref = TakeOne(0x0bad, product);
        ASSERT_NE(ref, nullptr);

        ::testing::internal::CaptureStderr();
        char answer[16];
        EXPECT_EQ(IOKitExtSendAndRead(ref, "ping", 4, answer, sizeof answer), -1);
        EXPECT_EQ(IOKitExtSend(ref, "ping", 4), -2);
        // Both calls report the same status but from different places, and they return different
        // values: -1 for the exchange, -2 for the block.
        EXPECT_EQ(LinesOf(::testing::internal::GetCapturedStderr()),
                  (std::vector<std::string>{Line("e00002ca", 123), Line("e00002ca", 226)}));
        // The layout is checked before anything is sent.
        EXPECT_TRUE(device.Writes().empty());
        IOKitExtEnumItemRelease(ref);
    }
}

TEST_F(IOKitExtOverLibusb, ABlockArrivesInPiecesOfAtMost1024Bytes) {
    EmulatedDevice& device = Plug(e2e::BulkDevice(0x04d8, 0x00ab));
    IOKitExtDeviceRef ref = TakeOne(0x04d8, 0x00ab);
    ASSERT_NE(ref, nullptr);
    struct Case {
        uint32_t length;
        std::vector<size_t> pieces;
    };
    // 5000 is 4 * 1024 + 904, which gives five writes. An exact multiple such as 2048 is not
    // followed by an empty write, and length 0 succeeds without any write.
    const Case cases[] = {
        {5000, {1024, 1024, 1024, 1024, 904}},
        {2048, {1024, 1024}},
        {1025, {1024, 1}},
        {1, {1}},
        {0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        std::vector<char> block(c.length);
        // Neighbouring bytes differ by 31 modulo 256 (7, 38, 69 and so on), so a lost or doubled
        // byte shows in the comparison.
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
        // The device keeps the writes of the earlier cases, so this case's pieces start at this
        // index.
        const size_t before = device.Writes().size();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(IOKitExtSend(ref, block.data(), c.length), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        const std::vector<e2e::Write> writes = device.Writes();
        std::vector<size_t> sizes;
        std::vector<char> arrived;
        for (size_t i = before; i < writes.size(); ++i) {
            sizes.push_back(writes[i].bytes.size());
            arrived.insert(arrived.end(), writes[i].bytes.begin(), writes[i].bytes.end());
        }
        EXPECT_EQ(sizes, c.pieces);
        EXPECT_EQ(arrived, block);
    }
    IOKitExtEnumItemRelease(ref);
}

TEST_F(IOKitExtOverLibusb, ABlockWhosePieceStallsEndsThere) {
    EmulatedDevice& device = Plug(e2e::BulkDevice(0x04d8, 0x00ab));
    // The block would need five pieces. Two are taken, the third stalls, and the last two must not
    // be sent.
    device.Script(kOut, {Step::Accept(), Step::Accept(), Step::Stall()});
    IOKitExtDeviceRef ref = TakeOne(0x04d8, 0x00ab);
    ASSERT_NE(ref, nullptr);
    std::vector<char> block(5 * 1024, 'x');
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(IOKitExtSend(ref, block.data(), static_cast<uint32_t>(block.size())), -2);
    EXPECT_EQ(LinesOf(::testing::internal::GetCapturedStderr()),
              std::vector<std::string>{Line("e000404f", 240)});
    // The stalled piece is not among the recorded writes.
    EXPECT_EQ(device.WriteSizes(kOut), (std::vector<size_t>{1024, 1024}));
    // The out pipe's halt is left as it is.
    EXPECT_TRUE(device.Halted(kOut));
    EXPECT_EQ(device.HaltsCleared(kOut), 0);
    IOKitExtEnumItemRelease(ref);
}

TEST_F(IOKitExtOverLibusb, TheFirstConfigurationIsSelectedWhateverItsValue) {
    e2e::DeviceSpec spec = e2e::BulkDevice(0x0c0f, 1);
    // The first configuration has the higher value, 5 against 1, so choosing by lowest value or
    // assuming 1 would pick the wrong one.
    spec.configurations[0].value = 5;
    e2e::ConfigurationSpec other;
    other.value = 1;
    other.interfaces = {e2e::InterfaceSpec({EndpointSpec(0x02)})};
    spec.configurations.push_back(other);
    // Zero means unconfigured, so the first exchange has to select a configuration, and the count
    // of 1 below is its doing.
    spec.activeConfiguration = 0;
    EmulatedDevice& device = Plug(spec);
    device.Echo(kOut, kIn);
    IOKitExtDeviceRef ref = TakeOne(0x0c0f, 1);
    ASSERT_NE(ref, nullptr);
    char answer[8];
    EXPECT_EQ(IOKitExtSendAndRead(ref, "cfg", 3, answer, sizeof answer), 3);
    EXPECT_EQ(device.ActiveConfiguration(), 5);
    EXPECT_EQ(device.ConfigurationsSet(), 1);
    // Selecting it again would reset a real device; it is already active.
    EXPECT_EQ(IOKitExtSendAndRead(ref, "cfg", 3, answer, sizeof answer), 3);
    EXPECT_EQ(device.ConfigurationsSet(), 1);
    IOKitExtEnumItemRelease(ref);
}

TEST_F(IOKitExtOverLibusb, ADeviceUnpluggedAfterEnumerationFailsCleanly) {
    EmulatedDevice& device = Plug(e2e::BulkDevice(0x04d8, 0x00ab));
    device.Echo(kOut, kIn);
    IOKitExtDeviceRef ref = TakeOne(0x04d8, 0x00ab);
    ASSERT_NE(ref, nullptr);
    // The EmulatedDevice stays in devices_ after this, so its records can still be read.
    device.Unplug();
    // libusb learns of the removal on its own thread; wait for it so that the open below meets a
    // device that is gone rather than one that is going.
    for (int i = 0; i < 200 && !Enumerate(0x04d8, 0x00ab).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The open meets a device that is gone.
    ::testing::internal::CaptureStderr();
    char answer[16];
    EXPECT_EQ(IOKitExtSendAndRead(ref, "ping", 4, answer, sizeof answer), -1);
    EXPECT_EQ(IOKitExtSend(ref, "ping", 4), -2);
    // One line for each of the two calls, both from the failed open.
    EXPECT_EQ(LinesOf(::testing::internal::GetCapturedStderr()),
              std::vector<std::string>(2, Line("e00002c0", 46)));
    // The description is still to be had from the reference when the device is gone.
    EXPECT_STREQ(IOKitExtEnumGetInfo(ref), "VID;4d8;PID;ab;");
    EXPECT_TRUE(device.Writes().empty());
    EXPECT_EQ(Enumerate(0x04d8, 0x00ab), std::vector<std::string>{});
    IOKitExtEnumItemRelease(ref);
}

TEST_F(IOKitExtOverLibusb, ADeviceThatGoesDuringTheExchangeFailsCleanly) {
    struct Case {
        uint8_t endpoint;
        int result;
        std::vector<std::string> lines;
    };
    // Gone at the write: -2 and no line. Gone at the first read: each of the five reads fails
    // with its line, and no byte comes.
    const Case cases[] = {{kOut, -2, {}},
                          {kIn, -3, std::vector<std::string>(5, Line("e00002c0", 159))}};
    uint16_t product = 0x200;
    for (const Case& c : cases) {
        // The endpoint prints in decimal: 1 for kOut and 129 for kIn.
        SCOPED_TRACE("gone at endpoint " + std::to_string(c.endpoint));
        EmulatedDevice& device = Plug(e2e::BulkDevice(0x04d8, ++product));
        device.Script(c.endpoint, {Step::Vanish()});
        IOKitExtDeviceRef ref = TakeOne(0x04d8, product);
        ASSERT_NE(ref, nullptr);
        ::testing::internal::CaptureStderr();
        char answer[16];
        // The -3 is also what a silent device gives; here the five stderr lines tell the two
        // apart.
        EXPECT_EQ(IOKitExtSendAndRead(ref, "ping", 4, answer, sizeof answer), c.result);
        EXPECT_EQ(LinesOf(::testing::internal::GetCapturedStderr()), c.lines);
        EXPECT_EQ(Enumerate(0x04d8, product), std::vector<std::string>{});
        IOKitExtEnumItemRelease(ref);
    }
}

TEST_F(IOKitExtOverLibusb, AReferenceOutlivesItsEnumeration) {
    EmulatedDevice& device = Plug(e2e::BulkDevice(0x04d8, 0x00ab));
    device.Echo(kOut, kIn);
    // TakeOne is not used here because the test needs the token again after its cleanup.
    const int32_t token = IOKitExtEnumDeviceBegin(0x04d8, 0x00ab);
    IOKitExtDeviceRef ref = IOKitExtEnumDeviceGetNext(token);
    ASSERT_NE(ref, nullptr);
    IOKitExtEnumDeviceCleanup(token);
    // An ended token yields null, not the device once more.
    EXPECT_EQ(IOKitExtEnumDeviceGetNext(token), nullptr);

    EXPECT_STREQ(IOKitExtEnumGetInfo(ref), "VID;4d8;PID;ab;");
    char answer[16];
    EXPECT_EQ(IOKitExtSendAndRead(ref, "late", 4, answer, sizeof answer), 4);
    EXPECT_EQ(IOKitExtSend(ref, "block", 5), 0);
    // The sizes of "late" and "block": the reference serves both kinds of call after its
    // enumeration has ended.
    EXPECT_EQ(device.WriteSizes(kOut), (std::vector<size_t>{4, 5}));
    IOKitExtEnumItemRelease(ref);
}

}  // namespace
