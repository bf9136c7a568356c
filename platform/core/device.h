// The core's own record of each bus device it has objects of, as the device and interface
// objects share it. Private to the platform core.
#ifndef PLATFORM_CORE_DEVICE_H
#define PLATFORM_CORE_DEVICE_H

#include "objects.h"

#include <cstdint>
#include <memory>

namespace platform::core {

// Kept while any device or interface object of the device lives, under the object table's lock:
// the handle of the current open, shared by the device interface that opened the device and
// the interfaces claimed meanwhile. The bus device knows nothing of it.
struct DeviceRecord {
    std::weak_ptr<BusHandle> handle;
    bool openedByDevice = false;
    uint64_t claimedInterfaces = 0;  // bit N: the interface at position N is claimed
    uint32_t users = 0;              // device and interface objects of the device
};

// Under the lock. Enlist finds or makes the device's record for one more user, and may throw
// std::bad_alloc, leaving everything as it was; Forget lets one user go and drops the record
// with its last.
DeviceRecord& Enlist(const BusDevice* device);
void Forget(const BusDevice* device, DeviceRecord& record);

// The shared handle of the device's current open, or a new open. Called and returning under
// the lock, which it lets go around the bus's Open.
IOReturn AcquireHandle(Lock& lock, BusDevice& device, DeviceRecord& record,
                       std::shared_ptr<BusHandle>* out);

// Publishes a device or interface object (T has device and record) with its device's record.
template <typename T>
void* PublishWithRecord(std::unique_ptr<T> object) {
    struct Enlistment {
        const BusDevice* device;
        DeviceRecord& record;
        bool kept = false;
        ~Enlistment() {
            if (!kept) Forget(device, record);
        }
    };
    void* address = object->Address();
    Lock lock(Objects().mutex);
    Enlistment enlisted{object->device.get(), Enlist(object->device.get())};
    object->record = &enlisted.record;
    Publish(lock, std::move(object), address);
    enlisted.kept = true;
    return address;
}

}  // namespace platform::core

#endif
