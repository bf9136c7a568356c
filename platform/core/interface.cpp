// The interface interface (IOUSBInterfaceInterface300): opening and closing an interface, and
// its pipes.
#include "interface.h"

#include "boundary.h"
#include "device.h"
#include "instrument.h"

#include <IOKit/usb/IOUSBLib.h>

#include <string>

namespace platform::core {
namespace {

// These are declared ahead because the function table below names them, while their definitions
// need InterfaceObject, whose constructor in turn needs the table.
IOReturn InterfaceOpen(void* self);
IOReturn InterfaceClose(void* self);
IOReturn InterfacePipeProperties(void* self, UInt8 pipeRef, UInt8* direction, UInt8* number,
                                 UInt8* transferType, UInt16* maxPacketSize, UInt8* interval);
IOReturn InterfaceClearPipeStall(void* self, UInt8 pipeRef);
IOReturn InterfaceWritePipe(void* self, UInt8 pipeRef, void* buf, UInt32 size, UInt32 noData,
                            UInt32 completion);
IOReturn InterfaceReadPipe(void* self, UInt8 pipeRef, void* buf, UInt32* size, UInt32 noData,
                           UInt32 completion);

// The entries are matched to IOUSBInterfaceInterface300 by position alone. InterfaceOpen and
// InterfaceClose have the same signature, so swapping them would still compile and callers would
// reach the wrong one. The leading null fills the reserved slot that precedes the IUnknown
// entries.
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

// The mask for one interface position in claimedInterfaces: position 3 gives 8. The 64-bit one
// lets positions above 31 work; the index must stay below 64, where the shift stops being defined.
uint64_t Bit(uint8_t index) {
    return uint64_t{1} << index;
}

// Open state is kept twice: claimed says that this object holds the interface, and the bit in the
// device record turns down any further open of that position. Code that changes one has to change
// the other.
struct InterfaceObject : ComObject<IOUSBInterfaceInterface300, Kind::Interface> {
    InterfaceObject(std::shared_ptr<BusDevice> d, uint8_t i)
        : ComObject(kInterfaceTable), device(std::move(d)), index(i) {}
    Label Describe() const override { return Label::Of(kKind, device, index); }
    // With a claim still held, Forget is left to Drop, which needs the record once more to clear
    // the bit.
    void Detach() override {
        if (!claimed) Forget(device.get(), *record);
    }
    // The claim is let go on the bus before others may claim the interface again.
    void Drop() override {
        // Never opened or already closed: Detach has called Forget for this object, so it must not
        // be called again here.
        if (!claimed) return;
        claimed->ReleaseInterface(index);
        Lock lock(Objects().mutex);
        record->claimedInterfaces &= ~Bit(index);
        Forget(device.get(), *record);
        lock.unlock();
        // Under quarantine the object itself is kept, so without this reset it would hold the bus
        // handle until the process ends. It comes after the unlock because the last reference
        // destroys the handle.
        claimed.reset();
    }

    std::shared_ptr<BusDevice> device;
    uint8_t index;
    // Still null when the constructor ends. InterfaceOpen, InterfaceClose and Detach dereference
    // it unchecked, so it must be set before a caller can reach the object.
    DeviceRecord* record = nullptr;
    std::shared_ptr<BusHandle> claimed;  // while the interface is open
};

// Runs an operation that needs the interface open, with its bus handle, without the lock.
template <typename Body>
IOReturn OnOpenInterface(void* self, Op op, Body body) {
    // The handle is copied under the lock and used after it. The copy keeps the BusHandle alive
    // during a long transfer even if InterfaceClose empties claimed meanwhile, and other threads
    // can use the table while the transfer waits.
    return Boundary([&]() -> IOReturn {
        std::shared_ptr<BusHandle> handle;
        uint8_t index = 0;
        {
            Table& table = Objects();
            std::lock_guard<TableLock> lock(table.mutex);
            InterfaceObject* object = table.At<InterfaceObject>(self);
            if (object == nullptr) {
                // Recorded while the lock is held, since DescribeBuried searches the graveyard.
                RecordMisuse(op, DescribeBuried(self));
                return kIOReturnBadArgument;
            }
            handle = object->claimed;
            index = object->index;
        }
        // A live object that is not open gets this status, while an address with no live interface
        // object was answered with kIOReturnBadArgument above.
        if (!handle) return kIOReturnNotOpen;
        return body(*handle, index);
    });
}

// A fault rule answers before anything is touched, so an injected failure leaves the interface as
// it was. This differs from InterfaceClose, which does its work either way.
IOReturn InterfaceOpen(void* self) {
    IOReturn injected = 0;
    if (Counted(Op::USBInterfaceOpen) &&
        Intercept(Op::USBInterfaceOpen, NameOfCom(self), &injected))
        return injected;
    return Boundary([&]() -> IOReturn {
        // Its place before the lock matters: locals are destroyed in reverse order, so the lock
        // goes first and the handle after it.
        std::shared_ptr<BusHandle> handle;  // let go after the lock, when the claim fails
        Table& table = Objects();
        Lock lock(table.mutex);
        InterfaceObject* object = table.At<InterfaceObject>(self);
        if (object == nullptr) {
            RecordMisuse(Op::USBInterfaceOpen, DescribeBuried(self));
            return kIOReturnBadArgument;
        }
        DeviceRecord& record = *object->record;
        const uint64_t bit = Bit(object->index);
        // The bit belongs to the device record and not to this object, so opening the same object
        // twice is refused as well.
        if (record.claimedInterfaces & bit) return kIOReturnExclusiveAccess;
        // Reserves the position before the bus is asked, so a second open arriving while the lock
        // is let go is refused here. With position 2 and claimedInterfaces at 1, the value becomes
        // 5, and a failed claim puts it back to 1.
        record.claimedInterfaces |= bit;
        IOReturn result = AcquireHandle(lock, *object->device, record, &handle);
        if (result == kIOReturnSuccess) {
            lock.unlock();
            result = handle->ClaimInterface(object->index);
            lock.lock();
        }
        if (result != kIOReturnSuccess) {
            record.claimedInterfaces &= ~bit;
            return result;
        }
        object->claimed = std::move(handle);
        return kIOReturnSuccess;
    });
}

// A fault rule changes only the status returned. The close is still carried out, so a caller given
// an injected error no longer has the interface open.
IOReturn InterfaceClose(void* self) {
    IOReturn injected = 0;
    const bool inject = Counted(Op::USBInterfaceClose) &&
                        Intercept(Op::USBInterfaceClose, NameOfCom(self), &injected);
    std::shared_ptr<BusHandle> closing;
    uint8_t index = 0;
    const IOReturn status = Boundary([&] {
        Table& table = Objects();
        Lock lock(table.mutex);
        InterfaceObject* object = table.At<InterfaceObject>(self);
        if (object == nullptr) {
            RecordMisuse(Op::USBInterfaceClose, DescribeBuried(self));
            return kIOReturnBadArgument;
        }
        if (!object->claimed) return kIOReturnNotOpen;
        // Moving from the shared_ptr leaves claimed null, so a second close gets kIOReturnNotOpen.
        closing = std::move(object->claimed);
        index = object->index;
        object->record->claimedInterfaces &= ~Bit(index);
        return kIOReturnSuccess;
    });
    if (closing) closing->ReleaseInterface(index);
    closing.reset();
    return inject ? injected : status;
}

// std::to_string takes the UInt8 as an integer, so pipe 2 reads "pipe=2" and not a control
// character.
std::string PipeDetail(UInt8 pipeRef) {
    return "pipe=" + std::to_string(pipeRef);
}

// Pipe 1, size 512 and timeouts of 1000 and 2000 give "pipe=1 size=512 1000/2000".
std::string TransferDetail(UInt8 pipeRef, UInt32 size, UInt32 noData, UInt32 completion) {
    return PipeDetail(pipeRef) + " size=" + std::to_string(size) + " " + std::to_string(noData) +
           "/" + std::to_string(completion);
}

IOReturn InterfacePipeProperties(void* self, UInt8 pipeRef, UInt8* direction, UInt8* number,
                                 UInt8* transferType, UInt16* maxPacketSize, UInt8* interval) {
    IOReturn injected = 0;
    if (Counted(Op::GetPipeProperties) && Intercept(
                                              Op::GetPipeProperties, NameOfCom(self),
                                              [pipeRef] { return PipeDetail(pipeRef); }, &injected))
        return injected;
    return OnOpenInterface(self, Op::GetPipeProperties,
                           [=](BusHandle& handle, uint8_t index) -> IOReturn {
                               // Filled in locally first, so a failed GetPipe leaves the caller's
                               // values untouched. Each output pointer may be null when the caller
                               // does not want that value.
                               PipeInfo info;
                               IOReturn status = handle.GetPipe(index, pipeRef, &info);
                               if (status != kIOReturnSuccess) return status;
                               if (direction) *direction = info.direction;
                               if (number) *number = info.number;
                               if (transferType) *transferType = info.transferType;
                               if (maxPacketSize) *maxPacketSize = info.maxPacketSize;
                               if (interval) *interval = info.interval;
                               return kIOReturnSuccess;
                           });
}

IOReturn InterfaceClearPipeStall(void* self, UInt8 pipeRef) {
    IOReturn injected = 0;
    if (Counted(Op::ClearPipeStall) && Intercept(
                                           Op::ClearPipeStall, NameOfCom(self),
                                           [pipeRef] { return PipeDetail(pipeRef); }, &injected))
        return injected;
    return OnOpenInterface(self, Op::ClearPipeStall, [pipeRef](BusHandle& handle, uint8_t index) {
        return handle.ClearStall(index, pipeRef);
    });
}

IOReturn InterfaceWritePipe(void* self, UInt8 pipeRef, void* buf, UInt32 size, UInt32 noData,
                            UInt32 completion) {
    IOReturn injected = 0;
    if (Counted(Op::WritePipeTO) &&
        Intercept(
            Op::WritePipeTO, NameOfCom(self),
            [=] { return TransferDetail(pipeRef, size, noData, completion); }, &injected))
        return injected;
    return OnOpenInterface(self, Op::WritePipeTO,
                           [=](BusHandle& handle, uint8_t index) -> IOReturn {
                               // A null buffer is accepted with size 0, so an empty write still
                               // goes to the bus. The check runs after the open check, so a closed
                               // interface reports kIOReturnNotOpen whatever the arguments.
                               if (buf == nullptr && size != 0) return kIOReturnBadArgument;
                               return handle.Write(index, pipeRef, buf, size, noData, completion);
                           });
}

IOReturn InterfaceReadPipe(void* self, UInt8 pipeRef, void* buf, UInt32* size, UInt32 noData,
                           UInt32 completion) {
    // Saved before *size is cleared: the log text, the bus call and the limit on the result all
    // need the length asked for.
    const UInt32 asked = size ? *size : 0;
    // Nothing is placed until the bus says otherwise, also when a fault rule answers.
    if (size) *size = 0;
    IOReturn injected = 0;
    if (Counted(Op::ReadPipeTO) &&
        Intercept(
            Op::ReadPipeTO, NameOfCom(self),
            [=] { return TransferDetail(pipeRef, asked, noData, completion); }, &injected))
        return injected;
    return OnOpenInterface(self, Op::ReadPipeTO, [=](BusHandle& handle, uint8_t index) -> IOReturn {
        // Must come before the zero test: a null size also makes asked 0 and would otherwise be
        // reported as success.
        if (size == nullptr) return kIOReturnBadArgument;
        if (asked == 0) return kIOReturnSuccess;  // nothing to wait for
        if (buf == nullptr) return kIOReturnBadArgument;
        *size = asked;
        // size goes in as the room in buf and comes back as the number of bytes placed.
        IOReturn status = handle.Read(index, pipeRef, buf, size, noData, completion);
        // Keeps a caller from reading past its buffer: if 64 bytes were asked for and the bus
        // reports 80, the caller sees 64. It precedes the status test, so the partial count of a
        // timeout is limited too.
        if (*size > asked) *size = asked;
        // A read that ran out of time still reports what it placed.
        if (status != kIOReturnSuccess && status != kIOReturnTimeout &&
            status != kIOUSBTransactionTimeout)
            *size = 0;
        return status;
    });
}

}  // namespace

// The device is moved into the object, which then shares its ownership for as long as the object
// exists.
void* NewInterfaceObject(std::shared_ptr<BusDevice> device, uint8_t index) {
    return PublishWithRecord(std::make_unique<InterfaceObject>(std::move(device), index));
}

}  // namespace platform::core
