/* IOKit registry names used by the device-access library, for systems without IOKit. */
#ifndef PLATFORM_IOKIT_IOKITLIB_H
#define PLATFORM_IOKIT_IOKITLIB_H

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef UInt32 mach_port_t;
typedef mach_port_t io_object_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_service_t;

extern const mach_port_t kIOMasterPortDefault;

/* A matching dictionary for the class, with one reference; NULL when memory runs out. */
CFMutableDictionaryRef IOServiceMatching(const char* name);

/* Takes over one reference of matching, whatever the outcome. */
kern_return_t IOServiceGetMatchingServices(mach_port_t mainPort, CFDictionaryRef matching,
                                           io_iterator_t* existing);

/* The next object with one reference, or 0 at the end. */
io_object_t IOIteratorNext(io_iterator_t iterator);

kern_return_t IOObjectRelease(io_object_t object);

#ifdef __cplusplus
}
#endif

#endif
