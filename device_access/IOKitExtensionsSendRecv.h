// A device connection: one transfer call's hold on a device, its first interface and its bulk
// pipes, given back in a fixed order when the call ends, also after a failure.
#ifndef DEVICE_ACCESS_IOKITEXTENSIONSSENDRECV_H
#define DEVICE_ACCESS_IOKITEXTENSIONSSENDRECV_H

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/IOCFPlugIn.h>
#include <IOKit/usb/IOUSBLib.h>

#include "IOKitExtGlobals.h"
#include "KernReturnChecker.h"
#include "ScopeGuard.h"

#include <algorithm>
#include <cstdint>

namespace IOKitExtensions {
namespace {

class CIOKitExtSendReceive {
  public:
    struct BulkPipes {
        UInt8 outPipe;
        UInt8 inPipe;
    };

    explicit CIOKitExtSendReceive(IOUSBDeviceStruct300** dev) : device(dev) {
        (*device)->AddRef(device);
        deviceReleaseGuard = ScopeGuard([dev] { (*dev)->Release(dev); });
    }

    CIOKitExtSendReceive(const CIOKitExtSendReceive&) = delete;
    CIOKitExtSendReceive& operator=(const CIOKitExtSendReceive&) = delete;

    // The device is closed while the interface is still held; the interface is released, never
    // closed; the connection's own device reference goes last.
    ~CIOKitExtSendReceive() { deviceCloseGuard.Reset(); }

    void Open() {
        KernReturnChecker(46, kFile) = (*device)->USBDeviceOpen(device);
        IOUSBDeviceStruct300** dev = device;
        deviceCloseGuard = ScopeGuard([dev] { (*dev)->USBDeviceClose(dev); });

        IOUSBConfigurationDescriptorPtr config = nullptr;
        KernReturnChecker(52, kFile) = (*device)->GetConfigurationDescriptorPtr(device, 0, &config);
        KernReturnChecker(54, kFile) =
            (*device)->SetConfiguration(device, config->bConfigurationValue);
    }

    void Find() {
        IOUSBFindInterfaceRequest request;
        request.bInterfaceClass = kIOUSBFindInterfaceDontCare;
        request.bInterfaceSubClass = kIOUSBFindInterfaceDontCare;
        request.bInterfaceProtocol = kIOUSBFindInterfaceDontCare;
        request.bAlternateSetting = kIOUSBFindInterfaceDontCare;
        io_iterator_t iterator = 0;
        KernReturnChecker(76, kFile) =
            (*device)->CreateInterfaceIterator(device, &request, &iterator);

        // Only the first interface is used; a device that lists none goes on with service 0,
        // which the plug-in call refuses.
        io_service_t service = IOIteratorNext(iterator);
        IOObjectRelease(iterator);

        IOCFPlugInInterface** plugin = nullptr;
        SInt32 score = 0;
        kern_return_t status = IOCreatePlugInInterfaceForService(
            service, kIOUSBInterfaceUserClientTypeID, kIOCFPlugInInterfaceID, &plugin, &score);
        try {
            KernReturnChecker(83, kFile) = status;
        } catch (...) {
            if (service != 0) IOObjectRelease(service);
            throw;
        }
        IOObjectRelease(service);

        IOUSBInterfaceInterface300** found = nullptr;
        HRESULT result =
            (*plugin)->QueryInterface(plugin, CFUUIDGetUUIDBytes(kIOUSBInterfaceInterfaceID300),
                                      reinterpret_cast<LPVOID*>(&found));
        try {
            KernReturnChecker(90, kFile) = result;
        } catch (...) {
            (*plugin)->Release(plugin);
            throw;
        }
        (*plugin)->Release(plugin);

        try {
            KernReturnChecker(95, kFile) = (*found)->USBInterfaceOpen(found);
        } catch (...) {
            (*found)->Release(found);
            throw;
        }
        interfaceReleaseGuard = ScopeGuard([found] { (*found)->Release(found); });
        interface = found;
    }

    // Probes pipe references 0 to 3 for one bulk-out and one bulk-in pipe. Anything else fails
    // the check at the caller's line: a transfer never uses a pipe that was not found.
    BulkPipes FindBulkPipes(int32_t checkLine) const {
        BulkPipes pipes = {0, 0};
        int count = 0;
        bool haveOut = false;
        bool haveIn = false;
        for (UInt8 ref = 0; ref <= 3; ++ref) {
            UInt8 direction = 0, number = 0, transferType = 0, interval = 0;
            UInt16 maxPacketSize = 0;
            if ((*interface)
                    ->GetPipeProperties(interface, ref, &direction, &number, &transferType,
                                        &maxPacketSize, &interval) != kIOReturnSuccess)
                continue;
            if (transferType != kUSBBulk) continue;
            if (direction == kUSBOut) {
                pipes.outPipe = ref;
                haveOut = true;
                ++count;
            } else if (direction == kUSBIn) {
                pipes.inPipe = ref;
                haveIn = true;
                ++count;
            }
        }
        if (count != 2 || !haveOut || !haveIn)
            KernReturnChecker(checkLine, kFile) = kIOReturnIOError;
        return pipes;
    }

    // Writes the block in pieces of at most 1024 bytes, straight from the caller's memory.
    void Send(const char* block, uint32_t length) {
        const BulkPipes pipes = FindBulkPipes(226);
        constexpr uint32_t kPiece = 1024;
        // 64-bit offsets: the last piece of a 4 GiB block must not wrap.
        for (uint64_t offset = 0; offset < length; offset += kPiece) {
            const auto size = static_cast<UInt32>(std::min<uint64_t>(kPiece, length - offset));
            KernReturnChecker(240, kFile) =
                (*interface)
                    ->WritePipeTO(interface, pipes.outPipe, const_cast<char*>(block) + offset, size,
                                  5000, 5000);
        }
    }

    // Writes the request in one transfer, then reads the answer in two phases. Returns the
    // count read, -2 for a failed write or -3 when no answer came.
    int32_t SendAndRead(const char* request, uint32_t requestLength, char* answer,
                        uint32_t answerSize) {
        const BulkPipes pipes = FindBulkPipes(123);

        if (request != nullptr && requestLength != 0) {
            IOReturn status =
                (*interface)
                    ->WritePipeTO(interface, pipes.outPipe, const_cast<char*>(request),
                                  requestLength, 50, 5000);
            if (status != kIOReturnSuccess) return -2;
        }

        // Every count must stay a positive result.
        if (answer == nullptr) answerSize = 0;
        answerSize = std::min<uint32_t>(answerSize, INT32_MAX);
        char* position = answer;
        char* const end = answer + answerSize;
        auto spaceLeft = [&] { return static_cast<uint32_t>(end - position); };

        enum ReadResult { ReadTimedOut = 0, ReadFailed = 1, ReadSucceeded = 2 };
        auto ReadStep = [&](int32_t noDataTimeout, int32_t completionTimeout) -> ReadResult {
            try {
                UInt32 size = spaceLeft();
                IOReturn status = (*interface)
                                      ->ReadPipeTO(interface, pipes.inPipe, position, &size,
                                                   static_cast<UInt32>(noDataTimeout),
                                                   static_cast<UInt32>(completionTimeout));
                // A limit can run out after bytes arrived: an answer of whole packets with no
                // short packet after it ends that way. Those bytes are the answer's.
                if (status == kIOReturnTimeout || status == kIOUSBTransactionTimeout) {
                    if (size == 0) return ReadTimedOut;
                    status = kIOReturnSuccess;
                }
                try {
                    KernReturnChecker(159, kFile) = status;
                } catch (const KernReturnChecker::Exception& failure) {
                    if (failure.code == kIOUSBPipeStalled)
                        (*interface)->ClearPipeStall(interface, pipes.inPipe);
                    return ReadFailed;
                }
                position += std::min(size, spaceLeft());
                return ReadSucceeded;
            } catch (...) {
                return ReadFailed;
            }
        };

        // Phase 1: wait for the start of the answer.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (ReadStep(50, 500) == ReadSucceeded) break;
            Pause(200);
        }
        if (spaceLeft() >= answerSize) return -3;

        // Phase 2: collect the rest until the buffer is full or the device goes quiet.
        int32_t idle = 0;
        bool stop = false;
        for (;;) {
            if (spaceLeft() == 0 || stop) break;
            const uint32_t before = spaceLeft();
            const ReadResult result = ReadStep(5, 100);
            if (result != ReadSucceeded)
                stop = true;
            else if (spaceLeft() < before)
                idle = 0;
            if (idle >= 4) break;
            ++idle;
        }
        return static_cast<int32_t>(answerSize - spaceLeft());
    }

  private:
    static constexpr char kFile[] = "./IOKitExtensionsSendRecv";

    IOUSBInterfaceInterface300** interface = nullptr;
    IOUSBDeviceStruct300** device;
    ScopeGuard deviceReleaseGuard;
    ScopeGuard interfaceReleaseGuard;
    ScopeGuard deviceCloseGuard;
};

}  // namespace
}  // namespace IOKitExtensions

#endif
