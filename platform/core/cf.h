// CoreFoundation objects as the rest of the core sees them: the numbers and dictionaries of
// matching, and the constant UUIDs. Private to the platform core.
#ifndef PLATFORM_CORE_CF_H
#define PLATFORM_CORE_CF_H

#include "objects.h"

#include <CoreFoundation/CoreFoundation.h>

#include <array>
#include <string>

namespace platform::core {

struct Number : Object {
    static constexpr Kind kKind = Kind::Number;
    explicit Number(SInt32 v) : Object(kKind), value(v) {}
    Label Describe() const override { return Label::Of(kKind, nullptr); }
    SInt32 value;
};

// Room for the keys a matching dictionary takes, so that adding one never allocates.
struct Dictionary : Object {
    static constexpr Kind kKind = Kind::Dictionary;
    explicit Dictionary(const char* cls) : Object(kKind), className(cls) {}
    Label Describe() const override { return Label::Of(kKind, nullptr); }
    // Gives back the references to its values.
    void Drop() override;

    // The number under this key, under the lock; null when there is none.
    const Number* Find(const char* key) const;

    struct Entry {
        const char* key = nullptr;
        const void* value = nullptr;
    };
    std::string className;
    std::array<Entry, 8> entries{};
    size_t used = 0;
};

// The constant UUIDs the core answers to, compared by value.
enum class KnownUUID {
    PlugInInterface,        // kIOCFPlugInInterfaceID
    DeviceUserClient,       // kIOUSBDeviceUserClientTypeID
    InterfaceUserClient,    // kIOUSBInterfaceUserClientTypeID
    DeviceInterface300,     // kIOUSBDeviceInterfaceID300
    InterfaceInterface300,  // kIOUSBInterfaceInterfaceID300
};
bool Is(KnownUUID known, const CFUUIDBytes& bytes);
bool Is(KnownUUID known, CFUUIDRef uuid);

}  // namespace platform::core

#endif
