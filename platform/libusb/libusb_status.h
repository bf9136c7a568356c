// How libusb's error codes read as IOKit statuses.
#ifndef PLATFORM_LIBUSB_LIBUSB_STATUS_H
#define PLATFORM_LIBUSB_LIBUSB_STATUS_H

#include <IOKit/IOReturn.h>

namespace platform::libusb {

// The one mapping of the libusb bus. 0 and positive results (counts) are success; every negative
// code gives a distinct non-zero status, and codes this libusb does not name give kIOReturnError.
IOReturn StatusFromLibusb(int code) noexcept;

}  // namespace platform::libusb

#endif
