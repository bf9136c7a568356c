// The libusb bus's one mapping from libusb's errors to IOKit statuses.
#include "libusb_status.h"

#include <IOKit/usb/IOUSBLib.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <set>

namespace {

using platform::libusb::StatusFromLibusb;

struct Case {
    int code;
    IOReturn status;
};

// Both loops below read this table, so a new pair is covered by adding a row. LIBUSB_ERROR_OTHER
// shares kIOReturnError with codes that have no row.
const Case kErrors[] = {
    {LIBUSB_ERROR_TIMEOUT, kIOUSBTransactionTimeout},
    {LIBUSB_ERROR_PIPE, kIOUSBPipeStalled},
    {LIBUSB_ERROR_NO_DEVICE, kIOReturnNoDevice},
    {LIBUSB_ERROR_ACCESS, kIOReturnNotPrivileged},
    {LIBUSB_ERROR_BUSY, kIOReturnBusy},
    {LIBUSB_ERROR_INVALID_PARAM, kIOReturnBadArgument},
    {LIBUSB_ERROR_NO_MEM, kIOReturnNoMemory},
    {LIBUSB_ERROR_OVERFLOW, kIOReturnOverrun},
    {LIBUSB_ERROR_INTERRUPTED, kIOReturnAborted},
    {LIBUSB_ERROR_IO, kIOReturnIOError},
    {LIBUSB_ERROR_NOT_FOUND, kIOReturnNotOpen},
    {LIBUSB_ERROR_NOT_SUPPORTED, kIOReturnUnsupported},
    {LIBUSB_ERROR_OTHER, kIOReturnError},
};

TEST(LibusbStatus, EachErrorHasItsStatus) {
    for (const Case& c : kErrors) {
        EXPECT_EQ(StatusFromLibusb(c.code), c.status) << libusb_error_name(c.code);
    }
}

TEST(LibusbStatus, FailuresAreNeverSuccessAndNeverShareAStatus) {
    std::set<IOReturn> seen;
    for (const Case& c : kErrors) {
        const IOReturn status = StatusFromLibusb(c.code);
        EXPECT_NE(status, kIOReturnSuccess) << libusb_error_name(c.code);
        // The second member is false when the status is already in the set, so two rows with one
        // status fail here under the later row's name.
        EXPECT_TRUE(seen.insert(status).second) << libusb_error_name(c.code) << " repeats a status";
    }
}

// -13 and -98 are the ends of the gap between LIBUSB_ERROR_NOT_SUPPORTED (-12) and
// LIBUSB_ERROR_OTHER (-99). The last value is INT_MIN, written as a subtraction because 2147483648
// does not fit an int.
TEST(LibusbStatus, CodesThisLibusbDoesNotNameAreGeneralErrors) {
    for (int code : {-13, -98, -1000, -2147483647 - 1}) {
        EXPECT_EQ(StatusFromLibusb(code), kIOReturnError) << code;
    }
}

// Some libusb calls return a byte count, so positive values must pass as success too.
TEST(LibusbStatus, ZeroAndCountsAreSuccess) {
    for (int code : {0, 1, 512, 2147483647}) EXPECT_EQ(StatusFromLibusb(code), kIOReturnSuccess);
}

}  // namespace
