/*
 * Plays USB devices in memory, answering each transfer from a description and a queue of scripted
 * replies. A device starts unconfigured, so a caller opens a handle, sets a configuration, claims
 * an interface and only then can use its pipes. A handle holds just a pointer to its device;
 * configuration, claims, halts, replies and records live in the device, shared by its handles
 * under its mutex. Pipes are keyed by interface position and pipe reference, which is the
 * endpoint's one-based place in the interface, with 0 for the control pipe.
 */
#include "sim/sim_bus.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace sim {

// Pipe references follow list order, so here reference 1 is address 0x01 and reference 2 is
// address 0x82. Number and reference agree only because of this order.
DeviceSpec BulkPair(std::string name, uint16_t vendor, uint16_t product) {
    return {std::move(name), vendor, product, {{1, {{{BulkOut(1), BulkIn(2)}}}}}};
}

Device::Device(DeviceSpec spec) : spec_(std::move(spec)) {}

IOReturn Device::ConfigurationDescriptor(uint8_t index, std::vector<uint8_t>* raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) return kIOReturnNoDevice;
    // The index is a place in the list, not a configuration value: a BulkPair device has value 1
    // but is read at index 0.
    if (index >= spec_.configurations.size()) return kIOReturnBadArgument;
    *raw = usb::ConfigurationDescriptor(spec_.configurations[index]);
    return kIOReturnSuccess;
}

// Gives null while unconfigured, even if a description uses the value 0, and for an index past the
// active configuration's interfaces. The pointer leads into the const spec_, so it stays good as
// long as the device lives.
const Interface* Device::ActiveInterface(uint8_t index) const {
    for (const Configuration& config : spec_.configurations)
        if (config.value == active_ && active_ != 0) return usb::InterfaceAt(config, index);
    return nullptr;
}

IOReturn Device::InterfaceCount(uint8_t* count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) return kIOReturnNoDevice;
    *count = 0;
    for (const Configuration& config : spec_.configurations)
        if (config.value == active_ && active_ != 0)
            *count = static_cast<uint8_t>(usb::InterfaceCount(config));
    return kIOReturnSuccess;
}

class Handle : public platform::BusHandle {
  public:
    // Shared ownership keeps the device alive after the bus has dropped it, so a call after an
    // unplug still finds gone_ to read.
    explicit Handle(std::shared_ptr<Device> device) : device_(std::move(device)) {}
    ~Handle() override {
        std::lock_guard<std::mutex> lock(device_->mutex_);
        --device_->openHandles_;
    }

    IOReturn SetConfiguration(uint8_t value) override {
        std::lock_guard<std::mutex> lock(device_->mutex_);
        if (device_->gone_) return kIOReturnNoDevice;
        // A claim made through any handle blocks the change, so the interface behind a set claim
        // bit stays the same until it is released.
        if (device_->claimed_ != 0) return kIOReturnBusy;
        bool known = value == 0;
        for (const Configuration& config : device_->spec_.configurations)
            known = known || config.value == value;
        if (!known) return kIOReturnBadArgument;
        device_->active_ = value;
        return kIOReturnSuccess;
    }

    IOReturn ClaimInterface(uint8_t index) override {
        std::lock_guard<std::mutex> lock(device_->mutex_);
        if (device_->gone_) return kIOReturnNoDevice;
        if (device_->ActiveInterface(index) == nullptr) return kIOReturnBadArgument;
        uint64_t bit = uint64_t{1} << index;
        // Claims belong to the device, not to a handle: a second claim is refused even from the
        // handle that made the first.
        if (device_->claimed_ & bit) return kIOReturnExclusiveAccess;
        device_->claimed_ |= bit;
        return kIOReturnSuccess;
    }

    void ReleaseInterface(uint8_t index) override {
        std::lock_guard<std::mutex> lock(device_->mutex_);
        device_->claimed_ &= ~(uint64_t{1} << index);
    }

    IOReturn GetPipe(uint8_t index, uint8_t pipeRef, platform::PipeInfo* info) override {
        std::lock_guard<std::mutex> lock(device_->mutex_);
        const Endpoint* ep = nullptr;
        IOReturn status = Find(index, pipeRef, &ep);
        if (status != kIOReturnSuccess) return status;
        if (ep == nullptr) {
            *info = {kUSBAnyDirn, 0, kUSBControl, 64, 0};
        } else {
            info->direction = (ep->address & 0x80) ? kUSBIn : kUSBOut;
            info->number = ep->address & 0x0f;
            info->transferType = static_cast<uint8_t>(ep->Type());
            info->maxPacketSize = ep->maxPacketSize;
            info->interval = ep->interval;
        }
        return kIOReturnSuccess;
    }

    IOReturn Write(uint8_t index, uint8_t pipeRef, const void* data, uint32_t size,
                   uint32_t noDataTimeout, uint32_t completionTimeout) override {
        // Copied under the lock but called after its release: mutex_ is not recursive, so an
        // observer that queued a reply or read the records would otherwise deadlock. With an
        // observer set, nothing is recorded or echoed.
        std::function<IOReturn(const WriteRecord&)> observer;
        WriteRecord record{index, pipeRef, data, size, noDataTimeout, completionTimeout, {}};
        {
            std::lock_guard<std::mutex> lock(device_->mutex_);
            const Endpoint* ep = nullptr;
            IOReturn status = Find(index, pipeRef, &ep);
            if (status != kIOReturnSuccess) return status;
            if (ep == nullptr || (ep->address & 0x80)) return kIOReturnBadArgument;
            if (device_->halted_[{index, pipeRef}]) return kIOUSBPipeStalled;
            observer = device_->observer_;
            if (!observer) {
                // The echo needs the bytes even when recording them is off, so they are copied for
                // either use and cleared below if not to be kept.
                if (device_->recordBytes_ || device_->echo_) {
                    const auto* bytes = static_cast<const uint8_t*>(data);
                    record.bytes.assign(bytes, bytes + size);
                }
                if (device_->echo_) Echo(index, record.bytes);
                if (!device_->recordBytes_) record.bytes.clear();
                device_->writes_.push_back(std::move(record));
                return kIOReturnSuccess;
            }
        }
        return observer(record);
    }

    IOReturn Read(uint8_t index, uint8_t pipeRef, void* data, uint32_t* size,
                  uint32_t noDataTimeout, uint32_t completionTimeout) override {
        std::lock_guard<std::mutex> lock(device_->mutex_);
        uint32_t room = *size;
        *size = 0;
        const Endpoint* ep = nullptr;
        IOReturn status = Find(index, pipeRef, &ep);
        if (status != kIOReturnSuccess) return status;
        if (ep == nullptr || !(ep->address & 0x80)) return kIOReturnBadArgument;
        // Recorded once the pipe is known to be readable, so stalled and timed-out reads appear in
        // the record and refused ones do not.
        device_->reads_.push_back({index, pipeRef, room, noDataTimeout, completionTimeout});
        // Tested before the queue, so replies queued behind a stall wait there until ClearStall.
        if (device_->halted_[{index, pipeRef}]) return kIOUSBPipeStalled;
        auto& queue = device_->replies_[{index, pipeRef}];
        if (queue.empty()) return kIOUSBTransactionTimeout;
        Reply& reply = queue.front();
        if (reply.status != kIOReturnSuccess) {
            IOReturn failed = reply.status;
            // A failing reply can still deliver bytes, but it is used up whole: what does not fit
            // in the room is dropped, unlike the rest of a successful reply.
            const uint32_t placed =
                static_cast<uint32_t>(std::min<size_t>(room, reply.bytes.size()));
            if (placed != 0) std::memcpy(data, reply.bytes.data(), placed);
            *size = placed;
            if (failed == kIOUSBPipeStalled) device_->halted_[{index, pipeRef}] = true;
            queue.pop_front();
            return failed;
        }
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(room, reply.bytes.size()));
        if (n != 0) std::memcpy(data, reply.bytes.data(), n);
        *size = n;
        // A 10-byte reply read with room for 4 gives 4 and keeps 6 at the front for the next read.
        // An empty reply leaves nothing over, so it is popped and reads as success with 0 bytes.
        if (n < reply.bytes.size())
            reply.bytes.erase(reply.bytes.begin(), reply.bytes.begin() + n);
        else
            queue.pop_front();
        return kIOReturnSuccess;
    }

    IOReturn ClearStall(uint8_t index, uint8_t pipeRef) override {
        std::lock_guard<std::mutex> lock(device_->mutex_);
        const Endpoint* ep = nullptr;
        IOReturn status = Find(index, pipeRef, &ep);
        if (status != kIOReturnSuccess) return status;
        device_->halted_[{index, pipeRef}] = false;
        return kIOReturnSuccess;
    }

  private:
    // The endpoint behind a pipe of a claimed interface; null for the control pipe.
    IOReturn Find(uint8_t index, uint8_t pipeRef, const Endpoint** ep) const {
        // Callers hold the device's mutex. This check comes first so that an unplugged device
        // gives kIOReturnNoDevice whether or not the interface was claimed.
        if (device_->gone_) return kIOReturnNoDevice;
        if (!(device_->claimed_ & (uint64_t{1} << index))) return kIOReturnNotOpen;
        const Interface* interface = device_->ActiveInterface(index);
        if (interface == nullptr) return kIOReturnNotOpen;
        if (pipeRef == 0) {
            *ep = nullptr;
            return kIOReturnSuccess;
        }
        // With two endpoints, references 1 and 2 are good and 3 is refused.
        if (pipeRef > interface->endpoints.size()) return kIOReturnBadArgument;
        *ep = &interface->endpoints[pipeRef - 1];
        return kIOReturnSuccess;
    }

    // Runs under the lock Write holds. The bytes queue behind replies already scripted, or are
    // dropped if the interface has no bulk in endpoint. For a BulkPair device the match is at i =
    // 1, so they go to pipe 2.
    void Echo(uint8_t index, const std::vector<uint8_t>& bytes) {
        const Interface* interface = device_->ActiveInterface(index);
        for (size_t i = 0; interface && i < interface->endpoints.size(); ++i) {
            const Endpoint& ep = interface->endpoints[i];
            if ((ep.address & 0x80) && ep.Type() == usb::Transfer::Bulk) {
                device_->replies_[{index, static_cast<uint8_t>(i + 1)}].push_back(
                    Reply::Bytes(bytes));
                return;
            }
        }
    }

    std::shared_ptr<Device> device_;
};

// The handle's destructor lowers openHandles_, so the count is raised before the handle exists and
// taken back if allocation fails. The lock is not held while allocating, which lets the catch
// block take it. The device must be owned by a shared_ptr, as Bus::Add makes it.
IOReturn Device::Open(std::shared_ptr<platform::BusHandle>* handle) {
    auto self = shared_from_this();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (gone_) return kIOReturnNoDevice;
        ++openHandles_;
        ++totalOpens_;
    }
    try {
        *handle = std::make_shared<Handle>(std::move(self));
    } catch (const std::bad_alloc&) {
        // No handle came to be, so none was opened.
        std::lock_guard<std::mutex> lock(mutex_);
        --openHandles_;
        --totalOpens_;
        return kIOReturnNoMemory;
    }
    return kIOReturnSuccess;
}

void Device::QueueReply(uint8_t pipe, Reply reply, uint8_t interfaceIndex) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[{interfaceIndex, pipe}].push_back(std::move(reply));
}

void Device::SetEcho(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    echo_ = on;
}

void Device::SetWriteObserver(std::function<IOReturn(const WriteRecord&)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

void Device::SetRecordBytes(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordBytes_ = on;
}

void Device::Unplug() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone_ = true;
    }
    // Runs after mutex_ is released, so the device's and the bus's locks are not held together.
    // With gone_ already set, an Open through an older device list fails.
    TheSimBus().Remove(shared_from_this());
}

std::vector<WriteRecord> Device::Writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::vector<ReadRecord> Device::Reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

uint8_t Device::ActiveConfiguration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

int Device::OpenHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return openHandles_;
}

int Device::TotalOpens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totalOpens_;
}

uint64_t Device::Claimed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return claimed_;
}

bool Device::Halted(uint8_t pipe, uint8_t interfaceIndex) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = halted_.find({interfaceIndex, pipe});
    return it != halted_.end() && it->second;
}

std::shared_ptr<Device> Bus::Add(DeviceSpec spec) {
    auto device = std::make_shared<Device>(std::move(spec));
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.push_back(device);
    return device;
}

void Bus::Remove(const std::shared_ptr<Device>& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
}

void Bus::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.clear();
}

// Gives a snapshot of shared pointers: a caller can walk it without the lock, and its devices
// outlive Remove and Clear.
std::vector<std::shared_ptr<platform::BusDevice>> Bus::Devices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {devices_.begin(), devices_.end()};
}

// Allocated once and never deleted, so the bus stays usable while static objects are destroyed at
// exit.
Bus& TheSimBus() {
    static Bus* bus = new Bus;
    return *bus;
}

}  // namespace sim

platform::Bus& platform::TheBus() {
    return sim::TheSimBus();
}
