// The plug-ins of services, the device interface (IOUSBDeviceInterface300) and the record each
// bus device has in the core.
#include "device.h"

#include "boundary.h"
#include "cf.h"
#include "instrument.h"
#include "interface.h"
#include "registry.h"

#include <IOKit/IOCFPlugIn.h>
#include <IOKit/usb/IOUSBLib.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

namespace platform::core {

namespace {

// Lives until the process ends, as the object table does.
std::unordered_map<const BusDevice*, DeviceRecord>& Records() {
    // The map may rehash as devices come and go, but references to its other entries stay valid,
    // which is what lets every object keep a plain DeviceRecord pointer.
    static auto* records = new std::unordered_map<const BusDevice*, DeviceRecord>;
    return *records;
}

}  // namespace

// A new record starts with users at 0, so its first user brings it to 1. Two device objects and
// one interface object of the same device make 3, and the record goes with the third Forget.
DeviceRecord& Enlist(const BusDevice* device) {
    DeviceRecord& record = Records()[device];
    ++record.users;
    return record;
}

// After the last user's call the reference points to an erased record, so a caller has to finish
// with the record first. The key stays meaningful because each user also shares ownership of the
// bus device.
void Forget(const BusDevice* device, DeviceRecord& record) {
    if (--record.users == 0) Records().erase(device);
}

// The record holds only a weak pointer, so the handle lives as long as some object shares it, and
// an expired one makes this open the device anew. Since the lock is let go in between, callers
// must not rely on state they read before the call. The record itself survives the gap because the
// calling object counts as one of its users.
IOReturn AcquireHandle(Lock& lock, BusDevice& device, DeviceRecord& record,
                       std::shared_ptr<BusHandle>* out) {
    *out = record.handle.lock();
    if (*out) return kIOReturnSuccess;
    lock.unlock();
    std::shared_ptr<BusHandle> fresh;
    IOReturn status = device.Open(&fresh);
    // An Open that reports success but gives no handle is turned into an error, so on success *out
    // is never empty.
    if (status == kIOReturnSuccess && !fresh) status = kIOReturnError;
    lock.lock();
    if (status != kIOReturnSuccess) return status;
    *out = record.handle.lock();
    // The record is looked at again because the lock was free during Open. If threads A and B both
    // open and A stores its handle first, B finds it here, takes a share of it and drops its own.
    if (*out) {
        // Another thread opened it first: share that one, and close this one without the lock.
        lock.unlock();
        fresh.reset();
        lock.lock();
        return kIOReturnSuccess;
    }
    // This assignment to the weak pointer adds no owner, so once the callers' shares are gone the
    // device closes without anyone clearing the record.
    record.handle = fresh;
    *out = std::move(fresh);
    return kIOReturnSuccess;
}

namespace {

// -- plug-in -----------------------------------------------------------------------------------

HRESULT PlugInQueryInterface(void* self, REFIID iid, LPVOID* ppv);

// Filled by position, so the entries must keep the order in which the interface declares its
// members.
const IOCFPlugInInterface kPlugInTable = {nullptr, PlugInQueryInterface, ComAddRef, ComRelease, 1,
                                          0};

// Carries only the seed, that is the bus device and an interface index. A negative index stands
// for the device itself, and 0 or above for the interface at that position.
struct PlugIn : ComObject<IOCFPlugInInterface, Kind::PlugIn> {
    explicit PlugIn(Seed s) : ComObject(kPlugInTable), seed(std::move(s)) {}
    Label Describe() const override { return Label::Of(kKind, seed.device, seed.interfaceIndex); }
    Seed seed;
};

void* NewDeviceObject(std::shared_ptr<BusDevice> device);

// Turns a plug-in into the one interface that fits its seed. *ppv is null on every failing path
// that has a ppv, including an injected one.
HRESULT PlugInQueryInterface(void* self, REFIID iid, LPVOID* ppv) {
    IOReturn injected = 0;
    if (Counted(Op::QueryInterface) && Intercept(Op::QueryInterface, NameOfCom(self), &injected)) {
        if (ppv) *ppv = nullptr;
        return injected;
    }
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    return Boundary([&]() -> HRESULT {
        // The seed is copied out under the lock and the lock ends with this block, because
        // creating the new object takes the same mutex again. The copy also means the plug-in may
        // be released meanwhile without harm to the rest of the call.
        Seed seed;
        {
            Table& table = Objects();
            Lock lock(table.mutex);
            PlugIn* plugin = table.At<PlugIn>(self);
            if (plugin == nullptr) {
                RecordMisuse(Op::QueryInterface, DescribeBuried(self));
                return E_POINTER;
            }
            seed = plugin->seed;
        }
        // Index and requested interface must agree. A seed with index -1 yields a device object
        // for DeviceInterface300, while a seed with index 2 asked for the same interface passes
        // both tests by and ends in E_NOINTERFACE.
        if (seed.interfaceIndex < 0 && Is(KnownUUID::DeviceInterface300, iid)) {
            *ppv = NewDeviceObject(std::move(seed.device));
            return S_OK;
        }
        if (seed.interfaceIndex >= 0 && Is(KnownUUID::InterfaceInterface300, iid)) {
            *ppv = NewInterfaceObject(std::move(seed.device),
                                      static_cast<uint8_t>(seed.interfaceIndex));
            return S_OK;
        }
        return E_NOINTERFACE;
    });
}

// -- device interface --------------------------------------------------------------------------

IOReturn DeviceOpen(void* self);
IOReturn DeviceClose(void* self);
IOReturn DeviceVendor(void* self, UInt16* vendor);
IOReturn DeviceProduct(void* self, UInt16* product);
IOReturn DeviceConfigurationDescriptor(void* self, UInt8 index,
                                       IOUSBConfigurationDescriptorPtr* desc);
IOReturn DeviceSetConfiguration(void* self, UInt8 value);
IOReturn DeviceCreateInterfaceIterator(void* self, IOUSBFindInterfaceRequest* req,
                                       io_iterator_t* iter);

// Positional like the plug-in table: a function added to the interface needs its entry at the same
// place here. The query slot holds NoOtherInterface, so other interfaces are reached through the
// plug-in, not from a device object.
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

// One device interface as a caller holds it. Several may exist for the same bus device; they share
// the record, but each has its own open handle and its own descriptor copies.
struct DeviceObject : ComObject<IOUSBDeviceInterface300, Kind::Device> {
    explicit DeviceObject(std::shared_ptr<BusDevice> d)
        : ComObject(kDeviceTable), device(std::move(d)) {}
    Label Describe() const override { return Label::Of(kKind, device); }
    // Only the object that holds the open may clear the flag: if A has the device open and B is
    // released, the device must still count as opened. The flag is cleared before Forget, which
    // may erase the record.
    void Detach() override {
        if (open) record->openedByDevice = false;
        Forget(device.get(), *record);
    }
    // Letting go of the handle can close the bus device, so it is done here, where the lock is not
    // held, rather than in Detach.
    void Drop() override { open.reset(); }

    std::shared_ptr<BusDevice> device;
    // Null until PublishWithRecord sets it, which happens before the object can be found in the
    // table. From then until Detach the object is one of the record's users, so the pointer is
    // good.
    DeviceRecord* record = nullptr;
    std::shared_ptr<BusHandle> open;                    // while this interface has the device open
    std::map<UInt8, std::vector<uint8_t>> descriptors;  // handed out; stay while the object lives
};

void* NewDeviceObject(std::shared_ptr<BusDevice> device) {
    return PublishWithRecord(std::make_unique<DeviceObject>(std::move(device)));
}

// Runs a device operation on a live device object, under the lock, which body lets go before
// it calls the bus.
template <typename Body>
IOReturn OnDevice(void* self, Op op, Body body) {
    // An address that is not a live device object is recorded as misuse and answered with
    // kIOReturnBadArgument, and body never runs. Body receives the lock itself, so it may unlock
    // for the bus and must lock again before it touches shared state.
    return Boundary([&]() -> IOReturn {
        Table& table = Objects();
        Lock lock(table.mutex);
        DeviceObject* object = table.At<DeviceObject>(self);
        if (object == nullptr) {
            RecordMisuse(op, DescribeBuried(self));
            return kIOReturnBadArgument;
        }
        // The caller's reference keeps the object alive for the call.
        return body(lock, *object);
    });
}

IOReturn DeviceOpen(void* self) {
    IOReturn injected = 0;
    if (Counted(Op::USBDeviceOpen) && Intercept(Op::USBDeviceOpen, NameOfCom(self), &injected))
        return injected;
    return OnDevice(self, Op::USBDeviceOpen, [](Lock& lock, DeviceObject& object) {
        DeviceRecord& record = *object.record;
        // The flag belongs to the device, not to the object, so a second open is refused whether
        // it comes from this object or from another one of the same device.
        if (record.openedByDevice) return kIOReturnExclusiveAccess;
        // Set before AcquireHandle because that lets the lock go: another thread arriving during
        // the bus open then sees the device as taken. A failed open has to take the flag back, or
        // later opens would be refused.
        record.openedByDevice = true;
        std::shared_ptr<BusHandle> handle;
        const IOReturn status = AcquireHandle(lock, *object.device, record, &handle);
        if (status != kIOReturnSuccess) {
            record.openedByDevice = false;
            return status;
        }
        // AcquireHandle returns with the lock held again, so storing the handle here cannot
        // collide with a close or a SetConfiguration that reads it.
        object.open = std::move(handle);
        return kIOReturnSuccess;
    });
}

IOReturn DeviceClose(void* self) {
    IOReturn injected = 0;
    // Unlike the other calls, an injected failure does not end this one early. The close is
    // carried out and only the returned status is replaced, so a test can see a failing close
    // without the device staying open.
    const bool inject =
        Counted(Op::USBDeviceClose) && Intercept(Op::USBDeviceClose, NameOfCom(self), &injected);
    // Declared outside the locked section so that the last share of the handle is not dropped
    // under the lock.
    std::shared_ptr<BusHandle> closing;
    const IOReturn status = Boundary([&] {
        Table& table = Objects();
        Lock lock(table.mutex);
        DeviceObject* object = table.At<DeviceObject>(self);
        if (object == nullptr) {
            RecordMisuse(Op::USBDeviceClose, DescribeBuried(self));
            return kIOReturnBadArgument;
        }
        if (!object->open) return kIOReturnNotOpen;
        // The move leaves the object's handle empty, so a second close returns kIOReturnNotOpen.
        closing = std::move(object->open);
        object->record->openedByDevice = false;
        return kIOReturnSuccess;
    });
    closing.reset();  // closes the device unless a claimed interface still holds it
    return inject ? injected : status;
}

// Needs no open device: the value comes from the bus device, not from a handle. The null check
// comes after the object lookup, so a dead object is recorded as misuse even if the pointer is
// null too.
IOReturn DeviceVendor(void* self, UInt16* vendor) {
    IOReturn injected = 0;
    if (Counted(Op::GetDeviceVendor) && Intercept(Op::GetDeviceVendor, NameOfCom(self), &injected))
        return injected;
    return OnDevice(self, Op::GetDeviceVendor, [vendor](Lock& lock, DeviceObject& object) {
        if (vendor == nullptr) return kIOReturnBadArgument;
        lock.unlock();
        *vendor = object.device->Vendor();
        return kIOReturnSuccess;
    });
}

IOReturn DeviceProduct(void* self, UInt16* product) {
    IOReturn injected = 0;
    if (Counted(Op::GetDeviceProduct) &&
        Intercept(Op::GetDeviceProduct, NameOfCom(self), &injected))
        return injected;
    return OnDevice(self, Op::GetDeviceProduct, [product](Lock& lock, DeviceObject& object) {
        if (product == nullptr) return kIOReturnBadArgument;
        lock.unlock();
        *product = object.device->Product();
        return kIOReturnSuccess;
    });
}

// Fetches each index from the bus at most once per object in the usual case and then answers from
// the kept copy. Failures are not kept, so a later call asks the bus again.
IOReturn DeviceConfigurationDescriptor(void* self, UInt8 index,
                                       IOUSBConfigurationDescriptorPtr* desc) {
    if (desc) *desc = nullptr;
    IOReturn injected = 0;
    if (Counted(Op::GetConfigurationDescriptorPtr) &&
        Intercept(
            Op::GetConfigurationDescriptorPtr, NameOfCom(self),
            [index] { return "index=" + std::to_string(index); }, &injected))
        return injected;
    return OnDevice(
        self, Op::GetConfigurationDescriptorPtr,
        [index, desc](Lock& lock, DeviceObject& object) -> IOReturn {
            if (desc == nullptr) return kIOReturnBadArgument;
            auto it = object.descriptors.find(index);
            if (it != object.descriptors.end()) {
                *desc = reinterpret_cast<IOUSBConfigurationDescriptorPtr>(it->second.data());
                return kIOReturnSuccess;
            }
            lock.unlock();
            std::vector<uint8_t> raw;
            IOReturn status = object.device->ConfigurationDescriptor(index, &raw);
            if (status != kIOReturnSuccess) return status;
            // The caller reads the result through a descriptor pointer, so fewer bytes than the
            // fixed header would let it read past the buffer.
            if (raw.size() < sizeof(IOUSBConfigurationDescriptor)) return kIOReturnError;
            lock.lock();
            // The lock was free during the fetch, so another thread may have stored this index
            // already. emplace then keeps the older entry, whose address may already be with a
            // caller, and that one is returned. Map entries do not move, so adding index 1 leaves
            // the pointer for index 0 valid.
            auto& kept = object.descriptors.emplace(index, std::move(raw)).first->second;
            *desc = reinterpret_cast<IOUSBConfigurationDescriptorPtr>(kept.data());
            return kIOReturnSuccess;
        });
}

IOReturn DeviceSetConfiguration(void* self, UInt8 value) {
    IOReturn injected = 0;
    if (Counted(Op::SetConfiguration) && Intercept(
                                             Op::SetConfiguration, NameOfCom(self),
                                             [value] { return std::to_string(value); }, &injected))
        return injected;
    return OnDevice(self, Op::SetConfiguration,
                    [value](Lock& lock, DeviceObject& object) -> IOReturn {
                        // Taking a share under the lock keeps the handle open through the bus
                        // call, even if another thread closes this interface meanwhile.
                        std::shared_ptr<BusHandle> handle = object.open;
                        lock.unlock();
                        if (!handle) return kIOReturnNotOpen;
                        return handle->SetConfiguration(value);
                    });
}

IOReturn DeviceCreateInterfaceIterator(void* self, IOUSBFindInterfaceRequest* req,
                                       io_iterator_t* iter) {
    if (iter) *iter = 0;
    IOReturn injected = 0;
    if (Counted(Op::CreateInterfaceIterator) &&
        Intercept(Op::CreateInterfaceIterator, NameOfCom(self), &injected))
        return injected;
    return OnDevice(self, Op::CreateInterfaceIterator,
                    [req, iter](Lock& lock, DeviceObject& object) -> IOReturn {
                        if (req == nullptr || iter == nullptr) return kIOReturnBadArgument;
                        // Only the match-everything request is known here: the bus does not
                        // describe classes.
                        if (req->bInterfaceClass != kIOUSBFindInterfaceDontCare ||
                            req->bInterfaceSubClass != kIOUSBFindInterfaceDontCare ||
                            req->bInterfaceProtocol != kIOUSBFindInterfaceDontCare ||
                            req->bAlternateSetting != kIOUSBFindInterfaceDontCare)
                            return kIOReturnUnsupported;
                        lock.unlock();
                        // The iterator gets at most 64 interfaces, which matches the 64 claim bits
                        // of DeviceRecord: a count of 70 yields positions 0 to 63, and a count of
                        // 3 stays 3.
                        uint8_t count = 0;
                        IOReturn status = object.device->InterfaceCount(&count);
                        if (status != kIOReturnSuccess) return status;
                        *iter = NewInterfaceIterator(object.device, std::min<uint8_t>(count, 64));
                        return kIOReturnSuccess;
                    });
}

}  // namespace
}  // namespace platform::core

using namespace platform::core;

extern "C" {

// Both outputs are cleared first, so an injected or real failure leaves a null interface, and the
// score is 0 in every case. A zero service is refused without a misuse record, while an unknown
// handle number leaves one.
kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType,
                                                CFUUIDRef interfaceType,
                                                IOCFPlugInInterface*** theInterface,
                                                SInt32* theScore) {
    if (theInterface) *theInterface = nullptr;
    if (theScore) *theScore = 0;
    IOReturn injected = 0;
    if (Counted(Op::IOCreatePlugInInterfaceForService) &&
        Intercept(
            Op::IOCreatePlugInInterfaceForService, [service] { return NameOfHandle(service); },
            &injected))
        return injected;
    if (service == 0 || theInterface == nullptr) return kIOReturnBadArgument;
    return Boundary([&]() -> IOReturn {
        Seed seed;
        Table& table = Objects();
        {
            Lock lock(table.mutex);
            Service* found = table.AtHandle<Service>(service);
            if (found == nullptr) {
                RecordMisuse(Op::IOCreatePlugInInterfaceForService, DescribeHandle(service));
                return kIOReturnBadArgument;
            }
            // The plug-in works from its own copy of the seed, so the service handle may be
            // released once the plug-in exists, or even before it is published.
            seed = found->seed;
        }
        // The plug-in type must suit what the service stands for: the device user client for a
        // negative index, the interface user client otherwise. A mismatch gives
        // kIOReturnUnsupported.
        const KnownUUID wanted =
            seed.interfaceIndex < 0 ? KnownUUID::DeviceUserClient : KnownUUID::InterfaceUserClient;
        if (!Is(wanted, pluginType) || !Is(KnownUUID::PlugInInterface, interfaceType))
            return kIOReturnUnsupported;
        auto plugin = std::make_unique<PlugIn>(std::move(seed));
        // The address is read before the move into Publish, which leaves plugin null.
        void* address = plugin->Address();
        Lock lock(table.mutex);
        Publish(lock, std::move(plugin), address);
        *theInterface = static_cast<IOCFPlugInInterface**>(address);
        return kIOReturnSuccess;
    });
}

}  // extern "C"
