/*
 * Gives tests a view of the state behind S(): the call log, counters, fault rules, live object
 * names and misuse notes. Each function that touches that state takes its mutex for the whole
 * access and hands results back as copies, so callers can read them without a lock.
 */
#include "platform/inspect.h"

#include "core_state.h"

namespace platform::inspect {

using core::S;

std::string Call::Text() const {
    std::string text = op + " " + object;
    if (!detail.empty()) text += " " + detail;
    return text;
}

void SetLogging(bool on) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().logging = on;
    S().log.clear();
}

std::vector<Call> Log() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().log;
}

std::vector<std::string> LogText() {
    // Log() takes the mutex and returns a copy, so this function must not hold the mutex itself.
    std::vector<std::string> lines;
    for (const Call& call : Log()) lines.push_back(call.Text());
    return lines;
}

void ClearLog() {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().log.clear();
}

// A name that matches no operation gives 0, the same as one never called.
uint64_t CallCount(const std::string& op) {
    std::lock_guard<std::mutex> lock(S().mutex);
    for (size_t i = 0; i < S().counts.size(); ++i)
        if (op == core::OpName(static_cast<core::Op>(i))) return S().counts[i];
    return 0;
}

uint64_t TotalCalls() {
    std::lock_guard<std::mutex> lock(S().mutex);
    uint64_t total = 0;
    for (uint64_t count : S().counts) total += count;
    return total;
}

void AddFault(Fault fault) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().rules.push_back({std::move(fault), 0});
}

void ClearFaults() {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().rules.clear();
}

std::vector<std::string> LiveObjects() {
    std::lock_guard<std::mutex> lock(S().mutex);
    std::vector<std::string> names;
    for (const auto& entry : S().byAddress) names.push_back(entry.second->name);
    for (const auto& entry : S().byHandle) names.push_back(entry.second->name);
    return names;
}

std::vector<std::string> Misuse() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().misuse;
}

void SetQuarantine(bool on) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().quarantine = on;
}

// Logging and quarantine keep their settings, and live objects are untouched.
void Reset() {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().log.clear();
    S().counts.fill(0);
    S().rules.clear();
    S().misuse.clear();
}

}  // namespace platform::inspect
