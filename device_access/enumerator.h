// One enumeration of the attached USB devices that match a vendor and a product number.
#ifndef DEVICE_ACCESS_ENUMERATOR_H
#define DEVICE_ACCESS_ENUMERATOR_H

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/IOCFPlugIn.h>
#include <IOKit/usb/IOUSBLib.h>

#include "KernReturnChecker.h"
#include "ScopeGuard.h"

#include <cstdint>
#include <new>
#include <vector>

namespace IOKitExtensions {
namespace {

// Looks up the attached USB devices that match and hands them out one at a time as device
// interfaces. Begin builds the matching dictionary, keeps the iterator it gets and puts that
// iterator's release into guards. Next then advances the iterator until a service yields a device
// interface, skipping those that do not. Begin has to come first, since Next only walks what Begin
// left behind.
class Enumerator {
  public:
    Enumerator() = default;
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;
    // Pops from the back so the newest guard runs first; the vector's own destructor promises no
    // such order.
    ~Enumerator() {
        while (!guards.empty()) guards.pop_back();
    }

    // Runs the lookup. A refused lookup is recorded in failed, not reported.
    void Begin(int32_t vendorId, int32_t productId) {
        CFMutableDictionaryRef matching = IOServiceMatching(kIOUSBDeviceClassName);
        if (matching == nullptr) throw std::bad_alloc();
        try {
            AddId(matching, CFSTR(kUSBVendorID), vendorId);
            AddId(matching, CFSTR(kUSBProductID), productId);
        } catch (...) {
            CFRelease(matching);  // not yet handed over
            throw;
        }
        // Takes over the dictionary whatever it answers.
        kern_return_t status =
            IOServiceGetMatchingServices(kIOMasterPortDefault, matching, &iterator);
        if (status != KERN_SUCCESS) {
            failed = true;
            iterator = 0;
            return;
        }
        io_iterator_t handle = iterator;
        // If the vector cannot grow, the temporary guard still releases the iterator while the
        // exception passes.
        guards.push_back(ScopeGuard([handle] { IOObjectRelease(handle); }));
    }

    // The next matching device with one reference for the caller, or null.
    IOUSBDeviceInterface300** Next() {
        if (failed) return nullptr;
        for (;;) {
            io_service_t service = IOIteratorNext(iterator);
            if (service == 0) return nullptr;

            IOCFPlugInInterface** plugin = nullptr;
            SInt32 score = 0;
            kern_return_t status = IOCreatePlugInInterfaceForService(
                service, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plugin, &score);
            // A service without a plug-in is passed over, so it does not end the enumeration for
            // the devices behind it.
            if (status != KERN_SUCCESS || plugin == nullptr) {
                IOObjectRelease(service);
                continue;
            }
            try {
                KernReturnChecker(94, "./enumerator") = IOObjectRelease(service);
            } catch (...) {
                (*plugin)->Release(plugin);
                throw;
            }

            IOUSBDeviceInterface300** device = nullptr;
            HRESULT result =
                (*plugin)->QueryInterface(plugin, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID300),
                                          reinterpret_cast<LPVOID*>(&device));
            (*plugin)->Release(plugin);
            // The device interface holds its own reference, so it outlives the plug-in released
            // above.
            if (result == S_OK && device != nullptr) return device;
        }
    }

  private:
    static void AddId(CFMutableDictionaryRef matching, CFStringRef key, int32_t id) {
        // An id outside 1 to 65535 adds no key, so the lookup is not narrowed by it: 1240 is
        // added, 0 and 65536 are not.
        if (id < 1 || id > 0xFFFF) return;  // any
        CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &id);
        if (number == nullptr) throw std::bad_alloc();
        CFDictionaryAddValue(matching, key, number);
        // The dictionary retains the number, so only the reference from the create call is given
        // back.
        CFRelease(number);
    }

    std::vector<ScopeGuard> guards;
    io_iterator_t iterator = 0;
    bool failed = false;
};

}  // namespace
}  // namespace IOKitExtensions

#endif
