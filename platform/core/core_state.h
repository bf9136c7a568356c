// The core's process-wide state, shared by the platform names (core.cpp) and the test view
// (inspect.cpp). Private to the platform core.
#ifndef PLATFORM_CORE_CORE_STATE_H
#define PLATFORM_CORE_CORE_STATE_H

#include "platform/inspect.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::core {

enum class Op {
    IOServiceMatching,
    CFNumberCreate,
    CFDictionaryAddValue,
    CFRetain,
    CFRelease,
    IOServiceGetMatchingServices,
    IOIteratorNext,
    IOObjectRelease,
    IOCreatePlugInInterfaceForService,
    QueryInterface,
    AddRef,
    Release,
    USBDeviceOpen,
    USBDeviceClose,
    GetDeviceVendor,
    GetDeviceProduct,
    GetConfigurationDescriptorPtr,
    SetConfiguration,
    CreateInterfaceIterator,
    USBInterfaceOpen,
    USBInterfaceClose,
    GetPipeProperties,
    ClearPipeStall,
    WritePipeTO,
    ReadPipeTO,
    Count
};

const char* OpName(Op op);

// Every object the core hands out and counts.
struct Tracked {
    explicit Tracked(std::string n) : name(std::move(n)) {}
    virtual ~Tracked() = default;
    // Gives back what the object holds on the bus. Called once, without the core's lock.
    virtual void Drop() {}
    // The address a caller holds for it (COM objects hand out an inner handle).
    virtual const void* Address() const { return this; }

    std::string name;
    uint32_t refs = 1;  // under the core's lock
};

struct State {
    std::mutex mutex;

    // Live objects by the address handed out (CF objects, COM handles) or by handle number.
    std::unordered_map<const void*, std::unique_ptr<Tracked>> byAddress;
    std::unordered_map<uint32_t, std::unique_ptr<Tracked>> byHandle;
    uint32_t nextHandle = 1;

    bool quarantine = false;
    std::vector<std::unique_ptr<Tracked>> graveyard;
    std::unordered_map<uint32_t, std::string> deadHandles;  // kept only under quarantine

    // Test view.
    bool logging = false;
    std::vector<inspect::Call> log;
    std::array<uint64_t, static_cast<size_t>(Op::Count)> counts{};
    struct Rule {
        inspect::Fault fault;
        uint64_t seen = 0;
    };
    std::vector<Rule> rules;
    std::vector<std::string> misuse;
};

// Lives until the process ends: the library still releases objects from its exit handlers.
State& S();

}  // namespace platform::core

#endif
