// The instrumentation: the call log, fault rules, misuse records and object accounting, and the
// test view of them (platform/inspect.h).
#include "instrument.h"

#include "platform/inspect.h"

#include <mutex>
#include <utility>
#include <vector>

namespace platform::core {

const char* OpName(Op op) {
    // Indexed by the value of Op, so the order must follow the enum. The assertion below catches a
    // missing name but not two that are swapped.
    static const char* const names[] = {
        "IOServiceMatching",
        "CFNumberCreate",
        "CFDictionaryAddValue",
        "CFRetain",
        "CFRelease",
        "IOServiceGetMatchingServices",
        "IOIteratorNext",
        "IOObjectRelease",
        "IOCreatePlugInInterfaceForService",
        "QueryInterface",
        "AddRef",
        "Release",
        "USBDeviceOpen",
        "USBDeviceClose",
        "GetDeviceVendor",
        "GetDeviceProduct",
        "GetConfigurationDescriptorPtr",
        "SetConfiguration",
        "CreateInterfaceIterator",
        "USBInterfaceOpen",
        "USBInterfaceClose",
        "GetPipeProperties",
        "ClearPipeStall",
        "WritePipeTO",
        "ReadPipeTO",
    };
    static_assert(sizeof(names) / sizeof(names[0]) == kOps);
    return names[static_cast<size_t>(op)];
}

namespace {

// A rule's operation name is resolved once, when the rule is added. With Op::Count the rule stays
// in the list but matches no call.
struct Rule {
    inspect::Fault fault;
    Op op;  // Op::Count when fault.op names no operation
    uint64_t seen = 0;
};

struct Misused {
    Op op;
    Label object;
};

struct Instruments {
    std::mutex mutex;
    bool logging = false;
    std::vector<inspect::Call> log;
    std::vector<Rule> rules;
    std::vector<Misused> misuse;

    // Under the mutex, whenever logging or rules change.
    void Publish() {
        // Lets calls learn without the mutex whether anything is listening. It must be stored
        // again after each change: with logging off and the last rule gone it becomes false.
        g_counters.active.store(logging || !rules.empty(), std::memory_order_release);
    }
};

// Lives until the process ends, as the object table does.
Instruments& In() {
    static Instruments* instruments = new Instruments;
    return *instruments;
}

// Making a text may allocate and throw, but InterceptCall is noexcept, so a failure becomes an
// empty string here.
std::string Make(MakeText make, const void* source) noexcept try {
    return make(source);
} catch (...) {
    return std::string();
}

Op OpNamed(const std::string& name) {
    for (size_t i = 0; i < kOps; ++i)
        if (name == OpName(static_cast<Op>(i))) return static_cast<Op>(i);
    return Op::Count;
}

}  // namespace

// Works in two locked steps. The first finds out which texts are needed, the second logs the call
// and picks a rule. Returns true only when the caller should give back *status instead of doing
// its work.
bool InterceptCall(Op op, MakeText name, const void* nameSource, MakeText detail,
                   const void* detailSource, IOReturn* status) noexcept {
    Instruments& in = In();
    bool logging = false, named = false;
    {
        std::lock_guard<std::mutex> lock(in.mutex);
        logging = in.logging;
        bool ruled = false;
        for (const Rule& rule : in.rules) {
            if (rule.op != op) continue;
            ruled = true;
            // The object's name is needed only if a rule for this operation asks for a certain
            // object, or for the log.
            named = named || !rule.fault.object.empty();
        }
        if (!logging && !ruled) return false;
    }
    // Made without any lock: a name asks the object table and the bus device.
    const std::string object = logging || named ? Make(name, nameSource) : std::string();
    const std::string details = logging ? Make(detail, detailSource) : std::string();
    std::function<void()> before;
    bool inject = false;
    {
        std::lock_guard<std::mutex> lock(in.mutex);
        if (in.logging) {
            try {
                in.log.push_back({OpName(op), object, details});
            } catch (...) {
                // Without memory only the log entry is lost; the call goes on.
            }
        }
        // The first rule that fires ends the search, and later rules do not count the call. With a
        // rule for nth 2 followed by one for nth 0, call 1 raises the first to 1 and fires the
        // second; call 2 raises the first to 2 and fires it, leaving the second's count at 1. An
        // nth of 0 fires on every match.
        for (Rule& rule : in.rules) {
            if (rule.op != op) continue;
            if (!rule.fault.object.empty() && rule.fault.object != object) continue;
            ++rule.seen;
            if (rule.fault.nth != 0 && rule.seen != rule.fault.nth) continue;
            try {
                before = rule.fault.before;
            } catch (...) {
            }
            *status = rule.fault.status;
            // A rule with status 0 runs its action but lets the call go on.
            inject = rule.fault.status != 0;
            break;
        }
    }
    // Run from a copy and without the mutex, so the action may itself use the test view, even to
    // clear the rules.
    if (before) before();
    return inject;
}

// Callers hold the object table's lock here, so the order is table lock first, then this mutex.
// Code holding this mutex must therefore not ask for the table's lock. Without memory the record
// is dropped.
void RecordMisuse(Op op, Label object) noexcept {
    Instruments& in = In();
    std::lock_guard<std::mutex> lock(in.mutex);
    try {
        in.misuse.push_back({op, std::move(object)});
    } catch (...) {
    }
}

}  // namespace platform::core

namespace platform::inspect {

using core::In;
using core::Instruments;

std::string Call::Text() const {
    std::string text = op + " " + object;
    if (!detail.empty()) text += " " + detail;
    return text;
}

void SetLogging(bool on) {
    Instruments& in = In();
    std::lock_guard<std::mutex> lock(in.mutex);
    in.logging = on;
    // Cleared on switching off as well as on, so the log has to be read before logging is turned
    // off.
    in.log.clear();
    in.Publish();
}

std::vector<Call> Log() {
    Instruments& in = In();
    std::lock_guard<std::mutex> lock(in.mutex);
    return in.log;
}

std::vector<std::string> LogText() {
    std::vector<std::string> lines;
    for (const Call& call : Log()) lines.push_back(call.Text());
    return lines;
}

void ClearLog() {
    Instruments& in = In();
    std::lock_guard<std::mutex> lock(in.mutex);
    in.log.clear();
}

// Reads the atomic counter without the mutex. An unknown name gives 0.
uint64_t CallCount(const std::string& op) {
    const core::Op known = core::OpNamed(op);
    if (known == core::Op::Count) return 0;
    return core::g_counters.calls[static_cast<size_t>(known)].load(std::memory_order_relaxed);
}

uint64_t TotalCalls() {
    uint64_t total = 0;
    for (const auto& count : core::g_counters.calls) total += count.load(std::memory_order_relaxed);
    return total;
}

void AddFault(Fault fault) {
    Instruments& in = In();
    const core::Op op = core::OpNamed(fault.op);
    std::lock_guard<std::mutex> lock(in.mutex);
    in.rules.push_back({std::move(fault), op, 0});
    in.Publish();
}

// What the records hold (a rule's action, a device) goes after the lock is let go.
void ClearFaults() {
    // Declared before the guard because locals are destroyed in reverse order: the mutex is
    // released first, then the old rules.
    std::vector<core::Rule> rules;
    Instruments& in = In();
    std::lock_guard<std::mutex> lock(in.mutex);
    rules.swap(in.rules);
    in.Publish();
}

std::vector<std::string> LiveObjects() {
    std::vector<std::string> names;
    for (const core::Label& label : core::LiveLabels()) names.push_back(label.Text());
    return names;
}

std::vector<std::string> Misuse() {
    std::vector<core::Misused> records;
    {
        Instruments& in = In();
        std::lock_guard<std::mutex> lock(in.mutex);
        // Copied so that the label texts are made without the mutex.
        records = in.misuse;
    }
    std::vector<std::string> texts;
    for (const core::Misused& record : records)
        texts.push_back(std::string(core::OpName(record.op)) + " " + record.object.Text());
    return texts;
}

void SetQuarantine(bool on) {
    core::SetQuarantine(on);
}

void Reset() {
    // As in ClearFaults, both lists outlive the guard. Logging stays as it was, so Publish may
    // leave the active flag set.
    std::vector<core::Rule> rules;
    std::vector<core::Misused> misuse;
    Instruments& in = In();
    std::lock_guard<std::mutex> lock(in.mutex);
    in.log.clear();
    rules.swap(in.rules);
    misuse.swap(in.misuse);
    for (auto& count : core::g_counters.calls) count.store(0, std::memory_order_relaxed);
    in.Publish();
}

}  // namespace platform::inspect
