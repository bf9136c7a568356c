#include "fixture.h"

#include "IOKitExtGlobals.h"

#include <mutex>
#include <sstream>

namespace testing_support {
namespace {

std::mutex g_pausesMutex;
std::vector<uint32_t> g_pauses;

void RecordPause(uint32_t milliseconds) {
    std::lock_guard<std::mutex> lock(g_pausesMutex);
    g_pauses.push_back(milliseconds);
}

}  // namespace

std::vector<uint32_t> Pauses() {
    std::lock_guard<std::mutex> lock(g_pausesMutex);
    return g_pauses;
}

StderrCapture::StderrCapture() {
    ::testing::internal::CaptureStderr();
}

StderrCapture::~StderrCapture() {
    if (active_) ::testing::internal::GetCapturedStderr();
}

std::string StderrCapture::Text() {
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

void SimTest::TearDown() {
    platform::inspect::ClearFaults();
    ExpectBalanced();
    Bus().Clear();
    platform::inspect::SetLogging(false);
}

std::vector<IOKitExtDeviceRef> SimTest::TakeAll(int32_t vendor, int32_t product) {
    std::vector<IOKitExtDeviceRef> devices;
    int32_t token = IOKitExtEnumDeviceBegin(vendor, product);
    while (IOKitExtDeviceRef device = IOKitExtEnumDeviceGetNext(token)) devices.push_back(device);
    IOKitExtEnumDeviceCleanup(token);
    return devices;
}

IOKitExtDeviceRef SimTest::TakeOne(int32_t vendor, int32_t product) {
    std::vector<IOKitExtDeviceRef> devices = TakeAll(vendor, product);
    for (size_t i = 1; i < devices.size(); ++i) IOKitExtEnumItemRelease(devices[i]);
    return devices.empty() ? nullptr : devices.front();
}

void SimTest::ReleaseAll(std::vector<IOKitExtDeviceRef>& devices) {
    for (IOKitExtDeviceRef device : devices) IOKitExtEnumItemRelease(device);
    devices.clear();
}

void SimTest::ExpectBalanced() {
    EXPECT_EQ(platform::inspect::LiveObjects(), std::vector<std::string>{});
    EXPECT_EQ(platform::inspect::Misuse(), std::vector<std::string>{});
    EXPECT_TRUE(IOKitExtensions::g_mutex.try_lock()) << "g_mutex left locked";
    IOKitExtensions::g_mutex.unlock();
}

}  // namespace testing_support
