// The registry names: matching services, iterators and IOObjectRelease.
#include "registry.h"

#include "boundary.h"
#include "cf.h"
#include "instrument.h"

#include <IOKit/IOKitLib.h>
#include <IOKit/usb/IOUSBLib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform::core {
namespace {

// Over the matching devices, or over the interfaces of one device.
struct Iterator : Object {
    static constexpr Kind kKind = Kind::Iterator;
    // count reads the member and not the parameter, which has been moved from by then. This relies
    // on devices being declared before count, as members are initialized in that order.
    explicit Iterator(std::vector<std::shared_ptr<BusDevice>> matching)
        : Object(kKind), devices(std::move(matching)), count(devices.size()) {}
    Iterator(std::shared_ptr<BusDevice> of, uint8_t interfaces)
        : Object(kKind), device(std::move(of)), count(interfaces) {}
    Label Describe() const override { return Label::Of(kKind, device); }

    // Position i must be below count, which IOIteratorNext checks. An interface iterator gives the
    // device with position i; a device iterator gives the i-th device with -1, the mark for the
    // device itself.
    Seed At(size_t i) const {
        if (device) return {device, static_cast<int>(i)};
        return {devices[i], -1};
    }

    std::vector<std::shared_ptr<BusDevice>> devices;
    std::shared_ptr<BusDevice> device;  // set when it lists this device's interfaces
    size_t count;
    size_t next = 0;
};

// Takes the table's lock itself, so it must be called without it: TableLock is not recursive and a
// second lock() on the same thread would spin forever.
io_iterator_t Enter(std::unique_ptr<Iterator> iterator) {
    Table& table = Objects();
    Lock lock(table.mutex);
    return Register(lock, std::move(iterator));
}

}  // namespace

io_iterator_t NewInterfaceIterator(std::shared_ptr<BusDevice> device, uint8_t count) {
    return Enter(std::make_unique<Iterator>(std::move(device), count));
}

}  // namespace platform::core

using namespace platform;
using namespace platform::core;

extern "C" {

// IOServiceGetMatchingServices does not look at its port argument, so this value has no effect
// there.
const mach_port_t kIOMasterPortDefault = 0;

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching,
                                           io_iterator_t* existing) {
    // Cleared first, so each failing path below leaves the caller with no iterator.
    if (existing) *existing = 0;
    // Runs only when the log or a rule needs the text, and takes the lock itself. A dictionary
    // with vendor 1234 and no product gives its class name followed by " idVendor=1234"; an
    // address that is no live dictionary gives an empty text.
    auto describe = [matching] {
        std::string text;
        Table& table = Objects();
        Lock lock(table.mutex);
        if (const Dictionary* dict = table.At<Dictionary>(matching)) {
            text = dict->className;
            if (const Number* n = dict->Find(kUSBVendorID))
                text += " idVendor=" + std::to_string(n->value);
            if (const Number* n = dict->Find(kUSBProductID))
                text += " idProduct=" + std::to_string(n->value);
        }
        return text;
    };
    IOReturn injected = 0;
    const bool inject =
        Counted(Op::IOServiceGetMatchingServices) &&
        Intercept(Op::IOServiceGetMatchingServices, "dictionary", describe, &injected);
    return Boundary([&]() -> IOReturn {
        bool devices = false, vendor = false, product = false;
        SInt32 vendorId = 0, productId = 0;
        {
            // Takes over the caller's reference whatever happens next.
            Table& table = Objects();
            Lock lock(table.mutex);
            Dictionary* dict = table.At<Dictionary>(matching);
            if (dict == nullptr) {
                RecordMisuse(Op::IOServiceGetMatchingServices, Label::Fixed("dictionary"));
                return kIOReturnBadArgument;
            }
            // All that the search needs is copied out now, since the Release below may destroy the
            // dictionary and the numbers found in it.
            devices = dict->className == kIOUSBDeviceClassName;
            if (const Number* n = dict->Find(kUSBVendorID)) vendor = true, vendorId = n->value;
            if (const Number* n = dict->Find(kUSBProductID)) product = true, productId = n->value;
            // Also lets go of the lock, so the bus is asked for its devices without it.
            Release(lock, *dict);
        }
        // Placed after the release so that an injected failure still uses up the caller's
        // reference, as a real one would. A bad dictionary has already returned its own error by
        // here.
        if (inject) return injected;
        if (existing == nullptr) return kIOReturnBadArgument;
        std::vector<std::shared_ptr<BusDevice>> found;
        // Any other class name leaves the list empty, and the caller gets success with an iterator
        // that ends at once.
        if (devices) {
            found = TheBus().Devices();
            found.erase(std::remove_if(found.begin(), found.end(),
                                       [&](const std::shared_ptr<BusDevice>& device) {
                                           // A key missing from the dictionary restricts nothing:
                                           // with only a vendor given, each product of that vendor
                                           // stays in the list.
                                           return (vendor && device->Vendor() != vendorId) ||
                                                  (product && device->Product() != productId);
                                       }),
                        found.end());
        }
        *existing = Enter(std::make_unique<Iterator>(std::move(found)));
        return kIOReturnSuccess;
    });
}

// When a rule answers, its status is lost, since the return value is a handle. The caller sees 0,
// as at the end of the list, but the iterator has not moved and a later call gives the same item.
io_object_t IOIteratorNext(io_iterator_t iteratorHandle) {
    IOReturn status = 0;
    if (Counted(Op::IOIteratorNext) &&
        Intercept(
            Op::IOIteratorNext, [iteratorHandle] { return NameOfHandle(iteratorHandle); }, &status))
        return 0;
    return BoundaryOr<io_object_t>(0, [&]() -> io_object_t {
        Table& table = Objects();
        Lock lock(table.mutex);
        Iterator* iterator = table.AtHandle<Iterator>(iteratorHandle);
        if (iterator == nullptr) {
            // The handle may well be live but of another kind, such as a service, and is then
            // recorded under that object's name.
            RecordMisuse(Op::IOIteratorNext, DescribeHandle(iteratorHandle));
            return 0;
        }
        // With count 2, positions 0 and 1 give a handle and later calls give 0.
        if (iterator->next >= iterator->count) return 0;
        io_object_t handle =
            Register(lock, std::make_unique<Service>(iterator->At(iterator->next)));
        // Moves on only after Register has succeeded, so running out of memory there does not skip
        // an item.
        ++iterator->next;
        return handle;
    });
}

// A matching rule replaces the status but does not stop the release, so the caller's reference is
// gone even when an error is injected.
kern_return_t IOObjectRelease(io_object_t object) {
    IOReturn injected = 0;
    const bool inject =
        Counted(Op::IOObjectRelease) &&
        Intercept(
            Op::IOObjectRelease, [object] { return NameOfHandle(object); }, &injected);
    const IOReturn status = Boundary([&] {
        Table& table = Objects();
        Lock lock(table.mutex);
        // The untyped lookup accepts both kinds that have handles, iterators and services.
        Object* held = table.AtHandle(object);
        if (held == nullptr) {
            RecordMisuse(Op::IOObjectRelease, DescribeHandle(object));
            return kIOReturnBadArgument;
        }
        // Returns with the lock let go; the Lock object knows this and does not unlock again when
        // it is destroyed.
        Release(lock, *held);
        return kIOReturnSuccess;
    });
    return inject ? injected : status;
}

}  // extern "C"
