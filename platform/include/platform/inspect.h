// What tests see of the platform core: the call log, fault injection and object accounting.
// Not part of the library's surface; the shipped shared library exports none of it.
//
// Operation names are the platform names themselves ("USBDeviceOpen", "Release",
// "IOObjectRelease", ...). Object names say what an object is and which device it belongs to:
//   "device:NAME"              a device interface (IOUSBDeviceInterface300)
//   "interface:NAME/N"         an interface interface (IOUSBInterfaceInterface300), N its position
//   "plugin:device:NAME", "plugin:interface:NAME/N"
//   "service:device:NAME", "service:interface:NAME/N"
//   "iterator:devices", "iterator:interfaces:NAME"
//   "dictionary", "number"
// where NAME is the bus device's Name().
#ifndef PLATFORM_INSPECT_H
#define PLATFORM_INSPECT_H

#include <IOKit/IOReturn.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::inspect {

struct Call {
    std::string op;
    std::string object;
    std::string detail;  // arguments worth asserting, such as "pipe=1 size=1024"

    // "op object" or "op object detail"
    std::string Text() const;
};

// The call log is off until SetLogging(true); turning it on clears it.
void SetLogging(bool on);
std::vector<Call> Log();
std::vector<std::string> LogText();  // Call::Text() of each entry
void ClearLog();

// How many times each operation was called since the last Reset().
uint64_t CallCount(const std::string& op);
uint64_t TotalCalls();

// A chosen outcome for a platform operation. A rule matches a call when op is equal and object
// is empty or equal. nth counts the matching calls from the moment the rule is added, from 1;
// 0 matches every call. A matching call first runs before (if set), then:
//   - for the releasing operations (IOObjectRelease, Release, CFRelease, USBDeviceClose,
//     USBInterfaceClose) the work is done and status is returned in place of the real result;
//   - for every other operation nothing is done and status is returned (a null result for
//     operations that return an object). status 0 with a before action only runs the action.
struct Fault {
    std::string op;
    std::string object;
    uint64_t nth = 0;
    IOReturn status = 0;
    std::function<void()> before;
};
void AddFault(Fault fault);
void ClearFaults();

// Objects alive now, by name: handles, plug-ins, device and interface interfaces, dictionaries
// and numbers. Interned constants (strings, UUIDs) are not counted.
std::vector<std::string> LiveObjects();

// Calls on objects that were not alive: a release too many, a use after the last release, a
// handle never issued. Each entry names the operation and the object.
std::vector<std::string> Misuse();

// Keep released objects' memory until the end of the process, so that a release too many or a
// use after release is recorded instead of touching freed memory. For tests.
void SetQuarantine(bool on);

// Forgets the log, the counts, the rules and the misuse records; objects stay as they are.
void Reset();

}  // namespace platform::inspect

#endif
