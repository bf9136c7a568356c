// The IOKit and CoreFoundation names the library uses, implemented once over platform::Bus.
//
// Every entry point is a C function: nothing is thrown out of it. Object bookkeeping is under
// one lock; bus calls are made without it, so a blocking transfer holds up nobody else.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/IOCFPlugIn.h>
#include <IOKit/usb/IOUSBLib.h>

#include "platform/bus.h"
#include "core_state.h"

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace platform::core {

// Maps an operation to the name used in the log, in misuse records and in fault rules. The names
// are read by position, so their order must follow the enumerators of Op. An Op::Count value would
// index one past the end.
const char* OpName(Op op) {
    static const char* const names[] = {
        "IOServiceMatching",
        "CFNumberCreate",
        "CFDictionaryAddValue",
        "CFRetain",
        "CFRelease",
        "IOServiceGetMatchingServices",
        "IOIteratorNext",
        "IOObjectRelease",
        "IOCreatePlugInInterfaceForService",
        "QueryInterface",
        "AddRef",
        "Release",
        "USBDeviceOpen",
        "USBDeviceClose",
        "GetDeviceVendor",
        "GetDeviceProduct",
        "GetConfigurationDescriptorPtr",
        "SetConfiguration",
        "CreateInterfaceIterator",
        "USBInterfaceOpen",
        "USBInterfaceClose",
        "GetPipeProperties",
        "ClearPipeStall",
        "WritePipeTO",
        "ReadPipeTO",
    };
    // Catches an operation added without its name, but not two names swapped: the count would
    // still agree while logs and rules named the wrong call.
    static_assert(sizeof(names) / sizeof(names[0]) == static_cast<size_t>(Op::Count));
    return names[static_cast<size_t>(op)];
}

// The state is created on first use and never destroyed, so a release made while the process is
// shutting down still finds its tables and its mutex.
State& S() {
    static State* state = new State;
    return *state;
}

namespace {

using Lock = std::unique_lock<std::mutex>;

// An object's name for the log and the rules: a text as it is, or a function that makes it.
template <typename Name>
std::string ObjectName(const Name& name) noexcept try {
    // The choice is made at compile time, so a plain text, which cannot be called, never has to
    // compile as a function.
    if constexpr (std::is_invocable_v<const Name&>)
        return name();
    else
        return std::string(name);
} catch (...) {
    return std::string();
}

// Counts and logs a call and applies the first matching fault rule. Returns true with *status
// set when the call is to give that status. The object's name (a string, or a function that
// makes it) and detail are only made while the log is on or a rule is set: a plain call pays
// for neither. Never throws: a release must still be done when memory runs out, so only the
// log entry is lost.
template <typename Name, typename Detail>
bool Hook(Op op, const Name& name, Detail detail, IOReturn* status) noexcept {
    {
        // The lock is held only for the count and the quick test. It must be free again before the
        // name is made, because the name functions for COM objects take the same non-recursive
        // mutex.
        Lock lock(S().mutex);
        ++S().counts[static_cast<size_t>(op)];
        if (!S().logging && S().rules.empty()) return false;
    }
    const std::string object = ObjectName(name);
    std::function<void()> before;
    bool inject = false;
    {
        Lock lock(S().mutex);
        if (S().logging) {
            try {
                // The detail is made with the lock held, so a detail function must not take the
                // state lock itself.
                S().log.push_back({OpName(op), object, detail()});
            } catch (...) {
            }
        }
        // Rules are tried in order and at most one is applied. A rule that matches the call but
        // not yet its nth count lets the search go on to later rules.
        for (State::Rule& rule : S().rules) {
            if (rule.fault.op != OpName(op)) continue;
            if (!rule.fault.object.empty() && rule.fault.object != object) continue;
            ++rule.seen;
            // An nth of 0 applies to each matching call. With nth 2, the first match makes seen 1
            // and is passed over, the second makes it 2 and applies, and the third makes it 3 and
            // is passed over again.
            if (rule.fault.nth != 0 && rule.seen != rule.fault.nth) continue;
            // Copying the function may need memory. If that fails the action is dropped, but the
            // rule's status still counts.
            try {
                before = rule.fault.before;
            } catch (...) {
            }
            *status = rule.fault.status;
            // A rule with status 0 only runs its action: the call then goes on as usual, since
            // there is no status to inject.
            inject = rule.fault.status != 0;
            break;
        }
    }
    // Runs without the lock, so the action may itself call into the library, for example to
    // release an object in the middle of another call. It must not throw, because Hook is noexcept
    // and an escaping exception ends the process.
    if (before) before();
    return inject;
}

// For calls with nothing to add to the log beyond the object's name.
template <typename Name>
bool Hook(Op op, const Name& name, IOReturn* status) noexcept {
    return Hook(
        op, name, [] { return std::string(); }, status);
}

// The Lock parameter is not used; it makes the caller show that it holds the state lock, which
// guards the misuse list. When memory runs out the record is dropped and the call goes on.
void RecordMisuse(Lock&, Op op, const std::string& what) noexcept {
    try {
        S().misuse.push_back(std::string(OpName(op)) + " " + what);
    } catch (...) {
    }
}

// Retires an object whose last reference went: it leaves the live set under the lock; what it
// holds on the bus is given back after the lock is let go.
void Bury(Lock& lock, std::unique_ptr<Tracked> dead) {
    // Drop must run unlocked: the device and interface objects take the same mutex inside it, and
    // giving back a bus handle may block. The caller has already taken the object out of its
    // table, so no lookup can reach it meanwhile.
    lock.unlock();
    dead->Drop();
    lock.lock();
    // Quarantine keeps the dead object's memory, so its address cannot be handed out again and a
    // later use of the stale pointer can still be named. If the push fails, dead still owns the
    // object and the reset below frees it.
    if (S().quarantine) {
        try {
            S().graveyard.push_back(std::move(dead));
        } catch (...) {
        }
    }
    // The lock is let go before the object is destroyed, and it stays released on return; callers
    // must not touch shared state after this call without locking again.
    lock.unlock();
    dead.reset();
}

// ----------------------------------------------------------------------------------------------
// CoreFoundation

// The constant UUIDs, in a fixed table: making one never allocates and so never fails.
struct ConstantUUIDs {
    // Separate from the state lock, so looking up a constant never waits for object bookkeeping.
    std::mutex mutex;
    // Callers are given addresses inside this array, so entries may be added but must never move,
    // change or be removed.
    std::array<CFUUIDBytes, 32> table{};
    size_t used = 0;
};

// Never destroyed, because the references handed out point into the table and must last as long as
// the process.
ConstantUUIDs& UUIDs() {
    static ConstantUUIDs* uuids = new ConstantUUIDs;
    return *uuids;
}

// The one CF value type that can be created here: a signed 32-bit number, used as a vendor or
// product filter in a matching dictionary.
struct Number : Tracked {
    Number(SInt32 v) : Tracked("number"), value(v) {}
    SInt32 value;
};

// Room for the keys a matching dictionary takes, so that adding one never allocates.
struct Dictionary : Tracked {
    explicit Dictionary(std::string cls) : Tracked("dictionary"), className(std::move(cls)) {}
    std::string className;
    // The value is counted through its tracked object, one reference for each entry. The key is
    // only a pointer to text, with no reference taken, so that text must outlive the dictionary.
    struct Entry {
        CFStringRef key = nullptr;
        CFTypeRef value = nullptr;
    };
    // The first used entries are filled and have distinct keys; a ninth key is turned away by
    // CFDictionaryAddValue.
    std::array<Entry, 8> entries{};
    size_t used = 0;

    const Number* Find(const char* key) const;
};

// A string reference is simply a pointer to zero-terminated text here, which is why keys can be
// compared with strcmp and need no entry in the live table.
const char* TextOf(const void* s) {
    return static_cast<const char*>(s);
}

// The state lock must be held, since the value is looked up in the live table. A key that is
// present but holds something other than a number gives null, the same as a missing key, so it
// puts no filter on the match.
const Number* Dictionary::Find(const char* key) const {
    for (size_t i = 0; i < used; ++i) {
        if (std::strcmp(TextOf(entries[i].key), key) != 0) continue;
        auto it = S().byAddress.find(entries[i].value);
        return it == S().byAddress.end() ? nullptr : dynamic_cast<const Number*>(it->second.get());
    }
    return nullptr;
}

// Looks up a live CF object by its address, under the lock.
template <typename T>
T* LiveCF(const void* address) {
    auto it = S().byAddress.find(address);
    if (it == S().byAddress.end()) return nullptr;
    return dynamic_cast<T*>(it->second.get());
}

// ----------------------------------------------------------------------------------------------
// Registry objects: iterators and services

struct Seed {
    std::shared_ptr<BusDevice> device;
    int interfaceIndex = -1;  // -1: the device itself
};

std::string DeviceName(const BusDevice& device) {
    return device.Name();
}

// For a device named cam, index -1 gives "device:cam" and index 2 gives "interface:cam/2". Fault
// rules compare against the whole text, so a change of format changes which rules match.
std::string SeedName(const Seed& seed) {
    std::string name = DeviceName(*seed.device);
    if (seed.interfaceIndex < 0) return "device:" + name;
    return "interface:" + name + "/" + std::to_string(seed.interfaceIndex);
}

struct Service : Tracked {
    // The base is built before the member, so the name is read from s while it still holds the
    // device; only then is s moved.
    explicit Service(Seed s) : Tracked("service:" + SeedName(s)), seed(std::move(s)) {}
    Seed seed;
};

// A fixed list taken when the iterator was made: devices that come or go later do not change it.
// The position next never passes the size of seeds.
struct Iterator : Tracked {
    Iterator(std::string n, std::vector<Seed> s) : Tracked(std::move(n)), seeds(std::move(s)) {}
    std::vector<Seed> seeds;
    size_t next = 0;
};

// Registers an object under a new handle; 0 when memory runs out.
io_object_t Register(Lock&, std::unique_ptr<Tracked> object) {
    try {
        uint32_t handle = S().nextHandle++;
        // Handle 0 means no object to callers, so it is skipped: if the counter gives 0, the next
        // value, 1, is used instead.
        if (handle == 0) handle = S().nextHandle++;
        S().byHandle.emplace(handle, std::move(object));
        return handle;
    } catch (...) {
        return 0;
    }
}

// Names for logs and records; empty when memory runs out, so that the call still goes on.
std::string HandleName(Lock&, io_object_t handle) noexcept try {
    auto it = S().byHandle.find(handle);
    if (it != S().byHandle.end()) return it->second->name;
    auto dead = S().deadHandles.find(handle);
    if (dead != S().deadHandles.end()) return dead->second;
    return "#" + std::to_string(handle);
} catch (...) {
    return std::string();
}

template <typename T>
T* LiveHandle(Lock&, io_object_t handle) {
    auto it = S().byHandle.find(handle);
    if (it == S().byHandle.end()) return nullptr;
    // A handle of the wrong kind, such as an iterator where a service is wanted, gives null and is
    // treated like one that does not exist.
    return dynamic_cast<T*>(it->second.get());
}

// ----------------------------------------------------------------------------------------------
// COM objects: plug-ins, device interfaces, interface interfaces

// A caller holds the address of table (a Table**); the core finds the object by that address.
template <typename Table>
struct ComObject : Tracked {
    ComObject(std::string n, const Table* t)
        : Tracked(std::move(n)), table(const_cast<Table*>(t)) {}
    Table** Ref() { return &table; }
    // Has to return the same address as Ref(), because a buried object is recognised by comparing
    // this with the pointer the caller still holds.
    const void* Address() const override { return &table; }
    Table* table;
};

// The shared handle of the device's current open, or a new open.
IOReturn AcquireHandle(const std::shared_ptr<BusDevice>& device, std::shared_ptr<BusHandle>* out) {
    {
        Lock lock(S().mutex);
        *out = device->core.handle.lock();
        // The device only keeps a weak reference, so the bus handle lives exactly as long as some
        // open device or claimed interface holds it. While one does, further opens share it.
        if (*out) return kIOReturnSuccess;
    }
    std::shared_ptr<BusHandle> fresh;
    IOReturn status = device->Open(&fresh);
    if (status != kIOReturnSuccess) return status;
    // A bus that reports success but gives no handle is treated as a failure, so callers may rely
    // on a handle whenever the status is success.
    if (!fresh) return kIOReturnError;
    Lock lock(S().mutex);
    *out = device->core.handle.lock();
    // The open ran without the lock, so another thread may have stored its own handle meanwhile.
    // Checking again makes both threads end up with the same one.
    if (!*out) {
        device->core.handle = fresh;
        *out = std::move(fresh);
        return kIOReturnSuccess;
    }
    // The surplus handle is dropped unlocked, because closing it is a bus operation.
    lock.unlock();
    fresh.reset();  // another thread opened it first; share that one
    return kIOReturnSuccess;
}

// The object a caller talks to about a whole device. At most one such object at a time may have a
// given device open, which core.openedByDevice records; the bus handle beneath may still be shared
// with claimed interfaces.
struct DeviceObject : ComObject<IOUSBDeviceInterface300> {
    DeviceObject(std::shared_ptr<BusDevice> d);
    void Drop() override {
        // Covers a last release without a USBDeviceClose: the device is marked free for another
        // opener, then the handle goes without the lock, since it may be the last one.
        if (open) {
            Lock lock(S().mutex);
            device->core.openedByDevice = false;
            lock.unlock();
            open.reset();
        }
    }
    std::shared_ptr<BusDevice> device;
    std::shared_ptr<BusHandle> open;                    // while this interface has the device open
    // Callers keep raw pointers into these vectors, so an entry must not be replaced or resized
    // once it has been handed out.
    std::map<UInt8, std::vector<uint8_t>> descriptors;  // handed out; stay while the object lives
};

// The object for one interface of a device. The matching bit in core.claimedInterfaces is set
// while an interface object has it open or is opening it, so two objects for the same interface
// cannot both hold it.
struct InterfaceObject : ComObject<IOUSBInterfaceInterface300> {
    InterfaceObject(std::shared_ptr<BusDevice> d, uint8_t i);
    void Drop() override {
        if (claimed) {
            // The interface is given back on the bus before its bit is cleared, so nobody can pass
            // the bit test and try to claim it while it is still held. The handle goes last, as it
            // is needed for the release.
            claimed->ReleaseInterface(index);
            Lock lock(S().mutex);
            device->core.claimedInterfaces &= ~(uint64_t{1} << index);
            lock.unlock();
            claimed.reset();
        }
    }
    std::shared_ptr<BusDevice> device;
    uint8_t index;
    std::shared_ptr<BusHandle> claimed;  // while the interface is open
};

struct PlugInObject : ComObject<IOCFPlugInInterface> {
    PlugInObject(Seed s);
    Seed seed;
};

// The live object behind a COM handle, under the lock; null (and a misuse record) otherwise.
template <typename T>
T* LiveCom(Lock& lock, void* self, Op op) noexcept {
    auto it = S().byAddress.find(self);
    T* object = it == S().byAddress.end() ? nullptr : dynamic_cast<T*>(it->second.get());
    if (object == nullptr) {
        try {
            std::string what = "dead object";
            for (const auto& dead : S().graveyard)
                if (dead->Address() == self) what = dead->name;
            RecordMisuse(lock, op, what);
        } catch (...) {
        }
    }
    return object;
}

// Takes the state lock itself, so it must be called without it. Used as the lazy name for Hook,
// which asks for it only when a log or rule needs it.
std::string NameOfCom(void* self) noexcept try {
    Lock lock(S().mutex);
    auto it = S().byAddress.find(self);
    if (it != S().byAddress.end()) return it->second->name;
    for (const auto& dead : S().graveyard)
        if (dead->Address() == self) return dead->name;
    return "dead object";
} catch (...) {
    return std::string();
}

template <typename T>
void* Publish(std::unique_ptr<T> object) {
    // The reference is read before the object is moved into the table. The object itself does not
    // move, only its ownership, so the address stays right and doubles as the key for later
    // lookups.
    void* ref = object->Ref();
    Lock lock(S().mutex);
    S().byAddress.emplace(ref, std::move(object));
    return ref;
}

ULONG ComAddRef(void* self) {
    // A count has no room for an error status, so a fault rule can log or run its action here but
    // cannot stop the reference from being taken.
    IOReturn ignored = 0;
    Hook(
        Op::AddRef, [self] { return NameOfCom(self); }, &ignored);
    Lock lock(S().mutex);
    auto it = S().byAddress.find(self);
    if (it == S().byAddress.end()) {
        // NameOfCom locks the same mutex, so it has to be let go around the call and taken again
        // for the record.
        lock.unlock();
        std::string name = NameOfCom(self);
        lock.lock();
        RecordMisuse(lock, Op::AddRef, name);
        return 0;
    }
    return ++it->second->refs;
}

// Drops one reference and retires the object at zero. The work is done whatever a fault rule says,
// so an injected fault cannot leak an object. An address that is not live is recorded as misuse
// and gives 0.
ULONG ComRelease(void* self) {
    IOReturn ignored = 0;
    Hook(
        Op::Release, [self] { return NameOfCom(self); }, &ignored);
    Lock lock(S().mutex);
    auto it = S().byAddress.find(self);
    if (it == S().byAddress.end()) {
        lock.unlock();
        std::string name = NameOfCom(self);
        lock.lock();
        RecordMisuse(lock, Op::Release, name);
        return 0;
    }
    ULONG left = --it->second->refs;
    if (left == 0) {
        // Taken out of the table before the burial, so from here on other threads see the object
        // as gone, although its bus resources are given back only later.
        std::unique_ptr<Tracked> dead = std::move(it->second);
        S().byAddress.erase(it);
        Bury(lock, std::move(dead));
    }
    return left;
}

// A UUID reference points straight at its 16 bytes, so these can be compared in place. A null
// reference equals nothing.
bool SameUUID(const CFUUIDBytes& a, CFUUIDRef b) {
    return b != nullptr && std::memcmp(&a, b, sizeof a) == 0;
}

// -- plug-in -----------------------------------------------------------------------------------

HRESULT PlugInQueryInterface(void* self, REFIID iid, LPVOID* ppv) {
    IOReturn status = 0;
    if (Hook(
            Op::QueryInterface, [self] { return NameOfCom(self); }, &status)) {
        // A failing call leaves null in the result, so a caller that tests the pointer instead of
        // the status is not misled.
        if (ppv) *ppv = nullptr;
        return status;
    }
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    try {
        Seed seed;
        {
            Lock lock(S().mutex);
            PlugInObject* plugin = LiveCom<PlugInObject>(lock, self, Op::QueryInterface);
            if (plugin == nullptr) return E_POINTER;
            // The seed is copied under the lock; making the object must happen outside it, because
            // Publish takes the lock again.
            seed = plugin->seed;
        }
        if (seed.interfaceIndex < 0 && SameUUID(iid, kIOUSBDeviceInterfaceID300)) {
            *ppv = Publish(std::make_unique<DeviceObject>(seed.device));
            return S_OK;
        }
        if (seed.interfaceIndex >= 0 && SameUUID(iid, kIOUSBInterfaceInterfaceID300)) {
            *ppv = Publish(std::make_unique<InterfaceObject>(
                seed.device, static_cast<uint8_t>(seed.interfaceIndex)));
            return S_OK;
        }
        return E_NOINTERFACE;
    } catch (...) {
        *ppv = nullptr;
        return static_cast<HRESULT>(kIOReturnNoMemory);
    }
}

// Device and interface objects offer nothing beyond themselves, not even a second reference
// through this call.
HRESULT NoOtherInterface(void*, REFIID, LPVOID* ppv) {
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
}

// Filled by position, so the order must follow the members of the structure. The 1 and 0 are the
// version and revision, and any members after them are zero.
const IOCFPlugInInterface kPlugInTable = {nullptr, PlugInQueryInterface, ComAddRef, ComRelease, 1,
                                          0};

PlugInObject::PlugInObject(Seed s)
    : ComObject("plugin:" + SeedName(s), &kPlugInTable), seed(std::move(s)) {}

// -- device interface --------------------------------------------------------------------------

// Runs a device operation on a live device object; a fault rule may answer in its place.
template <typename Detail, typename Body>
IOReturn OnDevice(void* self, Op op, Detail detail, Body body) {
    IOReturn status = 0;
    if (Hook(
            op, [self] { return NameOfCom(self); }, detail, &status))
        return status;
    try {
        DeviceObject* object;
        {
            Lock lock(S().mutex);
            object = LiveCom<DeviceObject>(lock, self, op);
            if (object == nullptr) return kIOReturnBadArgument;
        }
        // The caller's reference keeps the object alive for the call.
        return body(object);
    } catch (const std::bad_alloc&) {
        return kIOReturnNoMemory;
    } catch (...) {
        return kIOReturnError;
    }
}

auto NoDetail() {
    return [] { return std::string(); };
}

// Claims the right to open first and then opens the bus handle without the lock. A second opener
// is refused at once, even while the first is still waiting for the bus.
IOReturn DeviceOpen(void* self) {
    return OnDevice(self, Op::USBDeviceOpen, NoDetail(), [](DeviceObject* object) -> IOReturn {
        {
            Lock lock(S().mutex);
            if (object->device->core.openedByDevice) return kIOReturnExclusiveAccess;
            object->device->core.openedByDevice = true;
        }
        std::shared_ptr<BusHandle> handle;
        IOReturn status = AcquireHandle(object->device, &handle);
        Lock lock(S().mutex);
        if (status != kIOReturnSuccess) {
            // The claim is undone when the bus refuses, so that a later attempt is not turned away
            // as exclusive access.
            object->device->core.openedByDevice = false;
            return status;
        }
        object->open = std::move(handle);
        return kIOReturnSuccess;
    });
}

IOReturn DeviceClose(void* self) {
    IOReturn injected = 0;
    // The fault status is only remembered. The close is carried out first, so a caller told that
    // closing failed still leaves the device free for the next open.
    bool inject = Hook(
        Op::USBDeviceClose, [self] { return NameOfCom(self); }, &injected);
    std::shared_ptr<BusHandle> closing;
    IOReturn status = kIOReturnSuccess;
    {
        Lock lock(S().mutex);
        DeviceObject* object = LiveCom<DeviceObject>(lock, self, Op::USBDeviceClose);
        if (object == nullptr) {
            status = kIOReturnBadArgument;
        } else if (!object->open) {
            status = kIOReturnNotOpen;
        } else {
            // Moved into a local so that the destructor, which may close the device, runs after
            // the lock is gone. The empty member makes a second close return kIOReturnNotOpen.
            closing = std::move(object->open);
            object->device->core.openedByDevice = false;
        }
    }
    closing.reset();  // closes the device unless a claimed interface still holds it
    return inject ? injected : status;
}

IOReturn DeviceVendor(void* self, UInt16* vendor) {
    return OnDevice(self, Op::GetDeviceVendor, NoDetail(), [vendor](DeviceObject* object) {
        if (vendor == nullptr) return kIOReturnBadArgument;
        *vendor = object->device->Vendor();
        return kIOReturnSuccess;
    });
}

IOReturn DeviceProduct(void* self, UInt16* product) {
    return OnDevice(self, Op::GetDeviceProduct, NoDetail(), [product](DeviceObject* object) {
        if (product == nullptr) return kIOReturnBadArgument;
        *product = object->device->Product();
        return kIOReturnSuccess;
    });
}

IOReturn DeviceConfigurationDescriptor(void* self, UInt8 index,
                                       IOUSBConfigurationDescriptorPtr* desc) {
    // Cleared before the fault rules run, so an injected failure cannot leave an old pointer with
    // the caller.
    if (desc) *desc = nullptr;
    return OnDevice(
        self, Op::GetConfigurationDescriptorPtr,
        [index] { return "index=" + std::to_string(index); },
        [index, desc](DeviceObject* object) -> IOReturn {
            if (desc == nullptr) return kIOReturnBadArgument;
            {
                Lock lock(S().mutex);
                // A repeated request for the same index returns the same address and asks the bus
                // only once. Failures are not kept, so the next call tries the bus again.
                auto it = object->descriptors.find(index);
                if (it != object->descriptors.end()) {
                    *desc = reinterpret_cast<IOUSBConfigurationDescriptorPtr>(it->second.data());
                    return kIOReturnSuccess;
                }
            }
            std::vector<uint8_t> raw;
            IOReturn status = object->device->ConfigurationDescriptor(index, &raw);
            if (status != kIOReturnSuccess) return status;
            // The caller reads the fixed part of the descriptor through the typed pointer, so
            // fewer bytes than that are refused.
            if (raw.size() < sizeof(IOUSBConfigurationDescriptor)) return kIOReturnError;
            Lock lock(S().mutex);
            // If another thread stored this index during the bus call, emplace keeps the earlier
            // entry and this copy is dropped, so a pointer already handed out stays valid.
            auto& kept = object->descriptors.emplace(index, std::move(raw)).first->second;
            *desc = reinterpret_cast<IOUSBConfigurationDescriptorPtr>(kept.data());
            return kIOReturnSuccess;
        });
}

IOReturn DeviceSetConfiguration(void* self, UInt8 value) {
    return OnDevice(
        self, Op::SetConfiguration, [value] { return std::to_string(value); },
        [value](DeviceObject* object) -> IOReturn {
            std::shared_ptr<BusHandle> handle;
            {
                Lock lock(S().mutex);
                // The copy keeps the bus handle alive for the transfer, even if another thread
                // closes the device meanwhile.
                handle = object->open;
            }
            if (!handle) return kIOReturnNotOpen;
            return handle->SetConfiguration(value);
        });
}

IOReturn DeviceCreateInterfaceIterator(void* self, IOUSBFindInterfaceRequest* req,
                                       io_iterator_t* iter) {
    if (iter) *iter = 0;
    return OnDevice(self, Op::CreateInterfaceIterator, NoDetail(),
                    [req, iter](DeviceObject* object) -> IOReturn {
                        if (req == nullptr || iter == nullptr) return kIOReturnBadArgument;
                        // Only the match-everything request is known here: the bus does not
                        // describe classes.
                        if (req->bInterfaceClass != kIOUSBFindInterfaceDontCare ||
                            req->bInterfaceSubClass != kIOUSBFindInterfaceDontCare ||
                            req->bInterfaceProtocol != kIOUSBFindInterfaceDontCare ||
                            req->bAlternateSetting != kIOUSBFindInterfaceDontCare)
                            return kIOReturnUnsupported;
                        uint8_t count = 0;
                        IOReturn status = object->device->InterfaceCount(&count);
                        if (status != kIOReturnSuccess) return status;
                        std::vector<Seed> seeds;
                        // Indexes stop at 63 because claimed interfaces are kept as bits of a
                        // 64-bit mask, where a shift by 64 or more is undefined. A count of 200
                        // would give seeds 0 to 63.
                        for (uint8_t i = 0; i < count && i < 64; ++i)
                            seeds.push_back({object->device, i});
                        auto iterator = std::make_unique<Iterator>(
                            "iterator:interfaces:" + DeviceName(*object->device), std::move(seeds));
                        Lock lock(S().mutex);
                        *iter = Register(lock, std::move(iterator));
                        return *iter == 0 ? kIOReturnNoMemory : kIOReturnSuccess;
                    });
}

// Filled by position. DeviceOpen and DeviceClose have the same signature, so swapping them would
// still compile and make each call do the other's work.
const IOUSBDeviceInterface300 kDeviceTable = {
    nullptr,
    NoOtherInterface,
    ComAddRef,
    ComRelease,
    DeviceOpen,
    DeviceClose,
    DeviceVendor,
    DeviceProduct,
    DeviceConfigurationDescriptor,
    DeviceSetConfiguration,
    DeviceCreateInterfaceIterator,
};

// Defined below the table because it needs its address. The name is built from *d in the base,
// which is initialised before d is moved into the member.
DeviceObject::DeviceObject(std::shared_ptr<BusDevice> d)
    : ComObject("device:" + DeviceName(*d), &kDeviceTable), device(std::move(d)) {}

// -- interface interface -----------------------------------------------------------------------

// Runs an operation that needs the interface open, with its bus handle, without the lock.
template <typename Detail, typename Body>
IOReturn OnOpenInterface(void* self, Op op, Detail detail, Body body) {
    IOReturn status = 0;
    if (Hook(
            op, [self] { return NameOfCom(self); }, detail, &status))
        return status;
    try {
        std::shared_ptr<BusHandle> handle;
        uint8_t index = 0;
        {
            Lock lock(S().mutex);
            InterfaceObject* object = LiveCom<InterfaceObject>(lock, self, op);
            if (object == nullptr) return kIOReturnBadArgument;
            handle = object->claimed;
            index = object->index;
        }
        if (!handle) return kIOReturnNotOpen;
        return body(*handle, index);
    } catch (const std::bad_alloc&) {
        return kIOReturnNoMemory;
    } catch (...) {
        return kIOReturnError;
    }
}

IOReturn InterfaceOpen(void* self) {
    IOReturn status = 0;
    if (Hook(
            Op::USBInterfaceOpen, [self] { return NameOfCom(self); }, &status))
        return status;
    try {
        InterfaceObject* object;
        {
            Lock lock(S().mutex);
            object = LiveCom<InterfaceObject>(lock, self, Op::USBInterfaceOpen);
            if (object == nullptr) return kIOReturnBadArgument;
            // Each interface has its own bit: index 3 gives the mask 8, so opening it does not get
            // in the way of interfaces 0 to 2.
            uint64_t bit = uint64_t{1} << object->index;
            if (object->device->core.claimedInterfaces & bit) return kIOReturnExclusiveAccess;
            // Set before the bus is asked, which reserves the interface while the lock is free for
            // the open and the claim.
            object->device->core.claimedInterfaces |= bit;
        }
        std::shared_ptr<BusHandle> handle;
        status = AcquireHandle(object->device, &handle);
        // Claiming needs a handle, so it is tried only after a successful open; whichever step
        // fails first decides the status.
        if (status == kIOReturnSuccess) status = handle->ClaimInterface(object->index);
        Lock lock(S().mutex);
        if (status != kIOReturnSuccess) {
            object->device->core.claimedInterfaces &= ~(uint64_t{1} << object->index);
            // After a failed claim the handle is still set, and its destruction on return may
            // close the device. The lock is let go before that.
            lock.unlock();
            return status;
        }
        object->claimed = std::move(handle);
        return kIOReturnSuccess;
    } catch (...) {
        return kIOReturnNoMemory;
    }
}

// As with the device, a fault rule changes only the status returned, never the work, so an
// interface is not left claimed by an injected failure.
IOReturn InterfaceClose(void* self) {
    IOReturn injected = 0;
    bool inject = Hook(
        Op::USBInterfaceClose, [self] { return NameOfCom(self); }, &injected);
    std::shared_ptr<BusHandle> closing;
    uint8_t index = 0;
    IOReturn status = kIOReturnSuccess;
    {
        Lock lock(S().mutex);
        InterfaceObject* object = LiveCom<InterfaceObject>(lock, self, Op::USBInterfaceClose);
        if (object == nullptr) {
            status = kIOReturnBadArgument;
        } else if (!object->claimed) {
            status = kIOReturnNotOpen;
        } else {
            closing = std::move(object->claimed);
            index = object->index;
            object->device->core.claimedInterfaces &= ~(uint64_t{1} << index);
        }
    }
    if (closing) closing->ReleaseInterface(index);
    // Closes the device if neither the device object nor another interface shares the handle.
    closing.reset();
    return inject ? injected : status;
}

IOReturn InterfacePipeProperties(void* self, UInt8 pipeRef, UInt8* direction, UInt8* number,
                                 UInt8* transferType, UInt16* maxPacketSize, UInt8* interval) {
    return OnOpenInterface(
        self, Op::GetPipeProperties, [pipeRef] { return "pipe=" + std::to_string(pipeRef); },
        [=](BusHandle& handle, uint8_t index) -> IOReturn {
            PipeInfo info;
            IOReturn status = handle.GetPipe(index, pipeRef, &info);
            if (status != kIOReturnSuccess) return status;
            // Each output may be null when the caller does not want it, and none is written unless
            // the bus call succeeds.
            if (direction) *direction = info.direction;
            if (number) *number = info.number;
            if (transferType) *transferType = info.transferType;
            if (maxPacketSize) *maxPacketSize = info.maxPacketSize;
            if (interval) *interval = info.interval;
            return kIOReturnSuccess;
        });
}

IOReturn InterfaceClearPipeStall(void* self, UInt8 pipeRef) {
    return OnOpenInterface(
        self, Op::ClearPipeStall, [pipeRef] { return "pipe=" + std::to_string(pipeRef); },
        [pipeRef](BusHandle& handle, uint8_t index) { return handle.ClearStall(index, pipeRef); });
}

IOReturn InterfaceWritePipe(void* self, UInt8 pipeRef, void* buf, UInt32 size, UInt32 noData,
                            UInt32 completion) {
    return OnOpenInterface(
        self, Op::WritePipeTO,
        [=] {
            return "pipe=" + std::to_string(pipeRef) + " size=" + std::to_string(size) + " " +
                   std::to_string(noData) + "/" + std::to_string(completion);
        },
        [=](BusHandle& handle, uint8_t index) -> IOReturn {
            // A null buffer is accepted with size 0, which lets a zero-length packet through to
            // the bus.
            if (buf == nullptr && size != 0) return kIOReturnBadArgument;
            return handle.Write(index, pipeRef, buf, size, noData, completion);
        });
}

IOReturn InterfaceReadPipe(void* self, UInt8 pipeRef, void* buf, UInt32* size, UInt32 noData,
                           UInt32 completion) {
    // The caller's size is both the room on the way in and the bytes placed on the way out. It is
    // saved here because the next step overwrites it, and the log and the body still need it.
    UInt32 asked = size ? *size : 0;
    // Nothing is placed until the bus says otherwise, also when a fault rule answers.
    if (size) *size = 0;
    return OnOpenInterface(
        self, Op::ReadPipeTO,
        [=] {
            return "pipe=" + std::to_string(pipeRef) + " size=" + std::to_string(asked) + " " +
                   std::to_string(noData) + "/" + std::to_string(completion);
        },
        [=](BusHandle& handle, uint8_t index) -> IOReturn {
            // Tested inside the body, so a missing size is reported only after faults, a dead
            // object and a closed interface have been dealt with.
            if (size == nullptr) return kIOReturnBadArgument;
            if (asked == 0) return kIOReturnSuccess;  // nothing to wait for
            if (buf == nullptr) return kIOReturnBadArgument;
            const UInt32 room = asked;
            *size = room;
            IOReturn status = handle.Read(index, pipeRef, buf, size, noData, completion);
            // Keeps the reported count within the caller's buffer. With room for 64, a bus that
            // reports 80 is cut to 64; a timeout with 20 placed keeps 20, while any other failure
            // ends with 0.
            if (*size > room) *size = room;
            // A read that ran out of time still reports what it placed.
            if (status != kIOReturnSuccess && status != kIOReturnTimeout &&
                status != kIOUSBTransactionTimeout)
                *size = 0;
            return status;
        });
}

// Filled by position, like the device table; open and close share a signature here too.
const IOUSBInterfaceInterface300 kInterfaceTable = {
    nullptr,
    NoOtherInterface,
    ComAddRef,
    ComRelease,
    InterfaceOpen,
    InterfaceClose,
    InterfacePipeProperties,
    InterfaceClearPipeStall,
    InterfaceWritePipe,
    InterfaceReadPipe,
};

InterfaceObject::InterfaceObject(std::shared_ptr<BusDevice> d, uint8_t i)
    : ComObject("interface:" + DeviceName(*d) + "/" + std::to_string(i), &kInterfaceTable),
      device(std::move(d)),
      index(i) {}

}  // namespace
}  // namespace platform::core

using namespace platform;
using namespace platform::core;

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const mach_port_t kIOMasterPortDefault = 0;

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3,
                                         UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9,
                                         UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14,
                                         UInt8 b15) {
    const CFUUIDBytes wanted = {b0, b1, b2,  b3,  b4,  b5,  b6,  b7,
                                b8, b9, b10, b11, b12, b13, b14, b15};
    ConstantUUIDs& uuids = UUIDs();
    std::lock_guard<std::mutex> lock(uuids.mutex);
    for (size_t i = 0; i < uuids.used; ++i)
        if (std::memcmp(&uuids.table[i], &wanted, sizeof wanted) == 0)
            return reinterpret_cast<CFUUIDRef>(&uuids.table[i]);
    // When all 32 places are taken a new UUID gives null, which SameUUID treats as equal to
    // nothing; those already in the table are still found.
    if (uuids.used == uuids.table.size()) return nullptr;
    uuids.table[uuids.used] = wanted;
    // Equal bytes always lead to the same entry, so references made here can also be compared as
    // pointers.
    return reinterpret_cast<CFUUIDRef>(&uuids.table[uuids.used++]);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
    CFUUIDBytes bytes{};
    // A null reference gives sixteen zero bytes instead of a crash.
    if (uuid != nullptr) std::memcpy(&bytes, uuid, sizeof bytes);
    return bytes;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
    IOReturn status = 0;
    if (Hook(Op::CFNumberCreate, "number", &status)) return nullptr;
    if (type != kCFNumberSInt32Type || valuePtr == nullptr) return nullptr;
    try {
        SInt32 value;
        // Copied byte by byte, so the caller's pointer need not be aligned for a 32-bit value.
        std::memcpy(&value, valuePtr, sizeof value);
        auto number = std::make_unique<Number>(value);
        // Read before the object is moved into the table; this address is both the key and the
        // reference the caller gets.
        const void* address = number.get();
        Lock lock(S().mutex);
        S().byAddress.emplace(address, std::move(number));
        return static_cast<CFNumberRef>(address);
    } catch (...) {
        return nullptr;
    }
}

// Starts a match with only a class name; filters are added with CFDictionaryAddValue. The name is
// not checked here: an unknown class shows only later, as an iterator with nothing in it.
CFMutableDictionaryRef IOServiceMatching(const char* name) {
    IOReturn status = 0;
    if (Hook(
            Op::IOServiceMatching, "dictionary",
            [name] { return std::string(name ? name : "(null)"); }, &status))
        return nullptr;
    if (name == nullptr) return nullptr;
    try {
        auto dict = std::make_unique<Dictionary>(name);
        void* address = dict.get();
        Lock lock(S().mutex);
        S().byAddress.emplace(address, std::move(dict));
        return static_cast<CFMutableDictionaryRef>(address);
    } catch (...) {
        return nullptr;
    }
}

// Adds a value only if its key is new; with a repeated key the first value stays and no reference
// is taken. A null argument, a value that is not live or a full dictionary is recorded as misuse
// and changes nothing.
void CFDictionaryAddValue(CFMutableDictionaryRef dictRef, const void* key, const void* value) {
    // Nothing can be reported from here, so a fault rule never takes the work away.
    IOReturn ignored = 0;
    try {
        Hook(
            Op::CFDictionaryAddValue, "dictionary",
            [&] { return std::string(key ? TextOf(key) : "(null)"); }, &ignored);
        Lock lock(S().mutex);
        Dictionary* dict = LiveCF<Dictionary>(dictRef);
        if (dict == nullptr || key == nullptr || value == nullptr) {
            RecordMisuse(lock, Op::CFDictionaryAddValue, "dictionary");
            return;
        }
        for (size_t i = 0; i < dict->used; ++i)
            if (std::strcmp(TextOf(dict->entries[i].key), TextOf(key)) == 0) return;
        Tracked* held = LiveCF<Tracked>(value);
        if (held == nullptr || dict->used == dict->entries.size()) {
            RecordMisuse(lock, Op::CFDictionaryAddValue, "dictionary");
            return;
        }
        // The dictionary's own reference, dropped when the dictionary dies. The caller may
        // therefore release a number as soon as it has been added.
        ++held->refs;
        dict->entries[dict->used++] = {static_cast<CFStringRef>(key), value};
    } catch (...) {
    }
}

// Hands back the same pointer whether or not the object is known. Null or an unknown address
// changes no count.
CFTypeRef CFRetain(CFTypeRef object) {
    IOReturn ignored = 0;
    try {
        Hook(Op::CFRetain, "cf", &ignored);
        Lock lock(S().mutex);
        if (Tracked* t = LiveCF<Tracked>(object)) ++t->refs;
    } catch (...) {
    }
    return object;
}

}  // extern "C"

namespace platform::core {
namespace {

// Drops one reference of a CF object; a dictionary's last one drops what it holds.
void ReleaseCF(Lock& lock, const void* object) {
    auto it = S().byAddress.find(object);
    if (it == S().byAddress.end()) {
        RecordMisuse(lock, Op::CFRelease, "dead object");
        return;
    }
    if (--it->second->refs != 0) return;
    std::unique_ptr<Tracked> dead = std::move(it->second);
    // Erased before the entries are released, because the recursive calls below erase from the
    // same table.
    S().byAddress.erase(it);
    if (auto* dict = dynamic_cast<Dictionary*>(dead.get())) {
        for (size_t i = 0; i < dict->used; ++i) ReleaseCF(lock, dict->entries[i].value);
        // A dictionary kept in the graveyard must not go on listing values whose references it has
        // given up.
        dict->used = 0;
    }
    if (S().quarantine) {
        try {
            S().graveyard.push_back(std::move(dead));
        } catch (...) {
        }
    }
}

}  // namespace
}  // namespace platform::core

extern "C" {

void CFRelease(CFTypeRef object) {
    IOReturn ignored = 0;
    try {
        std::string name = "dead object";
        {
            Lock lock(S().mutex);
            auto it = S().byAddress.find(object);
            // The name is copied out under the lock, since another thread may release the object
            // before Hook uses it.
            if (it != S().byAddress.end()) name = it->second->name;
        }
        Hook(Op::CFRelease, name, &ignored);
        Lock lock(S().mutex);
        ReleaseCF(lock, object);
    } catch (...) {
    }
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching,
                                           io_iterator_t* existing) {
    if (existing) *existing = 0;
    IOReturn status = 0;
    std::string className;
    bool hasVendor = false, hasProduct = false;
    SInt32 vendor = 0, product = 0;
    try {
        {
            Lock lock(S().mutex);
            // Everything needed from the dictionary is copied now, because its reference is given
            // up before the bus is searched and that may destroy it.
            if (Dictionary* dict = LiveCF<Dictionary>(matching)) {
                className = dict->className;
                if (const Number* n = dict->Find(kUSBVendorID)) hasVendor = true, vendor = n->value;
                if (const Number* n = dict->Find(kUSBProductID))
                    hasProduct = true, product = n->value;
            }
        }
        auto describe = [&] {
            std::string text = className;
            if (hasVendor) text += " idVendor=" + std::to_string(vendor);
            if (hasProduct) text += " idProduct=" + std::to_string(product);
            return text;
        };
        bool inject = Hook(Op::IOServiceGetMatchingServices, "dictionary", describe, &status);
        {
            // Takes over the caller's reference whatever happens next.
            Lock lock(S().mutex);
            if (matching == nullptr || LiveCF<Dictionary>(matching) == nullptr) {
                RecordMisuse(lock, Op::IOServiceGetMatchingServices, "dictionary");
                return kIOReturnBadArgument;
            }
            // This happens before the fault status and the missing output pointer are looked at,
            // so in those cases too the caller must not release the dictionary again.
            ReleaseCF(lock, matching);
        }
        if (inject) return status;
        if (existing == nullptr) return kIOReturnBadArgument;
        std::vector<Seed> seeds;
        // Any other class name finds nothing, which is still a success with an empty iterator.
        // Without filters each device on the bus matches; with both, vendor and product must
        // agree.
        if (className == kIOUSBDeviceClassName) {
            for (auto& device : TheBus().Devices()) {
                if (hasVendor && device->Vendor() != vendor) continue;
                if (hasProduct && device->Product() != product) continue;
                seeds.push_back({device, -1});
            }
        }
        auto iterator = std::make_unique<Iterator>("iterator:devices", std::move(seeds));
        Lock lock(S().mutex);
        *existing = Register(lock, std::move(iterator));
        return *existing == 0 ? kIOReturnNoMemory : kIOReturnSuccess;
    } catch (...) {
        return kIOReturnNoMemory;
    }
}

io_object_t IOIteratorNext(io_iterator_t iteratorHandle) {
    try {
        std::string name;
        {
            Lock lock(S().mutex);
            name = HandleName(lock, iteratorHandle);
        }
        IOReturn status = 0;
        // An injected fault looks like the end of the list, and the position does not move, so the
        // same item comes on the next call.
        if (Hook(Op::IOIteratorNext, name, &status)) return 0;
        Lock lock(S().mutex);
        Iterator* iterator = LiveHandle<Iterator>(lock, iteratorHandle);
        if (iterator == nullptr) {
            RecordMisuse(lock, Op::IOIteratorNext, name);
            return 0;
        }
        if (iterator->next >= iterator->seeds.size()) return 0;
        // Each call makes a new service with its own copy of the seed, so a service stays usable
        // after its iterator is released.
        auto service = std::make_unique<Service>(iterator->seeds[iterator->next]);
        io_object_t handle = Register(lock, std::move(service));
        // Moves on only once the service has a handle, so running out of memory does not skip an
        // item.
        if (handle != 0) ++iterator->next;
        return handle;
    } catch (...) {
        return 0;
    }
}

// Serves iterators and services alike. As with the other releases, a fault rule may replace the
// status but does not keep the reference from being dropped.
kern_return_t IOObjectRelease(io_object_t object) {
    try {
        std::string name;
        {
            Lock lock(S().mutex);
            name = HandleName(lock, object);
        }
        IOReturn injected = 0;
        bool inject = Hook(Op::IOObjectRelease, name, &injected);
        Lock lock(S().mutex);
        auto it = S().byHandle.find(object);
        if (it == S().byHandle.end()) {
            RecordMisuse(lock, Op::IOObjectRelease, name);
            return inject ? injected : kIOReturnBadArgument;
        }
        if (--it->second->refs == 0) {
            std::unique_ptr<Tracked> dead = std::move(it->second);
            S().byHandle.erase(it);
            if (S().quarantine) {
                try {
                    // The name must be noted before Bury takes the object; HandleName then uses it
                    // to describe later calls with this handle.
                    S().deadHandles.emplace(object, dead->name);
                } catch (...) {
                }
            }
            Bury(lock, std::move(dead));
        }
        return inject ? injected : kIOReturnSuccess;
    } catch (...) {
        return kIOReturnNoMemory;
    }
}

kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType,
                                                CFUUIDRef interfaceType,
                                                IOCFPlugInInterface*** theInterface,
                                                SInt32* theScore) {
    if (theInterface) *theInterface = nullptr;
    if (theScore) *theScore = 0;
    try {
        std::string name;
        {
            Lock lock(S().mutex);
            // A zero handle is named directly and later refused as a bad argument without a misuse
            // record, unlike a handle that is not live.
            name = service == 0 ? "#0" : HandleName(lock, service);
        }
        IOReturn status = 0;
        if (Hook(Op::IOCreatePlugInInterfaceForService, name, &status)) return status;
        if (service == 0 || theInterface == nullptr) return kIOReturnBadArgument;
        Seed seed;
        {
            Lock lock(S().mutex);
            Service* s = LiveHandle<Service>(lock, service);
            if (s == nullptr) {
                RecordMisuse(lock, Op::IOCreatePlugInInterfaceForService, name);
                return kIOReturnBadArgument;
            }
            // The copy lets the plug-in be built without the lock and live on after the service is
            // released.
            seed = s->seed;
        }
        CFUUIDBytes wanted =
            CFUUIDGetUUIDBytes(seed.interfaceIndex < 0 ? kIOUSBDeviceUserClientTypeID
                                                       : kIOUSBInterfaceUserClientTypeID);
        // The plug-in type must fit the seed, so asking for a device plug-in on an interface
        // service is unsupported, and the only interface type accepted is the plug-in interface
        // itself.
        if (!SameUUID(wanted, pluginType) ||
            !SameUUID(CFUUIDGetUUIDBytes(kIOCFPlugInInterfaceID), interfaceType))
            return kIOReturnUnsupported;
        *theInterface = static_cast<IOCFPlugInInterface**>(
            Publish(std::make_unique<PlugInObject>(std::move(seed))));
        return kIOReturnSuccess;
    } catch (...) {
        return kIOReturnNoMemory;
    }
}

}  // extern "C"
