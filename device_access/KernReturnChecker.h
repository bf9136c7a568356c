// The status check: a zero status passes; any other writes one diagnostic line to stderr and
// raises a check failure carrying the status and the site's line.
#ifndef DEVICE_ACCESS_KERNRETURNCHECKER_H
#define DEVICE_ACCESS_KERNRETURNCHECKER_H

#include <IOKit/IOKitLib.h>
#include <IOKit/usb/IOUSBLib.h>

#include <cstdint>
#include <cstdio>

namespace IOKitExtensions {
namespace {

class KernReturnChecker {
  public:
    // The two failures share no base, so a handler that wants both names both.
    struct Exception {
        int32_t code;
        int32_t line;
    };
    struct TimeoutException {
        int32_t code;
        int32_t line;
    };

    // The copy of the file text lives inside the checker: making one cannot fail, so a status
    // that has just opened something is never lost before it is checked. The library's file
    // texts are far shorter than the room.
    KernReturnChecker(int32_t line, const char* text) : line(line) {
        std::snprintf(file, sizeof file, "%s", text);
    }

    void operator=(int32_t status) {
        if (status == 0) return;
        switch (static_cast<uint32_t>(status)) {
            case static_cast<uint32_t>(kIOReturnBadArgument):
                ThrowException<Exception>(status, "kIOReturnBadArgument");
            case static_cast<uint32_t>(kIOReturnUnsupported):
                ThrowException<Exception>(status, "kIOReturnUnsupported");
            case static_cast<uint32_t>(kIOReturnTimeout):
                ThrowException<TimeoutException>(status, "kIOReturnTimeout");
            case static_cast<uint32_t>(kIOReturnAborted):
                ThrowException<Exception>(status, "kIOReturnAborted");
            case static_cast<uint32_t>(kIOUSBTransactionTimeout):
                ThrowException<TimeoutException>(status, "kIOUSBTransactionTimeout");
            default:
                ThrowException<Exception>(status, "???");
        }
    }

    template <typename Failure>
    [[noreturn]] void ThrowException(int32_t status, const char* name) {
        // Built on the stack: a failure report must not itself fail for want of memory.
        char text[192];
        std::snprintf(text, sizeof text, "Exception in Enumerator::Checked - %x %s @ %d in %s",
                      static_cast<unsigned>(static_cast<uint32_t>(status)), name,
                      static_cast<int>(line), file);
        // One write, so that lines from parallel transfers never interleave.
        std::fprintf(stderr, "%s\n", text);
        throw Failure{status, line};
    }

  private:
    int32_t line;
    char file[64];
};

}  // namespace
}  // namespace IOKitExtensions

#endif
