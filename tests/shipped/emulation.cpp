// Emulated USB devices for programs that use the shipped library: a C interface over the e2e
// fixture, for callers that cannot link C++ (a managed client calls it through P/Invoke), and
// devices made at load time from IOKITEXT_EMULATE for programs that know nothing of emulation.
//
// The emulation answers in the process that made it, so this library is loaded into the process
// under test, with umockdev's preload ahead of it:
//   LD_PRELOAD="libumockdev-preload.so.0 libiokitext_emulation.so" IOKITEXT_EMULATE=... program
//
// IOKITEXT_EMULATE is a comma-separated list of KIND:VENDOR:PRODUCT (numbers as strtoul reads
// them with base 0), KIND one of those that EmulationPlug takes.
#include "usb_emulator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define EMULATION_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint8_t kOut = 0x01;
constexpr uint8_t kIn = 0x81;

std::mutex g_lock;
std::vector<std::unique_ptr<e2e::EmulatedDevice>>& Devices() {
    // Never destroyed: the devices must outlast every library object released at exit.
    static auto* devices = new std::vector<std::unique_ptr<e2e::EmulatedDevice>>;
    return *devices;
}

e2e::EmulatedDevice* Find(int device) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (device < 0 || static_cast<size_t>(device) >= Devices().size()) return nullptr;
    return Devices()[static_cast<size_t>(device)].get();
}

// Makes the device of that kind; null for a kind it does not know.
std::unique_ptr<e2e::EmulatedDevice> Make(const std::string& kind, uint16_t vendor,
                                          uint16_t product) {
    if (kind == "echo") {
        // Sends back each block it receives.
        auto device = e2e::Plug(e2e::BulkDevice(vendor, product));
        device->Echo(kOut, kIn);
        return device;
    }
    if (kind == "silent") {
        // Takes every block and never answers.
        return e2e::Plug(e2e::BulkDevice(vendor, product));
    }
    if (kind == "stalled") {
        // Its out endpoint is halted: no block gets through.
        auto device = e2e::Plug(e2e::BulkDevice(vendor, product));
        device->Script(kOut, {e2e::Step::Stall()});
        return device;
    }
    if (kind == "outonly") {
        // Its interface has a bulk-out endpoint and no bulk-in one.
        e2e::DeviceSpec spec = e2e::BulkDevice(vendor, product);
        spec.configurations[0].interfaces[0].endpoints = {e2e::EndpointSpec{kOut}};
        return e2e::Plug(spec);
    }
    return nullptr;
}

}  // namespace

// Makes the process's testbed; before the first call into the shipped library. 0 on success.
EMULATION_API int EmulationStart() {
    try {
        e2e::StartEmulation();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "emulation: %s\n", e.what());
        return -1;
    }
}

// Plugs in a device: "echo", "silent", "stalled" or "outonly" (see Make). Returns its number for
// the functions below, or -1.
EMULATION_API int EmulationPlug(const char* kind, int vendor, int product) {
    if (kind == nullptr || vendor < 0 || vendor > 0xffff || product < 0 || product > 0xffff) {
        return -1;
    }
    try {
        auto device = Make(kind, static_cast<uint16_t>(vendor), static_cast<uint16_t>(product));
        if (device == nullptr) return -1;
        std::lock_guard<std::mutex> lock(g_lock);
        Devices().push_back(std::move(device));
        return static_cast<int>(Devices().size() - 1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "emulation: %s\n", e.what());
        return -1;
    }
}

// The number of writes that reached the device's out endpoint, or -1 for no such device.
EMULATION_API int EmulationWriteCount(int device) {
    e2e::EmulatedDevice* found = Find(device);
    return found == nullptr ? -1 : static_cast<int>(found->WriteSizes(kOut).size());
}

// Copies up to size bytes of the index-th write to the out endpoint and returns that write's
// length, or -1 for no such write.
EMULATION_API int EmulationWrittenBytes(int device, int index, unsigned char* buffer, int size) {
    e2e::EmulatedDevice* found = Find(device);
    if (found == nullptr || index < 0) return -1;
    int seen = 0;
    for (const e2e::Write& write : found->Writes()) {
        if (write.endpoint != kOut) continue;
        if (seen++ != index) continue;
        const size_t copied =
            std::min(write.bytes.size(), size < 0 ? 0 : static_cast<size_t>(size));
        if (copied > 0) std::memcpy(buffer, write.bytes.data(), copied);
        return static_cast<int>(write.bytes.size());
    }
    return -1;
}

// Descriptors still open on the device's node once they settle, to tell that a transfer closed
// what it opened; -1 for no such device.
EMULATION_API int EmulationOpenDescriptors(int device) {
    e2e::EmulatedDevice* found = Find(device);
    if (found == nullptr) return -1;
    found->WaitForOpenDescriptors(0);
    return found->OpenDescriptors();
}

namespace {

bool PlugFromEnvironment(const char* list) {
    std::string text = list;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        const size_t first = entry.find(':');
        const size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
        if (second == std::string::npos) {
            std::fprintf(stderr, "emulation: bad entry \"%s\" in IOKITEXT_EMULATE\n",
                         entry.c_str());
            return false;
        }
        const std::string kind = entry.substr(0, first);
        const long vendor = std::strtol(entry.c_str() + first + 1, nullptr, 0);
        const long product = std::strtol(entry.c_str() + second + 1, nullptr, 0);
        if (EmulationPlug(kind.c_str(), static_cast<int>(vendor), static_cast<int>(product)) < 0) {
            std::fprintf(stderr, "emulation: cannot plug \"%s\"\n", entry.c_str());
            return false;
        }
    }
    return true;
}

// Runs at load, before the program's main and so before libusb is first used.
__attribute__((constructor)) void StartFromEnvironment() {
    const char* list = std::getenv("IOKITEXT_EMULATE");
    if (list == nullptr) return;
    if (EmulationStart() != 0 || !PlugFromEnvironment(list)) std::_Exit(125);
}

}  // namespace
