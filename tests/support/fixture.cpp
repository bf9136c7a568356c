/*
 * Gives each simulated-bus test a clean start and checks at its end that nothing was left behind.
 * SetUp empties the bus, resets the platform's accounting and replaces the library's pause with a
 * recorder; TearDown verifies that no object is alive, no misuse was noted and the library's mutex
 * is free. Between them, helpers take devices through the public enumeration calls and look into
 * the library's stored texts.
 */
#include "fixture.h"

#include "IOKitExtGlobals.h"

#include <mutex>
#include <sstream>

namespace testing_support {
namespace {

// Guards g_pauses, so that transfers on several threads can record at once.
std::mutex g_pausesMutex;
std::vector<uint32_t> g_pauses;

// Stands in for the library's pause: it notes the length and returns at once, so tests of timed
// reads do not wait.
void RecordPause(uint32_t milliseconds) {
    std::lock_guard<std::mutex> lock(g_pausesMutex);
    g_pauses.push_back(milliseconds);
}

}  // namespace

sim::DeviceSpec OneInterface(std::vector<sim::Endpoint> endpoints) {
    return {"d", kDeviceVendor, kDeviceProduct, {{1, {{std::move(endpoints)}}}}};
}

// The address leads into the library's own string while the text is a copy, so comparing two
// snapshots also shows a string that moved.
std::vector<StoredText> StoredTexts() {
    std::lock_guard<std::mutex> lock(IOKitExtensions::g_mutex);
    std::vector<StoredText> texts;
    for (const std::string& stored : IOKitExtensions::g_strings)
        texts.push_back({stored.c_str(), stored});
    return texts;
}

bool MutexFree() {
    if (!IOKitExtensions::g_mutex.try_lock()) return false;
    IOKitExtensions::g_mutex.unlock();
    return true;
}

std::vector<uint32_t> Pauses() {
    std::lock_guard<std::mutex> lock(g_pausesMutex);
    return g_pauses;
}

StderrCapture::StderrCapture() {
    ::testing::internal::CaptureStderr();
}

// GoogleTest allows one stderr capture at a time, so one that was never read has to be ended here
// before another can start.
StderrCapture::~StderrCapture() {
    if (active_) ::testing::internal::GetCapturedStderr();
}

std::string StderrCapture::Text() {
    // The first call ends the capture and keeps the text; later calls, also through Lines, return
    // that same text.
    if (active_) {
        text_ = ::testing::internal::GetCapturedStderr();
        active_ = false;
    }
    return text_;
}

std::vector<std::string> StderrCapture::Lines() {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string DiagnosticLine(const std::string& hexStatus, const std::string& name, int line,
                           const std::string& file) {
    return "Exception in Enumerator::Checked - " + hexStatus + " " + name + " @ " +
           std::to_string(line) + " in " + file;
}

void SimTest::SetUp() {
    Bus().Clear();
    platform::inspect::Reset();
    platform::inspect::SetQuarantine(true);
    platform::inspect::SetLogging(false);
    {
        std::lock_guard<std::mutex> lock(g_pausesMutex);
        g_pauses.clear();
    }
    IOKitExtensions::g_pause = RecordPause;
}

// Faults are cleared first, so one still armed cannot disturb the checks. The balance is checked
// before the bus is emptied.
void SimTest::TearDown() {
    platform::inspect::ClearFaults();
    ExpectBalanced();
    Bus().Clear();
    platform::inspect::SetLogging(false);
}

// Ends the enumeration before returning: the references outlive the token, and the caller must
// release each of them.
std::vector<IOKitExtDeviceRef> SimTest::TakeAll(int32_t vendor, int32_t product) {
    std::vector<IOKitExtDeviceRef> devices;
    int32_t token = IOKitExtEnumDeviceBegin(vendor, product);
    while (IOKitExtDeviceRef device = IOKitExtEnumDeviceGetNext(token)) devices.push_back(device);
    IOKitExtEnumDeviceCleanup(token);
    return devices;
}

IOKitExtDeviceRef SimTest::TakeOne(int32_t vendor, int32_t product) {
    std::vector<IOKitExtDeviceRef> devices = TakeAll(vendor, product);
    // Index 0 is kept for the caller; the others would otherwise show up as live objects in
    // ExpectBalanced.
    for (size_t i = 1; i < devices.size(); ++i) IOKitExtEnumItemRelease(devices[i]);
    return devices.empty() ? nullptr : devices.front();
}

void SimTest::ReleaseAll(std::vector<IOKitExtDeviceRef>& devices) {
    for (IOKitExtDeviceRef device : devices) IOKitExtEnumItemRelease(device);
    // Emptied so that a second call cannot release the same references again.
    devices.clear();
}

IOKitExtDeviceRef SimTest::Take() {
    IOKitExtDeviceRef device = TakeOne(kDeviceVendor, kDeviceProduct);
    EXPECT_NE(device, nullptr);
    return device;
}

void SimTest::ExpectOnlyCallersReference(const sim::Device& sim) {
    EXPECT_EQ(sim.OpenHandles(), 0);
    EXPECT_EQ(sim.Claimed(), 0u);
    EXPECT_EQ(platform::inspect::LiveObjects(), std::vector<std::string>{"device:d"});
    EXPECT_EQ(platform::inspect::Misuse(), std::vector<std::string>{});
}

void SimTest::ExpectEndedAndUsable(IOKitExtDeviceRef device, sim::Device& sim) {
    EXPECT_EQ(sim.OpenHandles(), 0);
    EXPECT_EQ(sim.Claimed(), 0u);
    platform::inspect::ClearFaults();
    sim.SetWriteObserver(nullptr);
    // Counted beforehand because the failed call may already have written something; exactly one
    // more write must follow.
    const size_t before = sim.Writes().size();
    EXPECT_EQ(IOKitExtSend(device, "again", 5), 0);
    std::vector<sim::WriteRecord> writes = sim.Writes();
    // Stops here on a wrong count, as back() on an empty list is undefined.
    ASSERT_EQ(writes.size(), before + 1);
    EXPECT_EQ(std::string(writes.back().bytes.begin(), writes.back().bytes.end()), "again");
    EXPECT_EQ(sim.OpenHandles(), 0);
    EXPECT_EQ(sim.Claimed(), 0u);
}

void SimTest::ExpectBalanced() {
    EXPECT_EQ(platform::inspect::LiveObjects(), std::vector<std::string>{});
    EXPECT_EQ(platform::inspect::Misuse(), std::vector<std::string>{});
    EXPECT_TRUE(IOKitExtensions::g_mutex.try_lock()) << "g_mutex left locked";
    IOKitExtensions::g_mutex.unlock();
}

}  // namespace testing_support
