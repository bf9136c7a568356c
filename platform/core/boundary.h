// The C boundary: every platform name runs its body through one of these, so that no C++
// exception leaves the core and every failure becomes the same status. Private to the platform
// core.
#ifndef PLATFORM_CORE_BOUNDARY_H
#define PLATFORM_CORE_BOUNDARY_H

#include <IOKit/IOReturn.h>

#include <new>

namespace platform::core {

// For the names that return a status: lack of memory is kIOReturnNoMemory, anything else
// kIOReturnError.
template <typename Body>
IOReturn Boundary(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return kIOReturnNoMemory;
    } catch (...) {
        return kIOReturnError;
    }
}

// For the names whose failure is a null result, or that return nothing.
template <typename Result, typename Body>
Result BoundaryOr(Result failed, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failed;
    }
}

template <typename Body>
void BoundaryQuiet(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace platform::core

#endif
