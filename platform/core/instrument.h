// The instrumentation behind platform/inspect.h: call counts, the call log, fault rules and the
// misuse records. Private to the platform core.
//
// A plain call pays for an atomic add and one load: names, details, the log entry and the rule
// search are made only while the log is on or a rule is set. The instrumentation's lock is the
// innermost: nothing that takes another lock runs under it.
#ifndef PLATFORM_CORE_INSTRUMENT_H
#define PLATFORM_CORE_INSTRUMENT_H

#include "objects.h"

#include <IOKit/IOReturn.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace platform::core {

enum class Op : uint8_t {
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

constexpr size_t kOps = static_cast<size_t>(Op::Count);

const char* OpName(Op op);

// Trivially destructible, so it also serves calls made from exit handlers.
struct Counters {
    std::atomic<uint64_t> calls[kOps];
    std::atomic<bool> active;  // the log is on or a rule is set
};
inline Counters g_counters;
static_assert(std::is_trivially_destructible_v<Counters>);

// A text made on demand: a callable returning std::string, or a fixed text.
using MakeText = std::string (*)(const void*);
template <typename Text>
std::string MakeFrom(const void* source) {
    const Text& text = *static_cast<const Text*>(source);
    if constexpr (std::is_invocable_v<const Text&>)
        return text();
    else
        return std::string(text);
}

// The log entry and the rules of one call; true with *status set when a rule answers for it.
bool InterceptCall(Op op, MakeText name, const void* nameSource, MakeText detail,
                   const void* detailSource, IOReturn* status) noexcept;

// Counts a call. True while the instrumentation is in use (the log is on or a rule is set): only
// then is the call put to Intercept, so that a plain call pays for an atomic add and one load.
inline bool Counted(Op op) noexcept {
    g_counters.calls[static_cast<size_t>(op)].fetch_add(1, std::memory_order_relaxed);
    return g_counters.active.load(std::memory_order_acquire);
}

// Logs a counted call and applies the first matching fault rule. Returns true with *status set
// when the call is to give that status. name and detail are a fixed text or a function that
// makes one, called only when needed and without the object table's lock. Written as
// `Counted(op) && Intercept(op, ...)`, so that the texts' makers are built only when needed.
template <typename Name, typename Detail>
bool Intercept(Op op, const Name& name, const Detail& detail, IOReturn* status) noexcept {
    return InterceptCall(op, &MakeFrom<Name>, &name, &MakeFrom<Detail>, &detail, status);
}

template <typename Name>
bool Intercept(Op op, const Name& name, IOReturn* status) noexcept {
    return Intercept(op, name, "", status);
}

// A call on an object that was not alive. Never throws: without memory the record is lost.
void RecordMisuse(Op op, Label object) noexcept;

}  // namespace platform::core

#endif
