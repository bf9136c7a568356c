// The CoreFoundation names: numbers, matching dictionaries, constant UUIDs, CFRetain and
// CFRelease.
#include "cf.h"

#include "boundary.h"
#include "instrument.h"

#include <IOKit/IOCFPlugIn.h>
#include <IOKit/usb/IOUSBLib.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <type_traits>

namespace platform::core {
namespace {

// The UUID macros of the headers, read as the byte values they name.
#define CFUUIDGetConstantUUIDWithBytes(allocator, ...) \
    CFUUIDBytes {                                      \
        __VA_ARGS__                                    \
    }
constexpr CFUUIDBytes kKnown[] = {
    kIOCFPlugInInterfaceID,     kIOUSBDeviceUserClientTypeID,  kIOUSBInterfaceUserClientTypeID,
    kIOUSBDeviceInterfaceID300, kIOUSBInterfaceInterfaceID300,
};
#undef CFUUIDGetConstantUUIDWithBytes

bool Same(const CFUUIDBytes& a, const void* b) {
    return std::memcmp(&a, b, sizeof a) == 0;
}

// Interned constant UUIDs, in a fixed table that starts with the known ones: a lookup takes no
// lock, and making one never allocates and so never fails. Entries below used never change.
class ConstantUUIDs {
  public:
    constexpr ConstantUUIDs()
        : table_{kKnown[0], kKnown[1], kKnown[2], kKnown[3], kKnown[4]}, used_(std::size(kKnown)) {
        static_assert(std::size(kKnown) == 5);
    }

    CFUUIDRef Get(const CFUUIDBytes& wanted) {
        size_t used = used_.load(std::memory_order_acquire);
        for (size_t i = 0; i < used; ++i)
            if (Same(wanted, &table_[i])) return Ref(i);
        std::lock_guard<std::mutex> lock(adding_);
        used = used_.load(std::memory_order_relaxed);
        for (size_t i = 0; i < used; ++i)
            if (Same(wanted, &table_[i])) return Ref(i);
        if (used == std::size(table_)) return nullptr;
        table_[used] = wanted;
        used_.store(used + 1, std::memory_order_release);
        return Ref(used);
    }

  private:
    CFUUIDRef Ref(size_t i) const { return reinterpret_cast<CFUUIDRef>(&table_[i]); }

    CFUUIDBytes table_[32];
    std::atomic<size_t> used_;
    std::mutex adding_;
};

// Constant-initialized and trivially destructible: usable before and after everything else.
ConstantUUIDs g_uuids;
static_assert(std::is_trivially_destructible_v<ConstantUUIDs>);

}  // namespace

bool Is(KnownUUID known, const CFUUIDBytes& bytes) {
    return Same(kKnown[static_cast<size_t>(known)], &bytes);
}

bool Is(KnownUUID known, CFUUIDRef uuid) {
    return uuid != nullptr && Same(kKnown[static_cast<size_t>(known)], uuid);
}

const Number* Dictionary::Find(const char* key) const {
    for (size_t i = 0; i < used; ++i)
        if (std::strcmp(entries[i].key, key) == 0) return Objects().At<Number>(entries[i].value);
    return nullptr;
}

void Dictionary::Drop() {
    Table& table = Objects();
    for (size_t i = 0; i < used; ++i) {
        Lock lock(table.mutex);
        if (Object* held = table.At(entries[i].value))
            Release(lock, *held);
        else
            RecordMisuse(Op::CFRelease, Label::Fixed("dead object"));
    }
    used = 0;
}

}  // namespace platform::core

using namespace platform::core;

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3,
                                         UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9,
                                         UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14,
                                         UInt8 b15) {
    return g_uuids.Get({b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15});
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
    CFUUIDBytes bytes{};
    if (uuid != nullptr) std::memcpy(&bytes, uuid, sizeof bytes);
    return bytes;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
    IOReturn status = 0;
    if (Counted(Op::CFNumberCreate) && Intercept(Op::CFNumberCreate, "number", &status))
        return nullptr;
    if (type != kCFNumberSInt32Type || valuePtr == nullptr) return nullptr;
    return BoundaryOr<CFNumberRef>(nullptr, [&] {
        SInt32 value;
        std::memcpy(&value, valuePtr, sizeof value);
        auto number = std::make_unique<Number>(value);
        const void* address = number.get();
        Table& table = Objects();
        Lock lock(table.mutex);
        Publish(lock, std::move(number), address);
        return static_cast<CFNumberRef>(address);
    });
}

CFMutableDictionaryRef IOServiceMatching(const char* name) {
    IOReturn status = 0;
    if (Counted(Op::IOServiceMatching) &&
        Intercept(
            Op::IOServiceMatching, "dictionary",
            [name] { return std::string(name ? name : "(null)"); }, &status))
        return nullptr;
    if (name == nullptr) return nullptr;
    return BoundaryOr<CFMutableDictionaryRef>(nullptr, [&] {
        auto dict = std::make_unique<Dictionary>(name);
        void* address = dict.get();
        Table& table = Objects();
        Lock lock(table.mutex);
        Publish(lock, std::move(dict), address);
        return static_cast<CFMutableDictionaryRef>(address);
    });
}

void CFDictionaryAddValue(CFMutableDictionaryRef dictRef, const void* key, const void* value) {
    // Nothing can be reported from here, so a fault rule never takes the work away.
    IOReturn ignored = 0;
    if (Counted(Op::CFDictionaryAddValue))
        Intercept(
            Op::CFDictionaryAddValue, "dictionary",
            [key] { return std::string(key ? static_cast<const char*>(key) : "(null)"); },
            &ignored);
    BoundaryQuiet([&] {
        Table& table = Objects();
        Lock lock(table.mutex);
        Dictionary* dict = table.At<Dictionary>(dictRef);
        if (dict == nullptr || key == nullptr || value == nullptr) {
            RecordMisuse(Op::CFDictionaryAddValue, Label::Fixed("dictionary"));
            return;
        }
        const char* text = static_cast<const char*>(key);
        for (size_t i = 0; i < dict->used; ++i)
            if (std::strcmp(dict->entries[i].key, text) == 0) return;
        Object* held = table.At(value);
        if (held == nullptr || dict->used == dict->entries.size()) {
            RecordMisuse(Op::CFDictionaryAddValue, Label::Fixed("dictionary"));
            return;
        }
        ++held->refs;
        dict->entries[dict->used++] = {text, value};
    });
}

CFTypeRef CFRetain(CFTypeRef object) {
    IOReturn ignored = 0;
    if (Counted(Op::CFRetain)) Intercept(Op::CFRetain, "cf", &ignored);
    BoundaryQuiet([&] {
        Table& table = Objects();
        Lock lock(table.mutex);
        if (Object* held = table.At(object)) ++held->refs;
    });
    return object;
}

void CFRelease(CFTypeRef object) {
    IOReturn ignored = 0;
    if (Counted(Op::CFRelease))
        Intercept(
            Op::CFRelease, [object] { return NameAt(object, false); }, &ignored);
    BoundaryQuiet([&] {
        Table& table = Objects();
        Lock lock(table.mutex);
        if (Object* held = table.At(object))
            Release(lock, *held);
        else
            RecordMisuse(Op::CFRelease, Label::Fixed("dead object"));
    });
}

}  // extern "C"
