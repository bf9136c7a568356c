// The libusb bus through platform/bus.h, on devices emulated with umockdev.
#include "platform/bus.h"
#include "e2e_fixture.h"

#include <IOKit/usb/IOUSBLib.h>
#include <gtest/gtest.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e_fixture;
using std::chrono::milliseconds;

// Pipe references, not endpoint addresses. Pipe 0 is the control pipe and the endpoints count from
// 1 in descriptor order, so these two values fit a device that lists its out endpoint first and
// its in endpoint second.
constexpr uint8_t kOutPipe = 1;
constexpr uint8_t kInPipe = 2;

// Takes a new listing on each call and matches by name, so two devices with the same vendor and
// product are still told apart. A null result means the device is not in the listing, which the
// unplug tests use as their answer.
std::shared_ptr<platform::BusDevice> Listed(const EmulatedDevice& device) {
    for (auto& listed : platform::TheBus().Devices()) {
        if (listed->Name() == device.Name()) return listed;
    }
    return nullptr;
}

// Measured on the steady clock, so a change of the wall clock cannot upset a limit. The cast drops
// the fraction: 49.9 ms counts as 49, one reason why the lower bounds in the tests sit a little
// under the limits.
milliseconds Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

// Each byte is 7 more than the one before, modulo 256: seed 1 gives 1, 8, 15. As 7 is odd, the
// values repeat only after 256 bytes, so a lost, repeated or shifted byte shows in a comparison.
Bytes Pattern(size_t size, uint8_t seed = 0) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// Adds to the emulation fixture the opening steps that most transfer tests share. Tests about
// listing, opening or claiming plug their device and go through those steps themselves.
class LibusbBus : public EmulatedBusTest {
  protected:
    // A device (of e2e::BulkDevice unless given), opened with its interface claimed.
    EmulatedDevice& Opened(std::shared_ptr<platform::BusHandle>* handle,
                           const e2e::DeviceSpec& spec = e2e::BulkDevice(0x1234, 0x0001)) {
        EmulatedDevice& device = Plug(spec);
        auto listed = Listed(device);
        // An ASSERT macro cannot be used in a function that returns a value, so a missing device
        // is recorded as a failure and the handle is left as the caller passed it. This is why
        // callers check the handle for null straight after the call.
        EXPECT_NE(listed, nullptr);
        if (listed == nullptr) return device;
        EXPECT_EQ(listed->Open(handle), kIOReturnSuccess);
        EXPECT_EQ((*handle)->ClaimInterface(0), kIOReturnSuccess);
        return device;
    }
};

TEST_F(LibusbBus, ListsEachDeviceOnceWithTheSameObjectWhileAttached) {
    EmulatedDevice& a = Plug(e2e::BulkDevice(0x04d8, 0x00ab));
    EmulatedDevice& b = Plug(e2e::BulkDevice(0x04d8, 0x00ac));
    EmulatedDevice& c = Plug(e2e::BulkDevice(0xffff, 0xffff));

    // The checks by index also pin the order: devices are listed in the order in which they were
    // plugged in.
    auto first = platform::TheBus().Devices();
    ASSERT_EQ(first.size(), 3u);
    const EmulatedDevice* plugged[] = {&a, &b, &c};
    const uint16_t vendors[] = {0x04d8, 0x04d8, 0xffff};
    const uint16_t products[] = {0x00ab, 0x00ac, 0xffff};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(first[i]->Name(), plugged[i]->Name());
        EXPECT_EQ(first[i]->Vendor(), vendors[i]);
        EXPECT_EQ(first[i]->Product(), products[i]);
    }
    // A name is three characters, a dash and three characters.
    EXPECT_EQ(a.Name().size(), 7u);
    EXPECT_EQ(a.Name()[3], '-');

    auto second = platform::TheBus().Devices();
    ASSERT_EQ(second.size(), 3u);
    // The objects themselves are compared, not their contents. The first listing still holds them,
    // so an equal address cannot be a new object at a reused address.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(second[i].get(), first[i].get());

    // The middle device goes, so the last one moves from position 2 to position 1. It must still
    // be the same object: an unplug may not renew the objects of the devices that stay.
    b.Unplug();
    auto third = platform::TheBus().Devices();
    ASSERT_EQ(third.size(), 2u);
    EXPECT_EQ(third[0].get(), first[0].get());
    EXPECT_EQ(third[1].get(), first[2].get());
}

TEST_F(LibusbBus, DeviceSeenOnlyWhilePlugged) {
    EXPECT_TRUE(platform::TheBus().Devices().empty());
    EmulatedDevice& device = Plug(e2e::BulkDevice(1, 2));
    auto listed = Listed(device);
    ASSERT_NE(listed, nullptr);
    device.Unplug();
    EXPECT_EQ(Listed(device), nullptr);
    // Whoever still holds the object may ask it things.
    EXPECT_EQ(listed->Vendor(), 1);
}

// The configuration values 3 and 7 differ from their indexes 0 and 1, so code that mixes up value
// and index fails. The two configurations also differ in their number of interfaces, two against
// one, which the interface count test relies on.
e2e::DeviceSpec TwoConfigurations() {
    e2e::DeviceSpec spec;
    spec.vendor = 0x0abc;
    spec.product = 0x0def;
    e2e::ConfigurationSpec first;
    first.value = 3;
    e2e::InterfaceSpec hid;
    hid.interfaceClass = 3;
    // A USB descriptor starts with its own length, so the first byte of each extra block has to
    // agree with the bytes given: 9 here, 4 in the endpoint block below. A parser steps from one
    // descriptor to the next by that byte.
    hid.extra = {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x20, 0};  // a HID descriptor
    // Bit 7 of an endpoint address is the direction: 0x83 is endpoint 3 in, while 0x02 below is
    // endpoint 2 out.
    EndpointSpec interrupt{0x83, Transfer::Interrupt, 8, 10};
    interrupt.extra = {4, 0x25, 1, 2};  // a class-specific endpoint descriptor
    hid.endpoints = {interrupt};
    e2e::InterfaceSpec bulk;
    bulk.endpoints = {EndpointSpec{0x02}, EndpointSpec{0x82}};
    first.interfaces = {hid, bulk};
    e2e::ConfigurationSpec second;
    second.value = 7;
    second.interfaces = {e2e::InterfaceSpec{{EndpointSpec{0x01}}}};
    spec.configurations = {first, second};
    spec.activeConfiguration = 3;
    return spec;
}

// A sound card's way of describing itself: an association and class-specific bytes at every
// level, an interface whose alternate setting 0 has no endpoints, audio endpoints with their two
// extra bytes, isochronous synchronisation bits, and strings.
e2e::DeviceSpec AudioStreaming() {
    e2e::DeviceSpec spec;
    spec.vendor = 0x0d8c;
    spec.product = 0x0014;
    e2e::ConfigurationSpec config(1);
    // Bit 7 has to be set by the USB standard and bit 6 says self-powered: 0x80 | 0x40 = 0xc0.
    config.attributes = 0xc0;  // self-powered
    config.maxPower = 0x32;
    config.stringIndex = 2;
    config.extra = {8, 0x0b, 0, 2, 1, 0, 0, 0};  // interface association
    e2e::InterfaceSpec control;
    control.interfaceClass = 1;
    control.subClass = 1;
    control.stringIndex = 3;
    control.extra = {9, 0x24, 1, 0, 1, 9, 0, 1, 1};  // audio control header
    e2e::InterfaceSpec idle;
    idle.number = 1;
    idle.interfaceClass = 1;
    idle.subClass = 2;
    // Copied so that both keep interface number 1 and the same class. They are two alternate
    // settings of one interface, told apart by the alternate number set next.
    e2e::InterfaceSpec streaming = idle;
    streaming.alternate = 1;
    streaming.extra = {7, 0x24, 1, 1, 1, 1, 0};  // audio streaming general
    EndpointSpec data{0x01, Transfer::Isochronous, 192, 1};
    // Or-ed in, because the low two bits of the attributes hold the transfer type and have to
    // stay. Bits 2 and 3 are the synchronisation type.
    data.attributes |= 0x04;  // adaptive
    data.audio = true;
    // Has to be the address of the feedback endpoint declared below, which data names as its
    // synchronisation partner.
    data.synchAddress = 0x82;
    data.extra = {7, 0x25, 1, 0, 0, 0, 0};  // audio endpoint general
    EndpointSpec feedback{0x82, Transfer::Isochronous, 3, 1};
    // Bits 4 and 5 are the usage type, again or-ed in beside the transfer type.
    feedback.attributes |= 0x10;  // feedback
    feedback.audio = true;
    feedback.refresh = 5;
    streaming.endpoints = {data, feedback};
    config.interfaces = {control, idle, streaming};
    spec.configurations = {config};
    spec.activeConfiguration = 1;
    return spec;
}

// Interfaces numbered out of order and with a protocol, a high-bandwidth interrupt endpoint,
// and three configurations with values not in order.
e2e::DeviceSpec ThreeConfigurations() {
    e2e::DeviceSpec spec;
    spec.vendor = 0x2345;
    spec.product = 0x0003;
    // The packet size field packs two values. The low 11 bits of 0x1400 are 0x400, or 1024 bytes,
    // and bits 11 and 12 hold 2, the additional transactions in a microframe. That makes three
    // transactions, up to 3072 bytes. A step that masked the field to the plain size would lose
    // the upper part.
    e2e::InterfaceSpec notify{{EndpointSpec{0x85, Transfer::Interrupt, 0x1400, 4}}};
    notify.number = 4;
    notify.interfaceClass = 2;
    notify.subClass = 2;
    notify.protocol = 1;
    notify.extra = {5, 0x24, 0, 0x10, 1};  // communications header
    e2e::InterfaceSpec data{{EndpointSpec{0x06}, EndpointSpec{0x87, Transfer::Bulk, 64}}};
    data.number = 2;
    data.interfaceClass = 0x0a;
    data.stringIndex = 7;
    // The values are 9, 1 and 4 at indexes 0, 1 and 2, so a bus that sorted by value or looked up
    // by value would return the wrong bytes.
    e2e::ConfigurationSpec first(9, {notify, data});
    first.maxPower = 0xfa;
    e2e::ConfigurationSpec second(1, {e2e::InterfaceSpec{}});
    // The required bit 7 and bit 5 for remote wake-up: 0x80 | 0x20 = 0xa0.
    second.attributes = 0xa0;  // remote wake-up
    // The same two interfaces as in the first configuration but the other way round, and one more
    // after them, so the order has to come from each configuration's own bytes.
    e2e::ConfigurationSpec third(4, {data, notify, e2e::InterfaceSpec{{EndpointSpec{0x81}}}});
    spec.configurations = {first, second, third};
    spec.activeConfiguration = 9;
    return spec;
}

// One parameter of the descriptor test. It holds a function and not a finished description, so the
// description is built inside the test that uses it.
struct Shape {
    const char* name;
    e2e::DeviceSpec (*make)();
};

// GoogleTest prints a parameter with this when it reports a test. Without it the raw bytes of the
// struct would be printed, two pointers that say nothing. It has to stay in the namespace of Shape
// to be found.
std::ostream& operator<<(std::ostream& os, const Shape& shape) {
    return os << shape.name;
}

// Joins the device helpers of LibusbBus with a parameter, so that the one test body runs once for
// each Shape.
class ConfigurationDescriptors : public LibusbBus, public ::testing::WithParamInterface<Shape> {};

// The emulated device carries the bytes the shared writer made from its description; libusb parses
// them and the bus writes libusb's parsed form again. Anything either step loses or moves shows as
// a difference.
TEST_P(ConfigurationDescriptors, AreTheDevicesOwnBytesAfterLibusbParsedThem) {
    const e2e::DeviceSpec spec = GetParam().make();
    EmulatedDevice& device = Plug(spec);
    auto listed = Listed(device);
    ASSERT_NE(listed, nullptr);
    // The argument is the position of a configuration, not its value: in TwoConfigurations, index
    // 0 has to return the configuration whose value is 3.
    for (uint8_t index = 0; index < spec.configurations.size(); ++index) {
        SCOPED_TRACE("index " + std::to_string(index));
        std::vector<uint8_t> raw;
        ASSERT_EQ(listed->ConfigurationDescriptor(index, &raw), kIOReturnSuccess);
        EXPECT_EQ(raw, device.ConfigurationBytes(index));
        // A configuration descriptor's own header is 9 bytes long. Stopping here on fewer keeps
        // the reads of bytes 2, 3 and 5 below inside the vector.
        ASSERT_GE(raw.size(), 9u);
        // Bytes 2 and 3 are the total length, low byte first, covering the header and everything
        // that follows it. For example 0x20, 0x01 means 0x120, or 288 bytes. Byte 5 is the
        // configuration value.
        EXPECT_EQ(raw[2] | raw[3] << 8, static_cast<int>(raw.size()));
        EXPECT_EQ(raw[5], spec.configurations[index].value);
    }
    std::vector<uint8_t> raw;
    // An index equal to the number of configurations is the first one out of range, and it has to
    // fail.
    EXPECT_NE(
        listed->ConfigurationDescriptor(static_cast<uint8_t>(spec.configurations.size()), &raw),
        kIOReturnSuccess);
}

// Shape holds a function without arguments, and BulkDevice is called with a vendor and a product,
// so this wrapper fixes the two.
e2e::DeviceSpec Bulk() {
    return e2e::BulkDevice(0x1234, 0x0002);
}

// The last argument makes the test names out of the shape names instead of running numbers.
// GoogleTest accepts only letters, digits and underscores there, and the names have to be unique.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ConfigurationDescriptors,
    ::testing::Values(Shape{"BulkDevice", Bulk},
                      Shape{"TwoConfigurationsWithClassBytes", TwoConfigurations},
                      Shape{"AudioStreaming", AudioStreaming},
                      Shape{"ThreeConfigurations", ThreeConfigurations}),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

TEST_F(LibusbBus, InterfaceCountFollowsTheActiveConfiguration) {
    e2e::DeviceSpec unconfigured = TwoConfigurations();
    unconfigured.activeConfiguration = 0;
    EmulatedDevice& idle = Plug(unconfigured);
    EmulatedDevice& busy = Plug(TwoConfigurations());

    // None of the expected answers, so a call that reports success without writing the count is
    // noticed.
    uint8_t count = 99;
    auto listedIdle = Listed(idle);
    ASSERT_NE(listedIdle, nullptr);
    EXPECT_EQ(listedIdle->InterfaceCount(&count), kIOReturnSuccess);
    // With no configuration active the count is zero and the call still succeeds: being
    // unconfigured is not an error here.
    EXPECT_EQ(count, 0);

    auto listed = Listed(busy);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->InterfaceCount(&count), kIOReturnSuccess);
    EXPECT_EQ(count, 2);

    std::shared_ptr<platform::BusHandle> handle;
    ASSERT_EQ(listed->Open(&handle), kIOReturnSuccess);
    // The change is made through the handle, but the count is then asked of the listed device. The
    // answer has to follow the device's present state and not what was true when it was listed.
    ASSERT_EQ(handle->SetConfiguration(7), kIOReturnSuccess);
    EXPECT_EQ(listed->InterfaceCount(&count), kIOReturnSuccess);
    EXPECT_EQ(count, 1);
}

TEST_F(LibusbBus, SettingTheActiveConfigurationAgainReachesNoDevice) {
    EmulatedDevice& device = Plug(TwoConfigurations());
    auto listed = Listed(device);
    ASSERT_NE(listed, nullptr);
    std::shared_ptr<platform::BusHandle> handle;
    ASSERT_EQ(listed->Open(&handle), kIOReturnSuccess);

    // Configuration 3 is active from the moment the device is plugged in, so this request has to
    // succeed without being passed on. The counter in the device shows whether one arrived.
    EXPECT_EQ(handle->SetConfiguration(3), kIOReturnSuccess);
    EXPECT_EQ(device.ConfigurationsSet(), 0);

    EXPECT_EQ(handle->SetConfiguration(7), kIOReturnSuccess);
    EXPECT_EQ(device.ConfigurationsSet(), 1);
    EXPECT_EQ(device.ActiveConfiguration(), 7);

    EXPECT_EQ(handle->SetConfiguration(7), kIOReturnSuccess);
    EXPECT_EQ(device.ConfigurationsSet(), 1);

    // The device has configurations 3 and 7 only. A refused value has to leave the active
    // configuration as it was.
    EXPECT_NE(handle->SetConfiguration(9), kIOReturnSuccess);
    EXPECT_EQ(device.ActiveConfiguration(), 7);
}

TEST_F(LibusbBus, ClaimsTheInterfaceAtAPositionByItsNumber) {
    e2e::DeviceSpec spec = e2e::BulkDevice(5, 6);
    // Positions 0 and 1 get the numbers 2 and 5, so that no position equals its own interface
    // number and a mix-up of the two shows.
    spec.configurations[0].interfaces[0].number = 2;
    e2e::InterfaceSpec later{{EndpointSpec{0x03}}};
    later.number = 5;
    spec.configurations[0].interfaces.push_back(later);
    EmulatedDevice& device = Plug(spec);
    auto listed = Listed(device);
    ASSERT_NE(listed, nullptr);
    std::shared_ptr<platform::BusHandle> handle;
    ASSERT_EQ(listed->Open(&handle), kIOReturnSuccess);

    // The later position is claimed first. The device then reports 5, and after the second claim 2
    // and 5, in order of number and not in order of claiming.
    ASSERT_EQ(handle->ClaimInterface(1), kIOReturnSuccess);
    EXPECT_EQ(device.ClaimedInterfaces(), std::vector<uint8_t>{5});
    ASSERT_EQ(handle->ClaimInterface(0), kIOReturnSuccess);
    EXPECT_EQ(device.ClaimedInterfaces(), (std::vector<uint8_t>{2, 5}));
    // Position 2 is one past the end, although 2 is also the number of the interface at position
    // 0. The argument has to be read as a position.
    EXPECT_NE(handle->ClaimInterface(2), kIOReturnSuccess);

    handle->ReleaseInterface(1);
    EXPECT_EQ(device.ClaimedInterfaces(), std::vector<uint8_t>{2});
    handle->ReleaseInterface(0);
    EXPECT_TRUE(device.ClaimedInterfaces().empty());
    EXPECT_EQ(device.Releases(), 2);
}

TEST_F(LibusbBus, ClaimFailsOnAnUnconfiguredDeviceAndOnAnInterfaceClaimedElsewhere) {
    e2e::DeviceSpec spec = e2e::BulkDevice(5, 7);
    spec.activeConfiguration = 0;
    auto idle = Listed(Plug(spec));
    ASSERT_NE(idle, nullptr);
    std::shared_ptr<platform::BusHandle> handle;
    ASSERT_EQ(idle->Open(&handle), kIOReturnSuccess);
    // Opening works without a configuration, but there is then no interface at any position to
    // claim.
    EXPECT_NE(handle->ClaimInterface(0), kIOReturnSuccess);

    std::shared_ptr<platform::BusHandle> first;
    std::shared_ptr<platform::BusHandle> second;
    auto listed = Listed(Plug(e2e::BulkDevice(5, 8)));
    ASSERT_NE(listed, nullptr);
    ASSERT_EQ(listed->Open(&first), kIOReturnSuccess);
    ASSERT_EQ(listed->Open(&second), kIOReturnSuccess);
    ASSERT_EQ(first->ClaimInterface(0), kIOReturnSuccess);
    // Two handles of one device compete for the interface, and the loser gets the busy code and
    // not a general failure. After the first handle releases it, the same call on the second
    // succeeds.
    EXPECT_EQ(second->ClaimInterface(0), kIOReturnBusy);
    first->ReleaseInterface(0);
    EXPECT_EQ(second->ClaimInterface(0), kIOReturnSuccess);
    second->ReleaseInterface(0);
}

TEST_F(LibusbBus, PipesAreTheControlPipeThenTheEndpointsInOrder) {
    e2e::DeviceSpec spec = e2e::BulkDevice(9, 9);
    spec.maxPacketSize0 = 16;
    // The order is deliberately not that of the addresses: pipe 3 is endpoint 0x81, which comes
    // after 0x83. Pipes follow the descriptor order.
    spec.configurations[0].interfaces[0].endpoints = {
        EndpointSpec{0x02, Transfer::Bulk, 512, 0},
        EndpointSpec{0x83, Transfer::Interrupt, 64, 8},
        EndpointSpec{0x81, Transfer::Bulk, 64, 0},
        EndpointSpec{0x04, Transfer::Isochronous, 1023, 1},
    };
    auto listed = Listed(Plug(spec));
    ASSERT_NE(listed, nullptr);
    std::shared_ptr<platform::BusHandle> handle;
    ASSERT_EQ(listed->Open(&handle), kIOReturnSuccess);

    platform::PipeInfo info;
    // Pipe 1 exists in the descriptor, so it is the missing claim that makes this fail. The same
    // interface answers for it once it is claimed.
    EXPECT_NE(handle->GetPipe(0, 1, &info), kIOReturnSuccess) << "interface not claimed";
    ASSERT_EQ(handle->ClaimInterface(0), kIOReturnSuccess);

    struct Expected {
        uint8_t direction, number, transferType;
        uint16_t maxPacketSize;
        uint8_t interval;
    };
    // Indexed by pipe reference. Row 0 is the control pipe, which has no descriptor of its own:
    // its packet size is the device's maxPacketSize0 of 16, and its direction is neither in nor
    // out.
    const Expected expected[] = {
        {kUSBAnyDirn, 0, kUSBControl, 16, 0}, {kUSBOut, 2, kUSBBulk, 512, 0},
        {kUSBIn, 3, kUSBInterrupt, 64, 8},    {kUSBIn, 1, kUSBBulk, 64, 0},
        {kUSBOut, 4, kUSBIsoc, 1023, 1},
    };
    for (uint8_t ref = 0; ref < 5; ++ref) {
        SCOPED_TRACE("pipe " + std::to_string(ref));
        ASSERT_EQ(handle->GetPipe(0, ref, &info), kIOReturnSuccess);
        EXPECT_EQ(info.direction, expected[ref].direction);
        EXPECT_EQ(info.number, expected[ref].number);
        EXPECT_EQ(info.transferType, expected[ref].transferType);
        EXPECT_EQ(info.maxPacketSize, expected[ref].maxPacketSize);
        EXPECT_EQ(info.interval, expected[ref].interval);
    }
    // One control pipe and four endpoints make references 0 to 4, so 5 is the first bad one and
    // 255 the largest that the argument can hold.
    EXPECT_EQ(handle->GetPipe(0, 5, &info), kIOReturnBadArgument);
    EXPECT_EQ(handle->GetPipe(0, 255, &info), kIOReturnBadArgument);
    handle->ReleaseInterface(0);
}

TEST_F(LibusbBus, EchoesBothWays) {
    std::shared_ptr<platform::BusHandle> handle;
    EmulatedDevice& device = Opened(&handle);
    ASSERT_NE(handle, nullptr);
    device.Echo(kOut, kIn);

    // None of these sizes is a whole number of packets (512 bytes), so each answer ends itself.
    for (size_t size : {1u, 5u, 513u, 3000u, 100000u}) {
        SCOPED_TRACE("size " + std::to_string(size));
        // The seed is the size modulo 256, so that most rounds differ from the one before: 3000
        // gives 184 and 100000 gives 160.
        const Bytes sent = Pattern(size, static_cast<uint8_t>(size));
        ASSERT_EQ(handle->Write(0, kOutPipe, sent.data(), static_cast<uint32_t>(size), 1000, 1000),
                  kIOReturnSuccess);
        ASSERT_FALSE(device.Writes().empty());
        EXPECT_EQ(device.Writes().back().bytes, sent);
        // Ten bytes more than the answer needs, so the short last packet ends the read and not a
        // full buffer. 100000 bytes are 195 packets of 512 and one of 160. The spare room would
        // also take any bytes too many, and the size check would show them.
        Bytes got(size + 10);
        uint32_t gotSize = static_cast<uint32_t>(got.size());
        ASSERT_EQ(handle->Read(0, kInPipe, got.data(), &gotSize, 1000, 1000), kIOReturnSuccess);
        ASSERT_EQ(gotSize, size);
        got.resize(gotSize);
        EXPECT_EQ(got, sent);
    }
    handle->ReleaseInterface(0);
}

TEST_F(LibusbBus, AReadTooSmallLeavesTheRestForTheNext) {
    std::shared_ptr<platform::BusHandle> handle;
    EmulatedDevice& device = Opened(&handle);
    ASSERT_NE(handle, nullptr);
    device.Script(kIn, {Step::Data({1, 2, 3, 4, 5})});
    uint8_t got[8] = {};
    // The size is the room on the way in and the count of bytes on the way out, so it has to be
    // set again before each read. Here 2 of the 5 bytes fit and 3 stay for the next call.
    uint32_t size = 2;
    ASSERT_EQ(handle->Read(0, kInPipe, got, &size, 500, 500), kIOReturnSuccess);
    EXPECT_EQ(size, 2u);
    size = sizeof got;
    ASSERT_EQ(handle->Read(0, kInPipe, got + 2, &size, 500, 500), kIOReturnSuccess);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(Bytes(got, got + 5), (Bytes{1, 2, 3, 4, 5}));
    handle->ReleaseInterface(0);
}

// A transfer ends once its no-data limit passes with nothing moved, or once its completion limit
// passes in all; a limit of 0 does not apply.
TEST_F(LibusbBus, AQuietReadEndsAtTheFirstLimitToRunOut) {
    std::shared_ptr<platform::BusHandle> handle;
    Opened(&handle);
    ASSERT_NE(handle, nullptr);
    struct Case {
        uint32_t noData, completion;
        long atLeast, below;  // milliseconds, wide for a loaded machine
    };
    // The upper bounds show which limit ended the read. With 300/100 the completion limit has to
    // act at 100 ms, before 290. With 0/300 a no-data limit taken literally would end at once, so
    // at least 290 ms have to pass. The lower bounds leave a few milliseconds for rounding.
    const Case cases[] = {
        {5, 1000, 0, 500},
        {50, 2000, 45, 1000},
        {300, 100, 95, 290},
        {0, 300, 290, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.noData) + "/" + std::to_string(c.completion));
        uint8_t got[64];
        uint32_t size = sizeof got;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(handle->Read(0, kInPipe, got, &size, c.noData, c.completion),
                  kIOUSBTransactionTimeout);
        const milliseconds took = Since(start);
        // The size went in as 64 and has to come back as 0: a timeout also reports how much
        // arrived.
        EXPECT_EQ(size, 0u);
        EXPECT_GE(took.count(), c.atLeast);
        EXPECT_LT(took.count(), c.below);
    }
    handle->ReleaseInterface(0);
}

// A device whose in endpoint has 64-byte packets, as full-speed devices do.
e2e::DeviceSpec SmallPackets(uint16_t product) {
    e2e::DeviceSpec spec = e2e::BulkDevice(0x1234, product);
    // The out endpoint has to stay first, as kOutPipe and kInPipe depend on this order.
    spec.configurations[0].interfaces[0].endpoints = {EndpointSpec{kOut, Transfer::Bulk, 64},
                                                      EndpointSpec{kIn, Transfer::Bulk, 64}};
    return spec;
}

TEST_F(LibusbBus, AnAnswerInPacketsWithShortGapsComesBackWholeInOneRead) {
    std::shared_ptr<platform::BusHandle> handle;
    EmulatedDevice& device = Opened(&handle, SmallPackets(0x10));
    ASSERT_NE(handle, nullptr);
    // Whole packets 30 ms apart, then a short one: longer in all than the no-data limit, but
    // never that long without a byte.
    const Bytes answer = Pattern(4 * 64 + 10, 3);
    std::vector<Step> steps;
    // The delays count from one common start and not from the step before: 0, 30, 60 and 90 ms,
    // then 120 for the last piece. Each gap is 30 ms, under the no-data limit of 50, while the
    // whole answer of 266 bytes takes 120.
    for (int packet = 0; packet < 4; ++packet) {
        steps.push_back(
            Step::Data(Bytes(answer.begin() + packet * 64, answer.begin() + packet * 64 + 64),
                       milliseconds(30 * packet)));
    }
    steps.push_back(Step::Data(Bytes(answer.end() - 10, answer.end()), milliseconds(120)));
    device.Script(kIn, steps);

    // More room than the 266 bytes need, so it is the 10-byte packet that ends the read.
    Bytes got(1024);
    uint32_t size = static_cast<uint32_t>(got.size());
    EXPECT_EQ(handle->Read(0, kInPipe, got.data(), &size, 50, 2000), kIOReturnSuccess);
    got.resize(size);
    EXPECT_EQ(got, answer);
    handle->ReleaseInterface(0);
}

// usbfs ends a bulk-in transfer only on a short packet or a full buffer, so an answer of whole
// packets with nothing after it ends by a limit: the bytes are still reported.
TEST_F(LibusbBus, AnAnswerOfWholePacketsEndsByItsLimitWithItsBytes) {
    std::shared_ptr<platform::BusHandle> handle;
    EmulatedDevice& device = Opened(&handle, SmallPackets(0x11));
    ASSERT_NE(handle, nullptr);
    const Bytes answer = Pattern(128, 9);
    // 128 bytes are exactly two packets of 64, so nothing marks the end of the answer. The next
    // bytes come at 400 ms, far beyond the no-data limit of 50.
    device.Script(kIn, {Step::Data(answer), Step::Data({1, 2, 3}, milliseconds(400))});

    Bytes got(1024);
    uint32_t size = static_cast<uint32_t>(got.size());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(handle->Read(0, kInPipe, got.data(), &size, 50, 2000), kIOUSBTransactionTimeout);
    // The bound is below the 400 ms of the second step as well, so the read has ended before those
    // bytes could join it.
    EXPECT_LT(Since(start).count(), 380) << "the no-data limit, not the completion limit";
    ASSERT_EQ(size, answer.size());
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), got.begin()));

    // What comes later is the next read's, whole.
    size = static_cast<uint32_t>(got.size());
    // The no-data limit is raised to 1000 because the bytes are still some 350 ms away when this
    // read starts.
    EXPECT_EQ(handle->Read(0, kInPipe, got.data(), &size, 1000, 2000), kIOReturnSuccess);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + size), (Bytes{1, 2, 3}));
    handle->ReleaseInterface(0);
}

TEST_F(LibusbBus, AWriteTheDeviceNeverFinishesTimesOutEvenWhenPartlyTaken) {
    std::shared_ptr<platform::BusHandle> handle;
    EmulatedDevice& device = Opened(&handle);
    ASSERT_NE(handle, nullptr);
    // Silent from the start; then 3 bytes taken and silent for the rest, which goes on in a
    // transfer of its own.
    device.Script(kOut, {Step::Silence(), Step::Silence(3), Step::Silence()});
    const Bytes data = Pattern(8);
    auto start = std::chrono::steady_clock::now();
    // The first step takes nothing, so this write ends after one transfer with no byte moved.
    EXPECT_EQ(handle->Write(0, kOutPipe, data.data(), 8, 50, 5000), kIOUSBTransactionTimeout);
    EXPECT_LT(Since(start).count(), 1000) << "the no-data limit, not the completion limit";
    EXPECT_EQ(handle->Write(0, kOutPipe, data.data(), 8, 50, 5000), kIOUSBTransactionTimeout);
    // The first write used one transfer of 0 bytes. The second had 3 bytes taken, sent the other 5
    // in a new transfer and ended when that moved nothing, which gives the 3 and the last 0.
    EXPECT_EQ(device.WriteSizes(kOut), (std::vector<size_t>{0, 3, 0}));
    // The device takes writes again.
    EXPECT_EQ(handle->Write(0, kOutPipe, data.data(), 8, 50, 5000), kIOReturnSuccess);
    handle->ReleaseInterface(0);
}

TEST_F(LibusbBus, AWriteTakenInPartsGoesOnWithNoByteLostOrRepeated) {
    std::shared_ptr<platform::BusHandle> handle;
    EmulatedDevice& device = Opened(&handle);
    ASSERT_NE(handle, nullptr);
    // Each step takes some bytes and then goes silent, so the transfer ends by the 50 ms limit
    // with part of the data gone. As something has moved, the write goes on from the first byte
    // not taken.
    device.Script(kOut, {Step::Silence(3), Step::Silence(2)});
    const Bytes data = Pattern(8, 1);
    EXPECT_EQ(handle->Write(0, kOutPipe, data.data(), 8, 50, 5000), kIOReturnSuccess);
    Bytes reached;
    for (const e2e::Write& write : device.Writes()) {
        reached.insert(reached.end(), write.bytes.begin(), write.bytes.end());
    }
    EXPECT_EQ(reached, data);
    // 3 and 2 bytes by the script, then the remaining 3 in one transfer, as the used-up script no
    // longer holds the device back.
    EXPECT_EQ(device.WriteSizes(kOut), (std::vector<size_t>{3, 2, 3}));
    handle->ReleaseInterface(0);
}

TEST_F(LibusbBus, TheCompletionLimitEndsAWriteThatKeepsMovingSlowly) {
    std::shared_ptr<platform::BusHandle> handle;
    EmulatedDevice& device = Opened(&handle);
    ASSERT_NE(handle, nullptr);
    // One byte per transfer, with some 20 ms of silence after each. All 64 bytes would need about
    // 1280 ms, so the limit of 300 ms runs out first, after roughly 15 transfers.
    device.Script(kOut, std::vector<Step>(64, Step::Silence(1)));
    const Bytes data = Pattern(64);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(handle->Write(0, kOutPipe, data.data(), 64, 20, 300), kIOUSBTransactionTimeout);
    const milliseconds took = Since(start);
    EXPECT_GE(took.count(), 290);
    EXPECT_LT(took.count(), 2000);
    const std::vector<size_t> sizes = device.WriteSizes(kOut);
    EXPECT_GE(sizes.size(), 2u) << "moving bytes starts the no-data limit again";
    EXPECT_LT(sizes.size(), 64u);
    handle->ReleaseInterface(0);
}

// usbfs refuses a transfer beyond its memory limit (16 MiB by default), as the emulation does.
TEST_F(LibusbBus, NoTransferIsLargerThanOneMebibyte) {
    std::shared_ptr<platform::BusHandle> handle;
    EmulatedDevice& device = Opened(&handle);
    ASSERT_NE(handle, nullptr);
    constexpr uint32_t kMiB = 1u << 20;
    device.Script(kIn, {Step::Data({1, 2, 3, 4, 5})});
    // 64 MiB of room, well over what one transfer may ask for. The bus has to ask for less by
    // itself, and the 5-byte answer still ends the read with success.
    Bytes got(64 * kMiB);
    uint32_t size = static_cast<uint32_t>(got.size());
    ASSERT_EQ(handle->Read(0, kInPipe, got.data(), &size, 50, 500), kIOReturnSuccess);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + size), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_LE(device.LargestTransfer(kIn), static_cast<int>(kMiB));

    const Bytes block = Pattern(3 * kMiB + 5);
    ASSERT_EQ(
        handle->Write(0, kOutPipe, block.data(), static_cast<uint32_t>(block.size()), 5000, 5000),
        kIOReturnSuccess);
    // 3 MiB and 5 bytes leave as three full transfers and one for the rest. The joined bytes are
    // compared below, so the seams between the parts are checked too.
    EXPECT_EQ(device.WriteSizes(kOut), (std::vector<size_t>{kMiB, kMiB, kMiB, 5}));
    Bytes reached;
    for (const e2e::Write& write : device.Writes()) {
        reached.insert(reached.end(), write.bytes.begin(), write.bytes.end());
    }
    EXPECT_EQ(reached, block);
    handle->ReleaseInterface(0);
}

// The claim detaches a kernel driver only when one holds the interface, and the release attaches
// again only what was detached.
TEST_F(LibusbBus, AKernelDriverIsDetachedOnlyWhenItHoldsTheInterface) {
    std::shared_ptr<platform::BusHandle> handle;
    EmulatedDevice& plain = Opened(&handle);
    ASSERT_NE(handle, nullptr);
    handle->ReleaseInterface(0);
    // These are the usbfs requests for asking about, detaching or attaching a driver. With no
    // driver bound, neither the claim nor the release may send one.
    EXPECT_EQ(plain.Requests(USBDEVFS_GETDRIVER), 0);
    EXPECT_EQ(plain.Requests(USBDEVFS_IOCTL), 0);
    EXPECT_EQ(plain.Requests(USBDEVFS_DISCONNECT_CLAIM), 0);
    EXPECT_EQ(plain.KernelDriverMoves(), std::make_pair(0, 0));

    EmulatedDevice& held = Plug(e2e::BulkDevice(0x1234, 0x0002));
    // Bound before the claim, so that the claim finds the interface held by a driver.
    held.BindKernelDriver(0);
    auto listed = Listed(held);
    ASSERT_NE(listed, nullptr);
    std::shared_ptr<platform::BusHandle> other;
    ASSERT_EQ(listed->Open(&other), kIOReturnSuccess);
    ASSERT_EQ(other->ClaimInterface(0), kIOReturnSuccess);
    EXPECT_FALSE(held.KernelDriverBound(0));
    EXPECT_EQ(held.ClaimedInterfaces(), std::vector<uint8_t>{0});
    other->ReleaseInterface(0);
    EXPECT_TRUE(held.KernelDriverBound(0));
    // One detach by the claim and one attach by the release.
    EXPECT_EQ(held.KernelDriverMoves(), std::make_pair(1, 1));
}

TEST_F(LibusbBus, AStallHoldsUntilClearedAndThenTransfersGoOn) {
    std::shared_ptr<platform::BusHandle> handle;
    EmulatedDevice& device = Opened(&handle);
    ASSERT_NE(handle, nullptr);
    device.Script(kIn, {Step::Stall(), Step::Data({7, 8})});
    uint8_t got[8];
    // The script holds a single stall, yet both reads report one: the endpoint stays halted until
    // it is cleared. The halted reads do not use up the data step, so 7 and 8 are still there
    // afterwards.
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint32_t size = sizeof got;
        EXPECT_EQ(handle->Read(0, kInPipe, got, &size, 100, 100), kIOUSBPipeStalled);
        EXPECT_EQ(size, 0u);
    }
    EXPECT_TRUE(device.Halted(kIn));
    ASSERT_EQ(handle->ClearStall(0, kInPipe), kIOReturnSuccess);
    EXPECT_EQ(device.HaltsCleared(kIn), 1);
    EXPECT_FALSE(device.Halted(kIn));
    uint32_t size = sizeof got;
    ASSERT_EQ(handle->Read(0, kInPipe, got, &size, 100, 100), kIOReturnSuccess);
    EXPECT_EQ(Bytes(got, got + size), (Bytes{7, 8}));

    device.Script(kOut, {Step::Stall()});
    const uint8_t one = 1;
    EXPECT_EQ(handle->Write(0, kOutPipe, &one, 1, 100, 100), kIOUSBPipeStalled);
    EXPECT_EQ(handle->Write(0, kOutPipe, &one, 1, 100, 100), kIOUSBPipeStalled);
    ASSERT_EQ(handle->ClearStall(0, kOutPipe), kIOReturnSuccess);
    EXPECT_EQ(device.HaltsCleared(kOut), 1);
    EXPECT_EQ(handle->Write(0, kOutPipe, &one, 1, 100, 100), kIOReturnSuccess);
    // The two stalled writes leave no entry, so the one size listed is that of the write after the
    // clearing.
    EXPECT_EQ(device.WriteSizes(kOut), std::vector<size_t>{1});
    handle->ReleaseInterface(0);
}

TEST_F(LibusbBus, ZeroLengthReads) {
    std::shared_ptr<platform::BusHandle> handle;
    EmulatedDevice& device = Opened(&handle);
    ASSERT_NE(handle, nullptr);
    uint8_t got[8];

    // No room asked for: nothing goes to the device.
    uint32_t size = 0;
    EXPECT_EQ(handle->Read(0, kInPipe, got, &size, 100, 100), kIOReturnSuccess);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(device.Transfers(kIn), 0);

    // An empty packet is an answer: the read succeeds with 0 bytes, unlike a timeout, which also
    // reports 0 bytes but fails.
    device.Script(kIn, {Step::ZeroLength(), Step::Data({9})});
    size = sizeof got;
    EXPECT_EQ(handle->Read(0, kInPipe, got, &size, 100, 100), kIOReturnSuccess);
    EXPECT_EQ(size, 0u);
    size = sizeof got;
    EXPECT_EQ(handle->Read(0, kInPipe, got, &size, 100, 100), kIOReturnSuccess);
    EXPECT_EQ(size, 1u);
    // One transfer for each read. The bus does not ask again after an empty packet, which would
    // have brought the 9 into the first read.
    EXPECT_EQ(device.Transfers(kIn), 2);
    handle->ReleaseInterface(0);
}

TEST_F(LibusbBus, TransferFailuresKeepTheirMeaning) {
    struct Case {
        Step step;
        IOReturn status;
    };
    // The steps carry negative errno values, as the kernel reports the status of a transfer. Each
    // has to come out as its own IOKit code, so that a caller can tell a lost device from a bad
    // transfer.
    const Case cases[] = {
        {Step::Fail(-EPROTO), kIOReturnIOError},
        {Step::Fail(-EOVERFLOW), kIOReturnOverrun},
        {Step::Fail(-ENODEV), kIOReturnNoDevice},
    };
    std::shared_ptr<platform::BusHandle> handle;
    EmulatedDevice& device = Opened(&handle);
    ASSERT_NE(handle, nullptr);
    for (const Case& c : cases) {
        device.Script(kIn, {c.step});
        uint8_t got[8];
        uint32_t size = sizeof got;
        EXPECT_EQ(handle->Read(0, kInPipe, got, &size, 100, 100), c.status) << c.step.status;
    }
    handle->ReleaseInterface(0);
}

TEST_F(LibusbBus, TransfersGoOnlyTheWayOfTheirPipe) {
    std::shared_ptr<platform::BusHandle> handle;
    EmulatedDevice& device = Opened(&handle);
    ASSERT_NE(handle, nullptr);
    uint8_t bytes[4] = {};
    uint32_t size = sizeof bytes;
    // The right interface and existing pipes, but the wrong direction, which has its own code. The
    // three writes after these name the control pipe, a pipe past the last and an interface
    // position that does not exist, and for them any failure will do.
    EXPECT_EQ(handle->Write(0, kInPipe, bytes, 4, 100, 100), kIOReturnBadArgument);
    EXPECT_EQ(handle->Read(0, kOutPipe, bytes, &size, 100, 100), kIOReturnBadArgument);
    EXPECT_NE(handle->Write(0, 0, bytes, 4, 100, 100), kIOReturnSuccess);
    EXPECT_NE(handle->Write(0, 3, bytes, 4, 100, 100), kIOReturnSuccess);
    EXPECT_NE(handle->Write(1, kOutPipe, bytes, 4, 100, 100), kIOReturnSuccess);
    // All these calls have to be refused before anything reaches the device.
    EXPECT_TRUE(device.Writes().empty());
    handle->ReleaseInterface(0);
}

TEST_F(LibusbBus, InterruptPipesCarryData) {
    e2e::DeviceSpec spec = e2e::BulkDevice(3, 3);
    spec.configurations[0].interfaces[0].endpoints = {
        EndpointSpec{0x02, Transfer::Interrupt, 64, 1},
        EndpointSpec{0x82, Transfer::Interrupt, 64, 1},
    };
    EmulatedDevice& device = Plug(spec);
    // The calls are the same as for bulk pipes: the caller gives only the pipe reference, and the
    // bus has to find the transfer type from the endpoint.
    device.Echo(0x02, 0x82);
    auto listed = Listed(device);
    ASSERT_NE(listed, nullptr);
    std::shared_ptr<platform::BusHandle> handle;
    ASSERT_EQ(listed->Open(&handle), kIOReturnSuccess);
    ASSERT_EQ(handle->ClaimInterface(0), kIOReturnSuccess);
    const uint8_t sent[] = {1, 2, 3};
    ASSERT_EQ(handle->Write(0, 1, sent, 3, 100, 500), kIOReturnSuccess);
    uint8_t got[64];
    uint32_t size = sizeof got;
    ASSERT_EQ(handle->Read(0, 2, got, &size, 100, 500), kIOReturnSuccess);
    EXPECT_EQ(Bytes(got, got + size), Bytes(sent, sent + 3));
    handle->ReleaseInterface(0);
}

TEST_F(LibusbBus, AnUnpluggedDeviceAnswersNoDevice) {
    std::shared_ptr<platform::BusHandle> handle;
    EmulatedDevice& device = Opened(&handle);
    ASSERT_NE(handle, nullptr);
    // Fetched before the unplugging, as the listing no longer returns the device afterwards. The
    // old object is needed below to show that opening it fails.
    auto listed = Listed(device);
    ASSERT_NE(listed, nullptr);
    device.Unplug();

    const uint8_t one = 1;
    uint8_t got[8];
    uint32_t size = sizeof got;
    EXPECT_EQ(handle->Write(0, kOutPipe, &one, 1, 100, 100), kIOReturnNoDevice);
    EXPECT_EQ(handle->Read(0, kInPipe, got, &size, 100, 100), kIOReturnNoDevice);
    EXPECT_EQ(handle->ClearStall(0, kInPipe), kIOReturnNoDevice);
    // Releasing has to be possible with the device gone, and dropping the last handle still has to
    // close the descriptor.
    handle->ReleaseInterface(0);
    handle.reset();
    EXPECT_TRUE(device.WaitForOpenDescriptors(0));

    std::shared_ptr<platform::BusHandle> again;
    EXPECT_NE(listed->Open(&again), kIOReturnSuccess);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(Listed(device), nullptr);
}

TEST_F(LibusbBus, UnpluggingEndsATransferInFlight) {
    std::shared_ptr<platform::BusHandle> handle;
    EmulatedDevice& device = Opened(&handle);
    ASSERT_NE(handle, nullptr);
    // Unplugs while the main thread waits inside the read. Between here and the join only EXPECT
    // is used: a failed ASSERT would return from the test, and destroying a thread that is not
    // joined ends the program.
    std::thread unplug([&] {
        std::this_thread::sleep_for(milliseconds(150));
        device.Unplug();
    });
    uint8_t got[8];
    uint32_t size = sizeof got;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(handle->Read(0, kInPipe, got, &size, 5000, 5000), kIOReturnNoDevice);
    // Far below the 5000 ms of both limits, so the unplugging ended the read at about 150 ms and
    // not a timeout.
    EXPECT_LT(Since(start).count(), 3000);
    unplug.join();

    // Or the device goes at the moment a write reaches it.
    std::shared_ptr<platform::BusHandle> other;
    EmulatedDevice& second = Opened(&other);
    ASSERT_NE(other, nullptr);
    second.Script(kOut, {Step::Vanish()});
    const uint8_t one = 1;
    EXPECT_EQ(other->Write(0, kOutPipe, &one, 1, 5000, 5000), kIOReturnNoDevice);
    EXPECT_EQ(Listed(second), nullptr);
    handle->ReleaseInterface(0);
    other->ReleaseInterface(0);
}

// The library closes the device before it lets the interface go; the interface keeps the handle.
TEST_F(LibusbBus, AHandleStaysOpenWhileAnInterfaceHoldsIt) {
    std::shared_ptr<platform::BusHandle> handle;
    EmulatedDevice& device = Opened(&handle);
    ASSERT_NE(handle, nullptr);
    device.Echo(kOut, kIn);
    // A second reference to the same handle, not a second open, so the device sees one descriptor
    // throughout.
    std::shared_ptr<platform::BusHandle> interfaceHold = handle;
    handle.reset();  // the device's close

    EXPECT_EQ(device.OpenDescriptors(), 1);
    EXPECT_EQ(device.ClaimedInterfaces(), std::vector<uint8_t>{0});
    const uint8_t sent[] = {4, 5};
    EXPECT_EQ(interfaceHold->Write(0, kOutPipe, sent, 2, 100, 500), kIOReturnSuccess);
    uint8_t got[8];
    uint32_t size = sizeof got;
    EXPECT_EQ(interfaceHold->Read(0, kInPipe, got, &size, 100, 500), kIOReturnSuccess);
    EXPECT_EQ(size, 2u);

    interfaceHold->ReleaseInterface(0);
    EXPECT_TRUE(device.ClaimedInterfaces().empty());
    EXPECT_EQ(device.Releases(), 1);
    // Letting the interface go and closing are separate steps: the descriptor closes when the last
    // reference is dropped below.
    EXPECT_EQ(device.OpenDescriptors(), 1) << "released, but not closed yet";

    interfaceHold.reset();
    EXPECT_TRUE(device.WaitForOpenDescriptors(0));
}

TEST_F(LibusbBus, ClaimsAreCountedPerHandle) {
    std::shared_ptr<platform::BusHandle> handle;
    EmulatedDevice& device = Opened(&handle);
    ASSERT_NE(handle, nullptr);
    // Opened has claimed the interface already, so the count on this handle is now 2. The first
    // release brings it to 1 and the device keeps the claim, and the second brings it to 0 and
    // lets go. A claim by another handle would be refused as busy instead.
    ASSERT_EQ(handle->ClaimInterface(0), kIOReturnSuccess);  // a second holder
    handle->ReleaseInterface(0);
    EXPECT_EQ(device.ClaimedInterfaces(), std::vector<uint8_t>{0});
    platform::PipeInfo info;
    // The pipes stay usable for the remaining holder and are gone after the last release.
    EXPECT_EQ(handle->GetPipe(0, kOutPipe, &info), kIOReturnSuccess);
    handle->ReleaseInterface(0);
    EXPECT_TRUE(device.ClaimedInterfaces().empty());
    EXPECT_NE(handle->GetPipe(0, kOutPipe, &info), kIOReturnSuccess);
}

TEST_F(LibusbBus, DevicesWorkFromSeveralThreadsAtOnce) {
    constexpr int kThreads = 3;
    constexpr int kRounds = 40;
    std::vector<std::shared_ptr<platform::BusHandle>> handles(kThreads);
    std::vector<EmulatedDevice*> devices;
    for (auto& handle : handles) {
        devices.push_back(&Opened(&handle));
        ASSERT_NE(handle, nullptr);
        devices.back()->Echo(kOut, kIn);
    }
    // Counted by the workers and the lister together, hence atomic, and checked once after they
    // have all been joined.
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    // Lists without a pause while the transfers run. Each listing has to show all three devices,
    // so one that missed an open or busy device counts as a failure.
    std::thread lister([&] {
        while (!done) {
            if (platform::TheBus().Devices().size() != kThreads) ++failures;
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Sizes run from 1 to 1 + 39 * 13 = 508 bytes, so each message fits into one
                // 512-byte packet. The seed is the thread's number, so an answer from another
                // thread's device does not compare equal.
                const Bytes sent =
                    Pattern(static_cast<size_t>(1 + round * 13), static_cast<uint8_t>(t));
                if (handles[t]->Write(0, kOutPipe, sent.data(), static_cast<uint32_t>(sent.size()),
                                      1000, 1000) != kIOReturnSuccess) {
                    ++failures;
                    // Without a successful write there may be no echo to read, so the round ends
                    // here and counts as one failure.
                    continue;
                }
                Bytes got(sent.size());
                uint32_t size = static_cast<uint32_t>(got.size());
                if (handles[t]->Read(0, kInPipe, got.data(), &size, 1000, 1000) !=
                        kIOReturnSuccess ||
                    got != sent) {
                    ++failures;
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // Set after the workers have ended, so that the listing covers their whole run, and before the
    // join, as the lister would otherwise loop for ever.
    done = true;
    lister.join();
    EXPECT_EQ(failures, 0);
    for (int t = 0; t < kThreads; ++t) {
        // Each device has seen exactly its own 40 writes: none was split, repeated or sent to a
        // neighbour.
        EXPECT_EQ(devices[t]->Writes().size(), static_cast<size_t>(kRounds));
        handles[t]->ReleaseInterface(0);
    }
}

}  // namespace
