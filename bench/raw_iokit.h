// A transfer made straight on the platform's IOKit names, with the same calls in the same order
// as the library makes them but none of its bookkeeping (no status checks, no scope guards).
// Set beside the library's own call in one run, it shows what the library adds over the platform.
#ifndef BENCH_RAW_IOKIT_H
#define BENCH_RAW_IOKIT_H

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOCFPlugIn.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/usb/IOUSBLib.h>

#include <algorithm>
#include <cstdint>

namespace bench {

// Opens the device, sets its first configuration, opens its first interface and finds its two
// bulk pipes; then body(interface, outPipe, inPipe); then closes and releases everything.
// Returns body's result, or -1 when a step before it failed.
template <typename Body>
int32_t RawTransfer(IOUSBDeviceInterface300** device, Body body) {
    (*device)->AddRef(device);
    int32_t result = -1;
    IOUSBInterfaceInterface300** interface = nullptr;
    bool open = false;
    do {
        if ((*device)->USBDeviceOpen(device) != kIOReturnSuccess) break;
        open = true;
        IOUSBConfigurationDescriptorPtr config = nullptr;
        if ((*device)->GetConfigurationDescriptorPtr(device, 0, &config) != kIOReturnSuccess) break;
        if ((*device)->SetConfiguration(device, config->bConfigurationValue) != kIOReturnSuccess)
            break;
        IOUSBFindInterfaceRequest request = {
            kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare,
            kIOUSBFindInterfaceDontCare};
        io_iterator_t iterator = 0;
        if ((*device)->CreateInterfaceIterator(device, &request, &iterator) != kIOReturnSuccess)
            break;
        io_service_t service = IOIteratorNext(iterator);
        IOObjectRelease(iterator);
        IOCFPlugInInterface** plugin = nullptr;
        SInt32 score = 0;
        kern_return_t status = IOCreatePlugInInterfaceForService(
            service, kIOUSBInterfaceUserClientTypeID, kIOCFPlugInInterfaceID, &plugin, &score);
        if (service != 0) IOObjectRelease(service);
        if (status != kIOReturnSuccess) break;
        HRESULT found =
            (*plugin)->QueryInterface(plugin, CFUUIDGetUUIDBytes(kIOUSBInterfaceInterfaceID300),
                                      reinterpret_cast<LPVOID*>(&interface));
        (*plugin)->Release(plugin);
        if (found != S_OK) break;
        if ((*interface)->USBInterfaceOpen(interface) != kIOReturnSuccess) break;
        UInt8 outPipe = 0, inPipe = 0;
        int bulk = 0;
        for (UInt8 ref = 0; ref <= 3; ++ref) {
            UInt8 direction = 0, number = 0, type = 0, interval = 0;
            UInt16 packet = 0;
            if ((*interface)
                        ->GetPipeProperties(interface, ref, &direction, &number, &type, &packet,
                                            &interval) != kIOReturnSuccess ||
                type != kUSBBulk)
                continue;
            ++bulk;
            (direction == kUSBOut ? outPipe : inPipe) = ref;
        }
        if (bulk != 2 || outPipe == 0 || inPipe == 0) break;
        result = body(interface, outPipe, inPipe);
    } while (false);
    if (open) (*device)->USBDeviceClose(device);
    if (interface != nullptr) (*interface)->Release(interface);
    (*device)->Release(device);
    return result;
}

// The block send: pieces of at most 1024 bytes. 0, or -2 when a piece failed.
inline int32_t RawSend(IOUSBDeviceInterface300** device, const char* block, uint32_t length) {
    return RawTransfer(device, [=](IOUSBInterfaceInterface300** interface, UInt8 out, UInt8) {
        for (uint64_t offset = 0; offset < length; offset += 1024) {
            const auto size = static_cast<UInt32>(std::min<uint64_t>(1024, length - offset));
            if ((*interface)
                    ->WritePipeTO(interface, out, const_cast<char*>(block) + offset, size, 5000,
                                  5000) != kIOReturnSuccess)
                return -2;
        }
        return 0;
    });
}

// The request and a single read of its answer: the answer's size, or a negative code.
inline int32_t RawExchange(IOUSBDeviceInterface300** device, const char* request,
                           uint32_t requestLength, char* answer, uint32_t answerSize) {
    return RawTransfer(device, [=](IOUSBInterfaceInterface300** interface, UInt8 out, UInt8 in) {
        if ((*interface)
                ->WritePipeTO(interface, out, const_cast<char*>(request), requestLength, 50,
                              5000) != kIOReturnSuccess)
            return -2;
        UInt32 size = answerSize;
        if ((*interface)->ReadPipeTO(interface, in, answer, &size, 50, 500) != kIOReturnSuccess)
            return -3;
        return static_cast<int32_t>(size);
    });
}

}  // namespace bench

#endif
