// Registry objects as the rest of the core sees them: services and iterators, named by handle
// numbers. Private to the platform core.
#ifndef PLATFORM_CORE_REGISTRY_H
#define PLATFORM_CORE_REGISTRY_H

#include "objects.h"

#include <memory>

namespace platform::core {

// What a service stands for: a device, or the interface at a position of its active
// configuration.
struct Seed {
    std::shared_ptr<BusDevice> device;
    int interfaceIndex = -1;  // -1: the device itself
};

struct Service : Object {
    static constexpr Kind kKind = Kind::Service;
    explicit Service(Seed s) : Object(kKind), seed(std::move(s)) {}
    Label Describe() const override { return Label::Of(kKind, seed.device, seed.interfaceIndex); }
    Seed seed;
};

// A new iterator over the first count interfaces of the device, under a new handle.
io_iterator_t NewInterfaceIterator(std::shared_ptr<BusDevice> device, uint8_t count);

}  // namespace platform::core

#endif
