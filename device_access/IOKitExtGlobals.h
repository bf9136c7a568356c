// The library's process-wide state: the one mutex, the returned texts, the read pause.
#ifndef DEVICE_ACCESS_IOKITEXTGLOBALS_H
#define DEVICE_ACCESS_IOKITEXTGLOBALS_H

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

namespace IOKitExtensions {

// Constant-initialised, so usable before any code runs.
extern std::mutex g_mutex;

// Oldest first. An entry's characters never move while it exists.
using StringList = std::list<std::string>;
extern StringList& g_strings;

// Stores the text (taking it over; the argument is left empty) and returns the address of its
// first character, valid until IOKitExtCharsResultFree or the process ends.
const char* MakeStoredStringForReturning(std::string&& text);

// The pause between first-phase reads; tests replace it to count pauses without waiting.
using PauseFunction = void (*)(uint32_t milliseconds);
extern std::atomic<PauseFunction> g_pause;
inline void Pause(uint32_t milliseconds) {
    g_pause.load()(milliseconds);
}

// Makes g_strings before the static state of every file that includes this header and
// destroys it after, whatever the link order: the map of enumerations is always destroyed
// before the texts.
class GlobalsInitializer {
  public:
    GlobalsInitializer();
    ~GlobalsInitializer();
    GlobalsInitializer(const GlobalsInitializer&) = delete;
    GlobalsInitializer& operator=(const GlobalsInitializer&) = delete;
};
static const GlobalsInitializer g_globalsInitializer;

}  // namespace IOKitExtensions

// Frees a returned text. Not exported: texts handed out through the C interface stay.
extern "C" void IOKitExtCharsResultFree(const char* text);

#endif
