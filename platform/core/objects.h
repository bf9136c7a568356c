// The object table: every object the core hands out, found by the address or the handle number
// its holder has, with its reference count. Private to the platform core.
//
// A reference is given back one way only, Release(). The last one takes the object out of the
// table; what it holds on the bus is given back without the lock; then it is freed, or kept
// until the process ends under quarantine, so that a later misuse is recorded instead of
// touching freed memory.
#ifndef PLATFORM_CORE_OBJECTS_H
#define PLATFORM_CORE_OBJECTS_H

#include "platform/bus.h"

#include <IOKit/IOKitLib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform::core {

// The object table's lock. It guards lookups and a few field writes, never a bus call, so a
// wait for it is short: the flag is taken with one atomic exchange, and while another thread
// holds it the processor is yielded. On the path of every transfer it costs a tenth of a mutex.
class TableLock {
  public:
    void lock() noexcept {
        while (held_.exchange(true, std::memory_order_acquire))
            while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> held_{false};
};

using Lock = std::unique_lock<TableLock>;

enum class Kind : uint8_t { Number, Dictionary, Iterator, Service, PlugIn, Device, Interface };

// What an object's name is made of (see platform/inspect.h). The text itself is made only when
// the log, a fault rule or a record asks for it, and without the lock: it asks the bus device
// for its name.
struct Label {
    static Label Fixed(const char* text) {
        Label label;
        label.text = text;
        return label;
    }
    static Label NeverIssued(io_object_t handle) {
        Label label;
        label.neverIssued = true;
        label.number = handle;
        return label;
    }
    static Label Of(Kind kind, std::shared_ptr<BusDevice> device, int64_t number = -1) {
        Label label;
        label.kind = kind;
        label.device = std::move(device);
        label.number = number;
        return label;
    }

    const char* text = nullptr;  // a fixed text
    bool neverIssued = false;    // "#N" for a handle never issued, N in number
    Kind kind = Kind::Number;
    std::shared_ptr<BusDevice> device;  // an iterator's is null when it lists devices
    int64_t number = -1;                // the interface's position; -1 for the device itself

    std::string Text() const;
};

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    virtual Label Describe() const = 0;
    // Under the lock, as the last reference goes.
    virtual void Detach() {}
    // Without the lock, once, after Detach: gives back what the object holds on the bus.
    virtual void Drop() {}

    const Kind kind;
    uint32_t refs = 1;  // under the lock
    uintptr_t key = 0;  // the address or handle number it is found by
};

// Handles name registry objects; every other object is found by an address.
constexpr bool ByHandle(Kind kind) {
    return kind == Kind::Iterator || kind == Kind::Service;
}

struct Table {
    // Lookups, under the lock: the live object at this address or handle, or null. The typed
    // ones also give null for an object of another kind.
    Object* At(const void* address) {
        const uintptr_t key = KeyOf(address);
        if (key == lastKey) return lastFound;  // the calls of a transfer name one object
        Object* found = Find(byAddress, key);
        if (found != nullptr) lastKey = key, lastFound = found;
        return found;
    }
    Object* AtHandle(io_object_t handle) const { return Find(byHandle, handle); }
    template <typename T>
    T* At(const void* address) {
        return Typed<T>(At(address));
    }
    template <typename T>
    T* AtHandle(io_object_t handle) const {
        return Typed<T>(AtHandle(handle));
    }

    static uintptr_t KeyOf(const void* address) { return reinterpret_cast<uintptr_t>(address); }

    TableLock mutex;
    std::unordered_map<uintptr_t, std::unique_ptr<Object>> byAddress;
    uintptr_t lastKey = 0;  // the address last found, while its object is in byAddress
    Object* lastFound = nullptr;
    std::unordered_map<uintptr_t, std::unique_ptr<Object>> byHandle;
    uint32_t nextHandle = 1;

    // Kept under quarantine.
    bool quarantine = false;
    std::vector<std::unique_ptr<Object>> graveyard;                      // found by address
    std::unordered_map<uintptr_t, std::unique_ptr<Object>> deadHandles;  // by handle number

  private:
    using Map = std::unordered_map<uintptr_t, std::unique_ptr<Object>>;
    static Object* Find(const Map& map, uintptr_t key) {
        auto it = map.find(key);
        return it == map.end() ? nullptr : it->second.get();
    }
    template <typename T>
    static T* Typed(Object* object) {
        return object != nullptr && object->kind == T::kKind ? static_cast<T*>(object) : nullptr;
    }
};

// Lives until the process ends: the library still releases objects from its exit handlers.
inline Table& Objects() {
    static Table* table = new Table;
    return *table;
}

// What to call the object at an address or handle, live or (under quarantine) dead, under the
// lock. An address nothing is known of is a "dead object", a handle never issued is "#N".
// DescribeBuried looks among the dead only: for a call that found no live object of its kind.
Label DescribeAt(const void* address, bool searchGraveyard);
Label DescribeBuried(const void* address);
Label DescribeHandle(io_object_t handle);

// The same as text, taking the lock itself: for the call log and the fault rules.
std::string NameAt(const void* address, bool searchGraveyard);
std::string NameOfHandle(io_object_t handle);

// The name of a COM object for the call log and the fault rules, made when asked.
inline auto NameOfCom(const void* self) {
    return [self] { return NameAt(self, true); };
}

// Enters an object into the table under the lock; may throw std::bad_alloc, and then the table
// is as it was. Publish files it by address, which its holder then has; Register gives it a new
// handle number.
void Publish(Lock& lock, std::unique_ptr<Object> object, const void* address);
io_object_t Register(Lock& lock, std::unique_ptr<Object> object);

// The one way a reference is given back. Called under the lock; returns with it let go, and
// with the references left.
uint32_t Release(Lock& lock, Object& object);

// A COM object: its holder has the address of its pointer to the function table (a Functions**),
// and the core finds the object by that address.
template <typename Functions, Kind K>
struct ComObject : Object {
    static constexpr Kind kKind = K;
    explicit ComObject(const Functions& f) : Object(K), functions(&f) {}
    void* Address() { return &functions; }
    const Functions* functions;
};

// The IUnknown entries every COM table shares.
ULONG ComAddRef(void* self);
ULONG ComRelease(void* self);
HRESULT NoOtherInterface(void* self, REFIID iid, LPVOID* ppv);

// For the test view.
std::vector<Label> LiveLabels();
void SetQuarantine(bool on);

}  // namespace platform::core

#endif
