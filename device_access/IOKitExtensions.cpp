// The exported functions, the map of open enumerations and the token counter.
//
// No C++ exception leaves an exported function: failures become null or a negative result.
#include "IOKitExt.h"

#include "IOKitExtGlobals.h"  // first: its state outlives the map below
#include "IOKitExtensionsSendRecv.h"
#include "enumerator.h"
#include "Testing.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>

namespace IOKitExtensions {
namespace {

class Map {
  public:
    // Inserts the enumeration unless the token is taken, in which case it ends at once.
    void Insert(int32_t token, std::unique_ptr<Enumerator> enumerator) {
        entries.try_emplace(token, std::move(enumerator));
    }

    Enumerator* Find(int32_t token) {
        auto it = entries.find(token);
        return it == entries.end() ? nullptr : it->second.get();
    }

    void Erase(int32_t token) {
        auto it = entries.find(token);
        if (it == entries.end()) return;
        std::unique_ptr<Enumerator> ending = std::move(it->second);
        entries.erase(it);
    }

  private:
    std::map<int32_t, std::unique_ptr<Enumerator>> entries;
};

Map g_enumeratorMap;
std::atomic<int32_t> g_enumeratorToken{0};

IOUSBDeviceStruct300** DeviceOf(IOKitExtDeviceRef device) {
    return reinterpret_cast<IOUSBDeviceStruct300**>(device);
}

}  // namespace

void SetEnumeratorTokenForTesting(int32_t next) {
    g_enumeratorToken.store(next);
}

}  // namespace IOKitExtensions

using namespace IOKitExtensions;

extern "C" {

int32_t IOKitExtEnumDeviceBegin(int32_t vendorId, int32_t productId) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const int32_t token = g_enumeratorToken.fetch_add(1);
    try {
        auto enumerator = std::make_unique<Enumerator>();
        enumerator->Begin(vendorId, productId);
        g_enumeratorMap.Insert(token, std::move(enumerator));
    } catch (...) {
        // Lack of memory: the enumeration has ended and released what it had; the token stands.
    }
    return token;
}

IOKitExtDeviceRef IOKitExtEnumDeviceGetNext(int32_t token) {
    std::lock_guard<std::mutex> lock(g_mutex);
    try {
        Enumerator* enumerator = g_enumeratorMap.Find(token);
        if (enumerator == nullptr) return nullptr;
        return reinterpret_cast<IOKitExtDeviceRef>(enumerator->Next());
    } catch (...) {
        // A failed service release has written its line and given back the plug-in.
        return nullptr;
    }
}

void IOKitExtEnumItemRelease(IOKitExtDeviceRef ref) {
    IOUSBDeviceStruct300** device = DeviceOf(ref);
    if (device == nullptr) return;
    (*device)->Release(device);
}

void IOKitExtEnumDeviceCleanup(int32_t token) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_enumeratorMap.Erase(token);
}

const char* IOKitExtEnumGetInfo(IOKitExtDeviceRef ref) {
    IOUSBDeviceStruct300** device = DeviceOf(ref);
    if (device == nullptr) return nullptr;
    try {
        UInt16 product = 0;
        UInt16 vendor = 0;
        if ((*device)->GetDeviceProduct(device, &product) != kIOReturnSuccess) product = 0;
        if ((*device)->GetDeviceVendor(device, &vendor) != kIOReturnSuccess) vendor = 0;
        char text[sizeof "VID;ffff;PID;ffff;"];
        std::snprintf(text, sizeof text, "VID;%x;PID;%x;", static_cast<unsigned>(vendor),
                      static_cast<unsigned>(product));
        return MakeStoredStringForReturning(std::string(text));
    } catch (...) {
        return nullptr;
    }
}

int32_t IOKitExtSend(IOKitExtDeviceRef ref, const char* block, uint32_t length) {
    IOUSBDeviceStruct300** device = DeviceOf(ref);
    if (device == nullptr) return -2;
    try {
        CIOKitExtSendReceive connection(device);
        connection.Open();
        connection.Find();
        connection.Send(block, length);
        return 0;
    } catch (...) {
        return -2;
    }
}

int32_t IOKitExtSendAndRead(IOKitExtDeviceRef ref, const char* request, uint32_t requestLength,
                            char* answer, uint32_t answerSize) {
    IOUSBDeviceStruct300** device = DeviceOf(ref);
    if (device == nullptr) return -1;
    try {
        CIOKitExtSendReceive connection(device);
        connection.Open();
        connection.Find();
        return connection.SendAndRead(request, requestLength, answer, answerSize);
    } catch (const KernReturnChecker::TimeoutException&) {
        return -3;
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
