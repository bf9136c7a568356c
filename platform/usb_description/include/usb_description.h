// A USB device as its descriptors describe it, and the raw configuration descriptor written from
// that description: configuration, interface and endpoint descriptors in the order a device sends
// them, little-endian, each followed by the class-specific bytes it carries.
//
// The simulated bus reports these bytes, the emulated devices carry them in sysfs, and the libusb
// bus rebuilds them from libusb's parsed form, so all three agree byte for byte.
#ifndef PLATFORM_USB_DESCRIPTION_H
#define PLATFORM_USB_DESCRIPTION_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace usb {

// The transfer type, as bits 0-1 of an endpoint's bmAttributes.
enum class Transfer : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct Endpoint {
    Endpoint(uint8_t address_, Transfer type = Transfer::Bulk, uint16_t maxPacketSize_ = 512,
             uint8_t interval_ = 0)
        : address(address_),
          attributes(static_cast<uint8_t>(type)),
          maxPacketSize(maxPacketSize_),
          interval(interval_) {}

    Transfer Type() const { return static_cast<Transfer>(attributes & 0x03); }

    uint8_t address;         // bEndpointAddress: bit 7 set for an in endpoint
    uint8_t attributes;      // bmAttributes: the type, and an isochronous one's sync and usage
    uint16_t maxPacketSize;  // wMaxPacketSize, with extra transactions in bits 11-12
    uint8_t interval;        // bInterval
    // An audio-class endpoint descriptor is two bytes longer: bRefresh and bSynchAddress.
    bool audio = false;
    uint8_t refresh = 0;
    uint8_t synchAddress = 0;
    std::vector<uint8_t> extra;  // class-specific descriptors that follow this one
};

// One interface descriptor: an interface, or one alternate setting of it.
struct Interface {
    Interface(std::vector<Endpoint> endpoints_ = {}) : endpoints(std::move(endpoints_)) {}

    // bInterfaceNumber of the descriptor at this position of its configuration.
    uint8_t Number(size_t position) const {
        return static_cast<uint8_t>(number < 0 ? static_cast<int>(position) : number);
    }

    std::vector<Endpoint> endpoints;  // in descriptor order
    int number = -1;                  // bInterfaceNumber; -1 = its position in the configuration
    uint8_t alternate = 0;            // bAlternateSetting
    uint8_t interfaceClass = 0xff;    // vendor-specific unless set
    uint8_t subClass = 0;
    uint8_t protocol = 0;
    uint8_t stringIndex = 0;     // iInterface
    std::vector<uint8_t> extra;  // descriptors between this one and its first endpoint
};

struct Configuration {
    Configuration(uint8_t value_ = 1, std::vector<Interface> interfaces_ = {})
        : value(value_), interfaces(std::move(interfaces_)) {}

    uint8_t value;  // bConfigurationValue
    // In descriptor order. A descriptor that follows one of the same number is an alternate
    // setting of that interface, as libusb and the kernel read them.
    std::vector<Interface> interfaces;
    uint8_t attributes = 0x80;   // bmAttributes: bus-powered, no remote wake-up
    uint8_t maxPower = 50;       // bMaxPower, in units of 2 mA
    uint8_t stringIndex = 0;     // iConfiguration
    std::vector<uint8_t> extra;  // descriptors between this one and the first interface
};

struct DeviceDescription {
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::vector<Configuration> configurations;
};

// The configuration's interfaces, each counted once whatever its alternate settings
// (bNumInterfaces).
size_t InterfaceCount(const Configuration& config);

// The first descriptor of the interface at this position (counting interfaces, not alternate
// settings); null past the last. What a device uses before an alternate setting is chosen.
const Interface* InterfaceAt(const Configuration& config, size_t index);

// The whole raw configuration descriptor, wTotalLength bytes. Throws std::bad_alloc.
std::vector<uint8_t> ConfigurationDescriptor(const Configuration& config);

}  // namespace usb

#endif
