#include "IOKitExtGlobals.h"

#include <chrono>
#include <new>
#include <thread>

namespace IOKitExtensions {

std::mutex g_mutex;

namespace {

void SleepPause(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int g_initializers = 0;  // zero before any dynamic initialisation
alignas(StringList) unsigned char g_stringsStorage[sizeof(StringList)];

StringList* Strings() {
    return std::launder(reinterpret_cast<StringList*>(g_stringsStorage));
}

}  // namespace

StringList& g_strings = reinterpret_cast<StringList&>(g_stringsStorage);
std::atomic<PauseFunction> g_pause{SleepPause};

// Runs single-threaded, during static initialisation and at exit.
GlobalsInitializer::GlobalsInitializer() {
    if (g_initializers++ == 0) new (g_stringsStorage) StringList();
}

GlobalsInitializer::~GlobalsInitializer() {
    if (--g_initializers == 0) Strings()->~StringList();
}

const char* MakeStoredStringForReturning(std::string&& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    StringList& strings = *Strings();
    // The node is made before the text moves in: on failure nothing has changed.
    strings.emplace_back(std::move(text));
    text.clear();
    return strings.back().c_str();
}

}  // namespace IOKitExtensions

extern "C" void IOKitExtCharsResultFree(const char* text) {
    using namespace IOKitExtensions;
    std::lock_guard<std::mutex> lock(g_mutex);
    Strings()->remove_if([text](const std::string& stored) { return stored.c_str() == text; });
}
