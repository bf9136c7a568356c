// Interface objects as the plug-in makes them. Private to the platform core.
#ifndef PLATFORM_CORE_INTERFACE_H
#define PLATFORM_CORE_INTERFACE_H

#include "platform/bus.h"

#include <cstdint>
#include <memory>

namespace platform::core {

// A new interface interface (IOUSBInterfaceInterface300**) for the interface at this position,
// with one reference. May throw std::bad_alloc.
void* NewInterfaceObject(std::shared_ptr<BusDevice> device, uint8_t index);

}  // namespace platform::core

#endif
