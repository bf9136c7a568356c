// The platform core under the library: the accounting the other tests rely on, and the device
// and interface semantics the library expects of IOKit.
#include "support/fixture.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/usb/IOUSBLib.h>

#include <algorithm>

using namespace testing_support;
namespace inspect = platform::inspect;

namespace {

// The order of the list plays no part in the search, so a test can ask for one entry without
// fixing where the others stand.
bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A device reference is the device interface pointer under another type. The cast takes no
// reference, so the result is good only until the matching IOKitExtEnumItemRelease.
IOUSBDeviceInterface300** Device(IOKitExtDeviceRef ref) {
    return reinterpret_cast<IOUSBDeviceInterface300**>(ref);
}

// The first interface of a device, opened; null on failure.
IOUSBInterfaceInterface300** OpenFirstInterface(IOUSBDeviceInterface300** dev) {
    // With all four fields left open, each interface of the active configuration matches, and the
    // iterator's first result is the device's first interface.
    IOUSBFindInterfaceRequest request = {kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare,
                                         kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare};
    io_iterator_t iterator = 0;
    if ((*dev)->CreateInterfaceIterator(dev, &request, &iterator) != kIOReturnSuccess)
        return nullptr;
    // A device without interfaces gives zero here. It is passed on unchecked, because the plug-in
    // call refuses a zero service with kIOReturnBadArgument, as AServiceOfZeroGetsNoPlugIn pins
    // down.
    io_service_t service = IOIteratorNext(iterator);
    IOObjectRelease(iterator);
    IOCFPlugInInterface** plugin = nullptr;
    SInt32 score = 0;
    kern_return_t status = IOCreatePlugInInterfaceForService(
        service, kIOUSBInterfaceUserClientTypeID, kIOCFPlugInInterfaceID, &plugin, &score);
    // The service is given back before the status is looked at, so the early return below leaks
    // nothing. Zero is no object and must not be released.
    if (service != 0) IOObjectRelease(service);
    if (status != kIOReturnSuccess) return nullptr;
    // Stays null when QueryInterface refuses, so the pointer is tested instead of the call's
    // result. A granted interface carries its own reference, which is why the plug-in can go
    // first.
    IOUSBInterfaceInterface300** interface = nullptr;
    (*plugin)->QueryInterface(plugin, CFUUIDGetUUIDBytes(kIOUSBInterfaceInterfaceID300),
                              reinterpret_cast<LPVOID*>(&interface));
    (*plugin)->Release(plugin);
    if (interface == nullptr) return nullptr;
    // The caller sees only null after a failed open and could not release the interface, so that
    // reference has to be dropped here.
    if ((*interface)->USBInterfaceOpen(interface) != kIOReturnSuccess) {
        (*interface)->Release(interface);
        return nullptr;
    }
    // The caller owns this open interface and must release it. The tests do so without
    // USBInterfaceClose and expect Release to give up the claim as well.
    return interface;
}

// OpenInterface hands its result out through a pointer because the ASSERT macros need a function
// returning void. A fatal failure leaves only the helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE before they use the interface.
class PlatformCore : public SimTest {
  protected:
    // Opens the device in configuration 1 and then its first interface.
    static void OpenInterface(IOUSBDeviceInterface300** dev,
                              IOUSBInterfaceInterface300*** interface) {
        // The order matters: the device is opened before it is configured, and configured before
        // its interfaces are looked for, since an unconfigured device lists none.
        ASSERT_EQ((*dev)->USBDeviceOpen(dev), kIOReturnSuccess);
        ASSERT_EQ((*dev)->SetConfiguration(dev, 1), kIOReturnSuccess);
        *interface = OpenFirstInterface(dev);
        ASSERT_NE(*interface, nullptr);
    }
};

// TakeOne hands over one reference, so the first release is due and the second is one too many.
// The second must show up in the misuse record under the operation and the object's name.
TEST_F(PlatformCore, AReleaseTooManyIsRecordedNotPerformed) {
    Add(sim::BulkPair("d", 1, 2));
    IOKitExtDeviceRef ref = TakeOne(1, 2);
    ASSERT_NE(ref, nullptr);
    IOKitExtEnumItemRelease(ref);
    IOKitExtEnumItemRelease(ref);
    EXPECT_EQ(inspect::Misuse(), std::vector<std::string>{"Release device:d"});
    // The misuse was provoked on purpose, so the record is wiped and does not count against
    // anything that follows.
    inspect::Reset();
}

TEST_F(PlatformCore, ALeakedIteratorIsListed) {
    CFMutableDictionaryRef matching = IOServiceMatching(kIOUSBDeviceClassName);
    io_iterator_t iterator = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, matching, &iterator), 0);
    // IOServiceGetMatchingServices uses up the caller's reference to the matching dictionary. The
    // iterator is therefore the only object left, and releasing the dictionary here would be one
    // release too many.
    EXPECT_EQ(inspect::LiveObjects(), std::vector<std::string>{"iterator:devices"});
    EXPECT_EQ(IOObjectRelease(iterator), kIOReturnSuccess);
    // The name is already dead after the line above. The repeated release must return an error and
    // be recorded, not pass unnoticed.
    EXPECT_NE(IOObjectRelease(iterator), kIOReturnSuccess);
    EXPECT_EQ(inspect::Misuse(), std::vector<std::string>{"IOObjectRelease iterator:devices"});
    inspect::Reset();
}

TEST_F(PlatformCore, FaultRulesCountMatchingCallsAndReleasesStillRelease) {
    Add(sim::BulkPair("a", 1, 1));
    Add(sim::BulkPair("b", 1, 1));
    inspect::AddFault({"IOObjectRelease", "service:device:b", 1, kIOReturnNotResponding, {}});
    inspect::AddFault({"QueryInterface", "", 1, kIOReturnUnsupported, {}});
    // The second device's service release is reported as failed, yet done; the first device's
    // plug-in refuses its interface, so nothing comes back for it.
    StderrCapture capture;
    std::vector<IOKitExtDeviceRef> devices = TakeAll(1, 1);
    // e00002ed is kIOReturnNotResponding in hex, the status of the first rule. The refused
    // QueryInterface adds no line of its own, as the comparison with a single line shows.
    EXPECT_EQ(capture.Lines(),
              std::vector<std::string>{DiagnosticLine("e00002ed", "???", 94, "./enumerator")});
    // Device a has no interface to hand out, and b is given up because its service release
    // reported an error, although it had been carried out.
    EXPECT_TRUE(devices.empty());
    // Does something only if the expectation above failed: EXPECT lets the test run on, and
    // devices returned by mistake still have to be given back.
    ReleaseAll(devices);
}

TEST_F(PlatformCore, AFaultsBeforeActionRunsOutsideTheCoreLock) {
    auto device = Add(sim::BulkPair("d", 1, 1));
    // The action unplugs the device in the middle of USBDeviceOpen and so calls back into the
    // simulated bus. Were the core's lock held around it, the test would hang here. The status of
    // 0 injects no error, so the failure seen below comes from the missing device itself.
    inspect::AddFault({"USBDeviceOpen", "", 1, 0, [device] { device->Unplug(); }});
    IOKitExtDeviceRef ref = TakeOne(1, 1);
    ASSERT_NE(ref, nullptr);
    StderrCapture capture;
    EXPECT_EQ(IOKitExtSend(ref, "x", 1), -2);
    // e00002c0 is kIOReturnNoDevice: the open went on after the action and found the device gone.
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{DiagnosticLine("e00002c0", "???", 46)});
    EXPECT_TRUE(Bus().Devices().empty());
    // The device has left the bus, but the reference taken by TakeOne is still held and must be
    // released like any other.
    IOKitExtEnumItemRelease(ref);
}

TEST_F(PlatformCore, OneDeviceInterfaceAtATimeHasTheDeviceOpen) {
    Add(sim::BulkPair("d", 1, 1));
    // Two enumerations of the same device give two separate interface objects, which then compete
    // for one device as two programs would.
    std::vector<IOKitExtDeviceRef> first = TakeAll(1, 1);
    std::vector<IOKitExtDeviceRef> second = TakeAll(1, 1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    IOUSBDeviceInterface300** a = Device(first[0]);
    IOUSBDeviceInterface300** b = Device(second[0]);
    EXPECT_EQ((*a)->USBDeviceOpen(a), kIOReturnSuccess);
    // Exclusive access is refused by device, not by interface object: b has never been opened, yet
    // fails while a holds the device.
    EXPECT_EQ((*b)->USBDeviceOpen(b), kIOReturnExclusiveAccess);
    EXPECT_EQ((*a)->USBDeviceClose(a), kIOReturnSuccess);
    // A second close is reported as kIOReturnNotOpen, so closing is not idempotent.
    EXPECT_EQ((*a)->USBDeviceClose(a), kIOReturnNotOpen);
    // Once a has closed, the same b that was refused can open the device. The earlier refusal
    // leaves no trace on it.
    EXPECT_EQ((*b)->USBDeviceOpen(b), kIOReturnSuccess);
    EXPECT_EQ((*b)->USBDeviceClose(b), kIOReturnSuccess);
    ReleaseAll(first);
    ReleaseAll(second);
}

TEST_F(PlatformCore, AClaimedInterfaceKeepsTheDeviceOpenAfterTheDeviceCloses) {
    auto sim = Add(sim::BulkPair("d", 1, 1));
    IOKitExtDeviceRef ref = TakeOne(1, 1);
    IOUSBDeviceInterface300** dev = Device(ref);
    IOUSBInterfaceInterface300** interface = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenInterface(dev, &interface));
    // Device and interface are both open, yet the count is 1: the two opens made through one
    // device interface share a handle.
    EXPECT_EQ(sim->OpenHandles(), 1);

    EXPECT_EQ((*dev)->USBDeviceClose(dev), kIOReturnSuccess);
    // The claimed interface alone now keeps that handle, so the count must not fall with the
    // device's close.
    EXPECT_EQ(sim->OpenHandles(), 1);
    UInt32 size = 0;
    char byte = 0;
    // Pipe 1 is the OUT and pipe 2 the IN endpoint of the bulk pair. Both must still work after
    // the device's own close.
    EXPECT_EQ((*interface)->WritePipeTO(interface, 1, &byte, 1, 0, 0), kIOReturnSuccess);
    // The size is 0, so the read is answered at once and needs no queued reply. With data asked
    // for and no time limits, it could wait.
    EXPECT_EQ((*interface)->ReadPipeTO(interface, 2, &byte, &size, 0, 0), kIOReturnSuccess);

    (*interface)->Release(interface);
    // Release without a preceding USBInterfaceClose gives up the claim, and with it the last
    // reason to keep the device open.
    EXPECT_EQ(sim->OpenHandles(), 0);
    EXPECT_EQ(sim->Claimed(), 0u);
    IOKitExtEnumItemRelease(ref);
}

TEST_F(PlatformCore, ConfigurationDescriptorIsTheRawStandardDescriptor) {
    // Two configurations whose values, 7 and 2, differ from their indexes, 0 and 1, so that mixing
    // up the two is noticed. The first has one interface with one endpoint, the second has no
    // interface.
    sim::DeviceSpec spec{"d", 1, 1, {{7, {{{sim::BulkOut(1)}}}}, {2, {}}}};
    Add(spec);
    IOKitExtDeviceRef ref = TakeOne(1, 1);
    IOUSBDeviceInterface300** dev = Device(ref);
    IOUSBConfigurationDescriptorPtr first = nullptr, again = nullptr, second = nullptr;
    ASSERT_EQ((*dev)->GetConfigurationDescriptorPtr(dev, 0, &first), kIOReturnSuccess);
    ASSERT_EQ((*dev)->GetConfigurationDescriptorPtr(dev, 0, &again), kIOReturnSuccess);
    ASSERT_EQ((*dev)->GetConfigurationDescriptorPtr(dev, 1, &second), kIOReturnSuccess);
    // Asking again gives the same address: the descriptor belongs to the device, and the caller
    // must not free it.
    EXPECT_EQ(first, again);
    // Byte 5 of a standard configuration descriptor is bConfigurationValue. Reading it raw as well
    // as through the field shows that the struct lies over the bytes without padding.
    EXPECT_EQ(reinterpret_cast<const UInt8*>(first)[5], 7);
    EXPECT_EQ(first->bConfigurationValue, 7);
    EXPECT_EQ(first->bNumInterfaces, 1);
    // The total covers the whole block: 9 bytes for the configuration, 9 for its interface and 7
    // for the endpoint, 25 together.
    EXPECT_EQ(first->wTotalLength, 9 + 9 + 7);
    EXPECT_EQ(second->bConfigurationValue, 2);
    // Indexes 0 and 1 exist, so 2 is the first one out of range.
    EXPECT_NE((*dev)->GetConfigurationDescriptorPtr(dev, 2, &second), kIOReturnSuccess);
    IOKitExtEnumItemRelease(ref);
}

TEST_F(PlatformCore, PipeNumberingAndEmptyReads) {
    // The endpoint numbers are neither sorted nor unique, 1 being used in both directions. This
    // tells numbering by position apart from numbering by endpoint.
    sim::DeviceSpec spec{
        "d", 1, 1, {{1, {{{sim::InterruptIn(3), sim::BulkOut(1), sim::BulkIn(1)}}}}}};
    auto sim = Add(spec);
    IOKitExtDeviceRef ref = TakeOne(1, 1);
    IOUSBDeviceInterface300** dev = Device(ref);
    IOUSBInterfaceInterface300** interface = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenInterface(dev, &interface));

    struct Pipe {
        UInt8 ref;
        IOReturn status;
        UInt8 direction, number, type;
    };
    // Pipe 0 is the default control pipe, and the endpoints follow from 1 in the order declared:
    // pipe 1 is endpoint 3 IN, pipe 2 is endpoint 1 OUT, pipe 3 is endpoint 1 IN. With three
    // endpoints, 4 is the first invalid reference.
    const Pipe pipes[] = {
        {0, kIOReturnSuccess, kUSBAnyDirn, 0, kUSBControl},
        {1, kIOReturnSuccess, kUSBIn, 3, kUSBInterrupt},
        {2, kIOReturnSuccess, kUSBOut, 1, kUSBBulk},
        {3, kIOReturnSuccess, kUSBIn, 1, kUSBBulk},
        {4, kIOReturnBadArgument, 0, 0, 0},
    };
    for (const Pipe& pipe : pipes) {
        // Declared inside the loop so that values left by one pipe cannot satisfy the checks for
        // the next.
        UInt8 direction = 0, number = 0, type = 0, interval = 0;
        UInt16 maxPacket = 0;
        EXPECT_EQ((*interface)
                      ->GetPipeProperties(interface, pipe.ref, &direction, &number, &type,
                                          &maxPacket, &interval),
                  pipe.status)
            << int(pipe.ref);
        if (pipe.status != kIOReturnSuccess) continue;
        EXPECT_EQ(direction, pipe.direction) << int(pipe.ref);
        EXPECT_EQ(number, pipe.number) << int(pipe.ref);
        EXPECT_EQ(type, pipe.type) << int(pipe.ref);
    }

    // Nothing to wait for: answered at once, without reaching the device.
    sim->QueueReply(3, sim::Reply::Text("kept"));
    // The size goes in as the buffer's capacity and comes out as the number of bytes read, so 0
    // asks for nothing.
    UInt32 size = 0;
    char buffer[8];
    EXPECT_EQ((*interface)->ReadPipeTO(interface, 3, buffer, &size, 50, 500), kIOReturnSuccess);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(sim->Reads().empty());
    // The capacity has to be set again, as the last read left 0 in it. Receiving the whole reply
    // now proves that the empty read did not consume it.
    size = sizeof buffer;
    EXPECT_EQ((*interface)->ReadPipeTO(interface, 3, buffer, &size, 50, 500), kIOReturnSuccess);
    EXPECT_EQ(std::string(buffer, size), "kept");

    (*dev)->USBDeviceClose(dev);
    (*interface)->Release(interface);
    IOKitExtEnumItemRelease(ref);
}

TEST_F(PlatformCore, InterfacesComeFromTheActiveConfiguration) {
    // Configuration 1 has two interfaces and configuration 2 has three, so the count alone tells
    // which one is active.
    sim::DeviceSpec spec{"d", 1, 1, {{1, {{}, {}}}, {2, {{}, {}, {}}}}};
    Add(spec);
    IOKitExtDeviceRef ref = TakeOne(1, 1);
    IOUSBDeviceInterface300** dev = Device(ref);
    ASSERT_EQ((*dev)->USBDeviceOpen(dev), kIOReturnSuccess);
    // Each call makes a fresh iterator, so the count reflects the configuration active at that
    // moment. EXPECT is used inside because ASSERT cannot stand in a function that returns a
    // value.
    auto count = [&] {
        IOUSBFindInterfaceRequest request = {
            kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare,
            kIOUSBFindInterfaceDontCare};
        io_iterator_t iterator = 0;
        EXPECT_EQ((*dev)->CreateInterfaceIterator(dev, &request, &iterator), kIOReturnSuccess);
        int n = 0;
        while (io_service_t service = IOIteratorNext(iterator)) {
            ++n;
            // Every service handed out carries a reference of its own, separate from the
            // iterator's, and would stay alive without this.
            IOObjectRelease(service);
        }
        IOObjectRelease(iterator);
        return n;
    };
    EXPECT_EQ(count(), 0);  // unconfigured
    ASSERT_EQ((*dev)->SetConfiguration(dev, 2), kIOReturnSuccess);
    EXPECT_EQ(count(), 3);
    ASSERT_EQ((*dev)->SetConfiguration(dev, 1), kIOReturnSuccess);
    EXPECT_EQ(count(), 2);
    // No configuration has the value 9. The argument is a configuration value, not an index.
    EXPECT_EQ((*dev)->SetConfiguration(dev, 9), kIOReturnBadArgument);
    (*dev)->USBDeviceClose(dev);
    IOKitExtEnumItemRelease(ref);
}

TEST_F(PlatformCore, AServiceOfZeroGetsNoPlugIn) {
    IOCFPlugInInterface** plugin = nullptr;
    SInt32 score = 0;
    // OpenFirstInterface counts on this refusal when a device has no interface to offer.
    EXPECT_EQ(IOCreatePlugInInterfaceForService(0, kIOUSBInterfaceUserClientTypeID,
                                                kIOCFPlugInInterfaceID, &plugin, &score),
              kIOReturnBadArgument);
    EXPECT_EQ(plugin, nullptr);
}

TEST_F(PlatformCore, ThePlugInTypeMustMatchTheService) {
    Add(sim::BulkPair("d", 1, 1));
    CFMutableDictionaryRef matching = IOServiceMatching(kIOUSBDeviceClassName);
    io_iterator_t iterator = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, matching, &iterator), 0);
    io_service_t service = IOIteratorNext(iterator);
    ASSERT_NE(service, 0u);
    IOCFPlugInInterface** plugin = nullptr;
    SInt32 score = 0;
    // The service is a device, so asking for the interface client type is kIOReturnUnsupported, as
    // distinct from the kIOReturnBadArgument given for a zero service.
    EXPECT_EQ(IOCreatePlugInInterfaceForService(service, kIOUSBInterfaceUserClientTypeID,
                                                kIOCFPlugInInterfaceID, &plugin, &score),
              kIOReturnUnsupported);
    ASSERT_EQ(IOCreatePlugInInterfaceForService(service, kIOUSBDeviceUserClientTypeID,
                                                kIOCFPlugInInterfaceID, &plugin, &score),
              kIOReturnSuccess);
    void* wrong = nullptr;
    // Even the right plug-in for a device must refuse the ID of an interface's interface, and must
    // leave the result pointer null.
    EXPECT_EQ((*plugin)->QueryInterface(plugin, CFUUIDGetUUIDBytes(kIOUSBInterfaceInterfaceID300),
                                        &wrong),
              E_NOINTERFACE);
    EXPECT_EQ(wrong, nullptr);
    (*plugin)->Release(plugin);
    IOObjectRelease(service);
    IOObjectRelease(iterator);
}

TEST_F(PlatformCore, ConstantUUIDsAreInternedByValue) {
    auto make = [](UInt8 last) {
        return CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                              10, 11, 12, 13, 14, last);
    };
    const CFUUIDRef first = make(15);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(make(15), first);
    EXPECT_NE(make(16), first);
    EXPECT_EQ(make(16), make(16));
    const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(first);
    EXPECT_EQ(bytes.byte0, 0xA0);
    EXPECT_EQ(bytes.byte15, 15);
    // The headers' constants are told apart by value, each kept at one address.
    EXPECT_EQ(kIOUSBDeviceInterfaceID300, kIOUSBDeviceInterfaceID300);
    EXPECT_NE(kIOUSBDeviceInterfaceID300, kIOUSBInterfaceInterfaceID300);
    EXPECT_NE(kIOUSBDeviceUserClientTypeID, kIOUSBInterfaceUserClientTypeID);
    EXPECT_EQ(CFUUIDGetUUIDBytes(kIOCFPlugInInterfaceID).byte0, 0xC2);
}

TEST_F(PlatformCore, TheMatchingDictionaryHoldsItsNumbers) {
    CFMutableDictionaryRef matching = IOServiceMatching(kIOUSBDeviceClassName);
    SInt32 vendor = 7;
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &vendor);
    CFDictionaryAddValue(matching, CFSTR(kUSBVendorID), number);
    // The dictionary retained the number when it was added, so the creator's reference can go at
    // once and the number lives on through the dictionary.
    CFRelease(number);
    // The dictionary and the number, although the test itself now holds only the dictionary.
    EXPECT_EQ(inspect::LiveObjects().size(), 2u);
    EXPECT_TRUE(Contains(inspect::LiveObjects(), "number"));
    io_iterator_t iterator = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, matching, &iterator), 0);
    // The matching call consumed the dictionary, and its number went with it. Only the iterator is
    // left for the test to release.
    EXPECT_EQ(inspect::LiveObjects(), std::vector<std::string>{"iterator:devices"});
    IOObjectRelease(iterator);
}

}  // namespace
