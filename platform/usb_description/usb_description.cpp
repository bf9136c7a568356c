/*
 * Turns a device description into its raw configuration descriptor and finds which interface
 * descriptors start a new interface. Counting, lookup and the interface count in the descriptor
 * share one test for that, so they agree. The total length stands near the front of the output, so
 * the sizes are added up in a pass of their own before anything is written.
 */
#include "usb_description.h"

#include <algorithm>

namespace usb {

namespace {

constexpr uint8_t kConfigurationType = 2;
constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;
constexpr uint8_t kConfigurationSize = 9;
constexpr uint8_t kInterfaceSize = 9;
constexpr uint8_t kEndpointSize = 7;
constexpr uint8_t kAudioEndpointSize = 9;

// Compares only with the descriptor just before, so numbers 0, 1, 1, 2 make three interfaces.
// Where the number is left at -1 the position stands in for it.
bool StartsInterface(const Configuration& config, size_t position) {
    return position == 0 || config.interfaces[position].Number(position) !=
                                config.interfaces[position - 1].Number(position - 1);
}

// Low byte first: 512 is 0x0200 and goes out as 00 02.
void Put16(std::vector<uint8_t>* out, uint16_t value) {
    out->push_back(static_cast<uint8_t>(value & 0xff));
    out->push_back(static_cast<uint8_t>(value >> 8));
}

void Put(std::vector<uint8_t>* out, const std::vector<uint8_t>& bytes) {
    out->insert(out->end(), bytes.begin(), bytes.end());
}

// Must add up exactly what ConfigurationDescriptor writes, or the total length will be wrong. One
// interface with two plain endpoints and no extra bytes gives 9 + 9 + 7 + 7 = 32.
size_t Size(const Configuration& config) {
    size_t size = kConfigurationSize + config.extra.size();
    for (const Interface& interface : config.interfaces) {
        size += kInterfaceSize + interface.extra.size();
        for (const Endpoint& ep : interface.endpoints) {
            size += (ep.audio ? kAudioEndpointSize : kEndpointSize) + ep.extra.size();
        }
    }
    return size;
}

}  // namespace

size_t InterfaceCount(const Configuration& config) {
    size_t count = 0;
    for (size_t i = 0; i < config.interfaces.size(); ++i) {
        if (StartsInterface(config, i)) ++count;
    }
    return count;
}

const Interface* InterfaceAt(const Configuration& config, size_t index) {
    for (size_t i = 0; i < config.interfaces.size(); ++i) {
        if (!StartsInterface(config, i)) continue;
        // For numbers 0, 1, 1, 2, index 2 passes over the second 1 and returns the descriptor at
        // position 3.
        if (index == 0) return &config.interfaces[i];
        --index;
    }
    return nullptr;
}

std::vector<uint8_t> ConfigurationDescriptor(const Configuration& config) {
    const size_t size = Size(config);
    std::vector<uint8_t> out;
    out.reserve(size);
    out.push_back(kConfigurationSize);
    out.push_back(kConfigurationType);
    // wTotalLength cannot say more; a description that long is no device's.
    Put16(&out, static_cast<uint16_t>(std::min<size_t>(size, 0xffff)));
    out.push_back(static_cast<uint8_t>(InterfaceCount(config)));
    out.push_back(config.value);
    out.push_back(config.stringIndex);
    out.push_back(config.attributes);
    out.push_back(config.maxPower);
    Put(&out, config.extra);
    for (size_t i = 0; i < config.interfaces.size(); ++i) {
        const Interface& interface = config.interfaces[i];
        out.push_back(kInterfaceSize);
        out.push_back(kInterfaceType);
        out.push_back(interface.Number(i));
        out.push_back(interface.alternate);
        out.push_back(static_cast<uint8_t>(interface.endpoints.size()));
        out.push_back(interface.interfaceClass);
        out.push_back(interface.subClass);
        out.push_back(interface.protocol);
        out.push_back(interface.stringIndex);
        Put(&out, interface.extra);
        for (const Endpoint& ep : interface.endpoints) {
            out.push_back(ep.audio ? kAudioEndpointSize : kEndpointSize);
            out.push_back(kEndpointType);
            out.push_back(ep.address);
            out.push_back(ep.attributes);
            Put16(&out, ep.maxPacketSize);
            out.push_back(ep.interval);
            // These two bytes must go with the 9-byte length chosen above, since a parser uses
            // that length to find the next descriptor.
            if (ep.audio) {
                out.push_back(ep.refresh);
                out.push_back(ep.synchAddress);
            }
            Put(&out, ep.extra);
        }
    }
    return out;
}

}  // namespace usb
