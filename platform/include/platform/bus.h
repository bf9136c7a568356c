// The seam between the platform core and whatever supplies USB devices.
//
// The core implements the IOKit and CoreFoundation names once; a bus supplies devices and moves
// bytes. Exactly one bus is linked into a binary and defines platform::TheBus().
//
// Pipe numbering, the same on every bus: reference 0 is the default control pipe, references
// 1..n the endpoints of the interface's current alternate setting in descriptor order, and a
// reference above n names no pipe (a non-zero status). Statuses are IOKit's; a bus maps its own
// failures to non-zero IOKit statuses, never to 0.
//
// Threads: every operation may be called from any thread, also at the same time as any other,
// and must not call back into the core. The core never holds its own lock across a bus call.
#ifndef PLATFORM_BUS_H
#define PLATFORM_BUS_H

#include <IOKit/IOReturn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct PipeInfo {
    uint8_t direction = 0;     // kUSBOut, kUSBIn, or kUSBAnyDirn for the control pipe
    uint8_t number = 0;        // endpoint number, without the direction bit
    uint8_t transferType = 0;  // kUSBControl, kUSBIsoc, kUSBBulk, kUSBInterrupt
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
};

// An opened device. It stays open while anyone holds it: the device interface that opened it and
// every interface claimed through it. Destroying it closes the device.
class BusHandle {
  public:
    virtual ~BusHandle() = default;

    // Selects the configuration whose bConfigurationValue is value.
    virtual IOReturn SetConfiguration(uint8_t value) = 0;

    // Claims the interface at this position of the active configuration, and lets it go again.
    // ReleaseInterface is called once for each successful claim, before the handle is destroyed.
    virtual IOReturn ClaimInterface(uint8_t interfaceIndex) = 0;
    virtual void ReleaseInterface(uint8_t interfaceIndex) = 0;

    // Properties of a pipe of a claimed interface, in the numbering above.
    virtual IOReturn GetPipe(uint8_t interfaceIndex, uint8_t pipeRef, PipeInfo* info) = 0;

    // One transfer on a pipe of a claimed interface, blocking the caller until it ends. A write
    // reads exactly size bytes at data; a read places at most *size bytes at data and sets *size
    // to the count placed. Time limits are in milliseconds; 0 means none. A time limit running
    // out gives kIOUSBTransactionTimeout or kIOReturnTimeout, a stalled endpoint kIOUSBPipeStalled,
    // a device that is gone kIOReturnNoDevice.
    virtual IOReturn Write(uint8_t interfaceIndex, uint8_t pipeRef, const void* data, uint32_t size,
                           uint32_t noDataTimeout, uint32_t completionTimeout) = 0;
    virtual IOReturn Read(uint8_t interfaceIndex, uint8_t pipeRef, void* data, uint32_t* size,
                          uint32_t noDataTimeout, uint32_t completionTimeout) = 0;

    // Clears a halt on the pipe's endpoint.
    virtual IOReturn ClearStall(uint8_t interfaceIndex, uint8_t pipeRef) = 0;
};

// One attached device. A bus hands out the same object for the same device for as long as it
// is attached, so the core's own record of a device follows the device and not the listing.
class BusDevice {
  public:
    virtual ~BusDevice() = default;

    // A short stable name for call logs and diagnostics, such as "001-002" or a test's name.
    virtual std::string Name() const = 0;
    virtual uint16_t Vendor() const = 0;
    virtual uint16_t Product() const = 0;

    // The whole raw configuration descriptor at this index (wTotalLength bytes).
    virtual IOReturn ConfigurationDescriptor(uint8_t index, std::vector<uint8_t>* raw) = 0;

    // The number of interfaces of the active configuration; 0 when the device is unconfigured.
    virtual IOReturn InterfaceCount(uint8_t* count) = 0;

    // Opens the device. On success *handle is the only holder of a new handle.
    virtual IOReturn Open(std::shared_ptr<BusHandle>* handle) = 0;
};

class Bus {
  public:
    virtual ~Bus() = default;

    // The devices attached now, in a stable order.
    virtual std::vector<std::shared_ptr<BusDevice>> Devices() = 0;
};

// The bus linked into this binary. It lives until the process ends.
Bus& TheBus();

}  // namespace platform

#endif
