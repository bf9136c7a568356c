// A simulated USB bus for tests: devices built in a few lines, a script for each pipe, and a
// record of what reached each device.
#ifndef PLATFORM_SIM_SIM_BUS_H
#define PLATFORM_SIM_SIM_BUS_H

#include "platform/bus.h"

#include <IOKit/usb/IOUSBLib.h>
#include <usb_description.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace sim {

// Devices are described in the terms the other buses share; the name is the sim's own.
using usb::Configuration;
using usb::Endpoint;
using usb::Interface;

inline Endpoint BulkOut(uint8_t n) {
    return Endpoint(n, usb::Transfer::Bulk);
}
inline Endpoint BulkIn(uint8_t n) {
    return Endpoint(static_cast<uint8_t>(0x80 | n), usb::Transfer::Bulk);
}
inline Endpoint InterruptIn(uint8_t n) {
    return Endpoint(static_cast<uint8_t>(0x80 | n), usb::Transfer::Interrupt);
}
inline Endpoint InterruptOut(uint8_t n) {
    return Endpoint(n, usb::Transfer::Interrupt);
}
inline Endpoint IsochIn(uint8_t n) {
    return Endpoint(static_cast<uint8_t>(0x80 | n), usb::Transfer::Isochronous);
}

struct DeviceSpec : usb::DeviceDescription {
    DeviceSpec() = default;
    DeviceSpec(std::string name_, uint16_t vendor_, uint16_t product_,
               std::vector<Configuration> configurations_)
        : usb::DeviceDescription{vendor_, product_, std::move(configurations_)},
          name(std::move(name_)) {}

    std::string name;
};

// The usual device: one configuration (value 1), one interface, bulk out at 1 and bulk in at 2.
DeviceSpec BulkPair(std::string name, uint16_t vendor, uint16_t product);

// What one read of a pipe gives.
struct Reply {
    std::vector<uint8_t>
        bytes;  // delivered, as far as they fit; the rest stays queued when status is 0
    IOReturn status = kIOReturnSuccess;

    static Reply Bytes(std::vector<uint8_t> bytes) { return {std::move(bytes), kIOReturnSuccess}; }
    static Reply Text(const std::string& text) { return Bytes({text.begin(), text.end()}); }
    static Reply Empty() { return {{}, kIOReturnSuccess}; }
    static Reply Timeout() { return {{}, kIOUSBTransactionTimeout}; }
    // The time limit runs out after these bytes arrived, as with an answer of whole packets.
    static Reply TimeoutAfter(const std::string& text) {
        return {{text.begin(), text.end()}, kIOUSBTransactionTimeout};
    }
    // Halts the pipe: this read and every later one stall until the stall is cleared.
    static Reply Stall() { return {{}, kIOUSBPipeStalled}; }
    static Reply Fail(IOReturn status = kIOReturnIOError) { return {{}, status}; }
};

struct WriteRecord {
    uint8_t interfaceIndex;
    uint8_t pipe;
    const void* data;  // the caller's buffer, as given
    uint32_t size;
    uint32_t noDataTimeout;
    uint32_t completionTimeout;
    std::vector<uint8_t> bytes;  // empty unless bytes are recorded
};

struct ReadRecord {
    uint8_t interfaceIndex;
    uint8_t pipe;
    uint32_t size;
    uint32_t noDataTimeout;
    uint32_t completionTimeout;
};

class Device : public platform::BusDevice, public std::enable_shared_from_this<Device> {
  public:
    explicit Device(DeviceSpec spec);

    std::string Name() const override { return spec_.name; }
    uint16_t Vendor() const override { return spec_.vendor; }
    uint16_t Product() const override { return spec_.product; }
    IOReturn ConfigurationDescriptor(uint8_t index, std::vector<uint8_t>* raw) override;
    IOReturn InterfaceCount(uint8_t* count) override;
    IOReturn Open(std::shared_ptr<platform::BusHandle>* handle) override;

    // Scripts. A read of a pipe with nothing queued times out.
    void QueueReply(uint8_t pipe, Reply reply, uint8_t interfaceIndex = 0);
    // Writes to an out pipe come back as replies of the interface's first bulk in pipe.
    void SetEcho(bool on);
    // Called for every write instead of recording it; its result is the write's status.
    void SetWriteObserver(std::function<IOReturn(const WriteRecord&)> observer);
    void SetRecordBytes(bool on);
    // The device is gone: it leaves the bus and every operation on it gives kIOReturnNoDevice.
    void Unplug();

    std::vector<WriteRecord> Writes() const;
    std::vector<ReadRecord> Reads() const;
    uint8_t ActiveConfiguration() const;
    int OpenHandles() const;   // handles alive now
    int TotalOpens() const;    // successful opens so far
    uint64_t Claimed() const;  // bit N: the interface at position N is claimed
    bool Halted(uint8_t pipe, uint8_t interfaceIndex = 0) const;

  private:
    friend class Handle;
    const Interface* ActiveInterface(uint8_t index) const;  // under mutex_

    const DeviceSpec spec_;
    mutable std::mutex mutex_;
    bool gone_ = false;
    uint8_t active_ = 0;  // unconfigured until a configuration is set
    int openHandles_ = 0;
    int totalOpens_ = 0;
    uint64_t claimed_ = 0;
    bool echo_ = false;
    bool recordBytes_ = true;
    std::function<IOReturn(const WriteRecord&)> observer_;
    std::map<std::pair<uint8_t, uint8_t>, std::deque<Reply>> replies_;
    std::map<std::pair<uint8_t, uint8_t>, bool> halted_;
    std::vector<WriteRecord> writes_;
    std::vector<ReadRecord> reads_;
};

class Bus : public platform::Bus {
  public:
    std::shared_ptr<Device> Add(DeviceSpec spec);
    void Remove(const std::shared_ptr<Device>& device);
    void Clear();
    std::vector<std::shared_ptr<platform::BusDevice>> Devices() override;

  private:
    friend class Device;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Device>> devices_;
};

// The simulated bus of this process; platform::TheBus() returns it.
Bus& TheSimBus();

}  // namespace sim

#endif
