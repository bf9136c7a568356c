// The object table: lookups, names, entry, and the one way a reference is given back.
#include "objects.h"

#include "boundary.h"
#include "instrument.h"

#include <utility>

namespace platform::core {

// A fixed text wins, then a never issued handle, and only then does the kind count. For a device
// whose Name() is X, a service label with number 2 reads "service:interface:X/2", and with -1
// "service:device:X". Except for an iterator, the kinds that use the device need it to be
// non-null.
std::string Label::Text() const {
    if (text != nullptr) return text;
    if (neverIssued) return "#" + std::to_string(number);
    auto seed = [this] {
        if (number < 0) return "device:" + device->Name();
        return "interface:" + device->Name() + "/" + std::to_string(number);
    };
    switch (kind) {
        case Kind::Number:
            return "number";
        case Kind::Dictionary:
            return "dictionary";
        case Kind::Iterator:
            return device ? "iterator:interfaces:" + device->Name() : "iterator:devices";
        case Kind::Service:
            return "service:" + seed();
        case Kind::PlugIn:
            return "plugin:" + seed();
        case Kind::Device:
            return "device:" + device->Name();
        case Kind::Interface:
            return "interface:" + device->Name() + "/" + std::to_string(number);
    }
    // Reached only by a kind without a case above; a new Kind has to be added to the switch or its
    // objects have an empty name.
    return {};
}

namespace {

const Object* Buried(uintptr_t address) {
    for (const auto& dead : Objects().graveyard)
        if (dead->key == address) return dead.get();
    return nullptr;
}

// Under quarantine; without memory for its record the object goes, and a later misuse of it
// reads as a dead object's.
void Bury(std::unique_ptr<Object> dead) {
    Table& table = Objects();
    try {
        if (ByHandle(dead->kind))
            table.deadHandles.emplace(dead->key, std::move(dead));
        else
            table.graveyard.push_back(std::move(dead));
    } catch (...) {
    }
}

// Gives ownership to the caller, so the reference passed in stays valid after the entry is erased.
// The object must be in the table, as the result of find is not checked.
std::unique_ptr<Object> TakeOut(Object& object) {
    Table& table = Objects();
    // Table::At answers from lastFound without looking in the map, so a stale entry here would
    // hand out an object that has left the table.
    if (!ByHandle(object.kind) && object.key == table.lastKey) {
        table.lastKey = 0;
        table.lastFound = nullptr;
    }
    auto& map = ByHandle(object.kind) ? table.byHandle : table.byAddress;
    auto it = map.find(object.key);
    std::unique_ptr<Object> taken = std::move(it->second);
    map.erase(it);
    return taken;
}

}  // namespace

Label DescribeAt(const void* address, bool searchGraveyard) {
    if (const Object* live = Objects().At(address)) return live->Describe();
    if (searchGraveyard)
        if (const Object* dead = Buried(Table::KeyOf(address))) return dead->Describe();
    return Label::Fixed("dead object");
}

Label DescribeBuried(const void* address) {
    if (const Object* dead = Buried(Table::KeyOf(address))) return dead->Describe();
    return Label::Fixed("dead object");
}

// Looks among live handles, then those kept under quarantine. What remains is named by its number,
// so an unknown handle 7 reads "#7".
Label DescribeHandle(io_object_t handle) {
    if (const Object* live = Objects().AtHandle(handle)) return live->Describe();
    auto dead = Objects().deadHandles.find(handle);
    if (dead != Objects().deadHandles.end()) return dead->second->Describe();
    return Label::NeverIssued(handle);
}

// Only the label is taken under the lock. It shares ownership of the bus device, so Text() can ask
// for the name afterwards even if the object has been released in between.
std::string NameAt(const void* address, bool searchGraveyard) {
    Label label;
    {
        Lock lock(Objects().mutex);
        label = DescribeAt(address, searchGraveyard);
    }
    return label.Text();
}

std::string NameOfHandle(io_object_t handle) {
    Label label;
    {
        Lock lock(Objects().mutex);
        label = DescribeHandle(handle);
    }
    return label.Text();
}

// No cached lookup needs clearing here, because Table::At remembers hits only and never that an
// address was missing.
void Publish(Lock&, std::unique_ptr<Object> object, const void* address) {
    object->key = Table::KeyOf(address);
    Objects().byAddress.emplace(object->key, std::move(object));
}

io_object_t Register(Lock&, std::unique_ptr<Object> object) {
    Table& table = Objects();
    uint32_t handle = table.nextHandle;
    // Zero means "no object" to callers, so it is skipped: after handle 4294967295 nextHandle
    // wraps to 0, and the next object gets 1.
    if (handle == 0) handle = 1;
    object->key = handle;
    table.byHandle.emplace(handle, std::move(object));
    // Advanced only after the entry is in, so a throwing emplace uses up no number.
    table.nextHandle = handle + 1;
    return handle;
}

// The object leaves the table before Detach and Drop run, so no other thread can find it while it
// is being taken down. Callers must not touch the object or count on the lock after this returns.
uint32_t Release(Lock& lock, Object& object) {
    const uint32_t left = --object.refs;
    if (left != 0) {
        lock.unlock();
        return left;
    }
    std::unique_ptr<Object> dead = TakeOut(object);
    dead->Detach();
    // Read while the lock is still held, because SetQuarantine may change it once the lock is let
    // go.
    const bool keep = Objects().quarantine;
    lock.unlock();
    dead->Drop();
    if (keep) {
        lock.lock();
        Bury(std::move(dead));
        lock.unlock();
    }
    return 0;
}

// A reference count cannot carry an injected status, so a matching rule is ignored and the
// reference is still added. ComRelease treats rules the same way.
ULONG ComAddRef(void* self) {
    IOReturn ignored = 0;
    if (Counted(Op::AddRef)) Intercept(Op::AddRef, NameOfCom(self), &ignored);
    return BoundaryOr<ULONG>(0, [&]() -> ULONG {
        Table& table = Objects();
        Lock lock(table.mutex);
        Object* object = table.At(self);
        if (object == nullptr) {
            RecordMisuse(Op::AddRef, DescribeBuried(self));
            return 0;
        }
        return ++object->refs;
    });
}

ULONG ComRelease(void* self) {
    IOReturn ignored = 0;
    if (Counted(Op::Release)) Intercept(Op::Release, NameOfCom(self), &ignored);
    return BoundaryOr<ULONG>(0, [&]() -> ULONG {
        Table& table = Objects();
        Lock lock(table.mutex);
        Object* object = table.At(self);
        if (object == nullptr) {
            RecordMisuse(Op::Release, DescribeBuried(self));
            return 0;
        }
        return Release(lock, *object);
    });
}

// COM expects the output pointer to be null on failure. No reference is added, so the caller has
// nothing to release.
HRESULT NoOtherInterface(void*, REFIID, LPVOID* ppv) {
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
}

// Returns labels and not texts, so that no bus device is asked for its name under the lock. The
// maps are unordered, and so is the result.
std::vector<Label> LiveLabels() {
    Lock lock(Objects().mutex);
    std::vector<Label> labels;
    for (const auto& entry : Objects().byAddress) labels.push_back(entry.second->Describe());
    for (const auto& entry : Objects().byHandle) labels.push_back(entry.second->Describe());
    return labels;
}

// Affects later releases only: turning it off frees nothing already kept.
void SetQuarantine(bool on) {
    Lock lock(Objects().mutex);
    Objects().quarantine = on;
}

}  // namespace platform::core
