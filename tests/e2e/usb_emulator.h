// USB devices emulated in user space with umockdev, for tests of the libusb bus and of the library
// over it. A test plugs in devices described in a few lines, scripts what each endpoint does, and
// afterwards asks what reached the device.
//
// The process has one testbed, made by StartEmulation() before libusb is first used (a libusb
// context made earlier never sees an emulated device). Test binaries link the umockdev preload.
#ifndef TESTS_E2E_USB_EMULATOR_H
#define TESTS_E2E_USB_EMULATOR_H

#include <usb_description.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

using std::chrono::milliseconds;

// Devices are described in the terms the buses share; the rest is the emulation's own.
using Transfer = usb::Transfer;
using EndpointSpec = usb::Endpoint;
using InterfaceSpec = usb::Interface;
using ConfigurationSpec = usb::Configuration;

struct DeviceSpec : usb::DeviceDescription {
    uint8_t activeConfiguration = 0;  // bConfigurationValue when plugged in; 0 = unconfigured
    uint8_t maxPacketSize0 = 64;
};

// One configuration (value 1, active) with one interface: bulk out 0x01, then bulk in 0x81.
DeviceSpec BulkDevice(uint16_t vendor, uint16_t product);

// What an endpoint does with one transfer that reaches it. An out endpoint applies its steps to
// successive writes and accepts every write once they are used up; an in endpoint gives its steps
// to successive reads and keeps a read waiting while it has none. As on a real bus, an in
// transfer ends only on a short packet (Data whose size is not a multiple of the endpoint's
// packet size, or ZeroLength), a full buffer, a stall or a failure: Data of whole packets leaves
// it in flight, gathering the next steps, until one of those or its time limit ends it.
// Transfers in flight take at most 16 MiB together (usbfs's default limit): more is ENOMEM.
struct Step {
    enum class Kind { Data, Stall, Silence, Fail, Vanish };
    Kind kind = Kind::Data;
    std::vector<uint8_t> bytes;  // in: what the device sends; a read too small takes a part
    milliseconds delay{0};       // in: ready this long after queued; out: write done this late
    size_t taken = 0;            // out silence: bytes the device took before falling silent
    int status = 0;              // fail: the transfer's completion status, a negative errno

    static Step Data(std::vector<uint8_t> bytes, milliseconds delay = milliseconds(0));
    static Step ZeroLength();
    static Step Accept();                   // out: the write is taken, as when no step is left
    static Step Stall();                    // halts the endpoint until its halt is cleared
    static Step Silence(size_t taken = 0);  // the transfer never ends: its time limit runs out
    static Step Fail(int urbStatus);        // such as -EPROTO or -EOVERFLOW
    static Step Vanish();                   // the device is unplugged at this transfer
};

struct Write {
    uint8_t endpoint = 0;
    std::vector<uint8_t> bytes;
};

class DeviceState;

class EmulatedDevice {
  public:
    explicit EmulatedDevice(std::shared_ptr<DeviceState> state);
    ~EmulatedDevice();  // unplugs the device if still plugged in
    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;

    // The libusb bus's name for it, "BBB-DDD".
    std::string Name() const;
    uint8_t BusNumber() const;
    uint8_t Address() const;

    // The raw configuration descriptor at this index, as the device was built.
    std::vector<uint8_t> ConfigurationBytes(uint8_t index) const;

    void Script(uint8_t endpoint, std::vector<Step> steps);
    // Each write accepted on out becomes readable on in, delay after the write.
    void Echo(uint8_t out, uint8_t in, milliseconds delay = milliseconds(0));
    // ENODEV for everything from now on, transfers in flight end, and a "remove" uevent.
    void Unplug();

    // What reached the device, in order.
    std::vector<Write> Writes() const;
    std::vector<size_t> WriteSizes(uint8_t endpoint) const;
    int Transfers(uint8_t endpoint) const;        // transfers submitted, whatever became of them
    int LargestTransfer(uint8_t endpoint) const;  // bytes of the longest one submitted
    // How many times the device node was asked this request (USBDEVFS_...).
    int Requests(unsigned long request) const;
    // A kernel driver holds this interface until it is detached: a plain claim is then busy.
    void BindKernelDriver(uint8_t interfaceNumber);
    bool KernelDriverBound(uint8_t interfaceNumber) const;
    std::pair<int, int> KernelDriverMoves() const;  // detached, attached again
    int HaltsCleared(uint8_t endpoint) const;
    bool Halted(uint8_t endpoint) const;
    int ConfigurationsSet() const;
    uint8_t ActiveConfiguration() const;
    std::vector<uint8_t> ClaimedInterfaces() const;  // interface numbers
    int Claims() const;
    int Releases() const;
    // Requests the emulation does not understand, which a test expects none of.
    std::vector<unsigned long> UnknownRequests() const;

    // Descriptors open on the device node; closing one is seen a little later.
    int OpenDescriptors() const;
    bool WaitForOpenDescriptors(int count, milliseconds limit = milliseconds(2000)) const;

  private:
    std::shared_ptr<DeviceState> state_;
};

// Makes the process's testbed once; later calls do nothing.
void StartEmulation();

// Plugs in a device with the next free address on bus 1.
std::unique_ptr<EmulatedDevice> Plug(const DeviceSpec& spec);

}  // namespace e2e

#endif
