// What the library needs of the libusb bus's status mapping beyond the statuses the end-to-end
// tests meet: a failure never reads as success, two failures never read alike, and codes this
// libusb does not name read as a general error. Timeouts and stalls are met end to end.
#include "libusb_status.h"

#include <IOKit/usb/IOUSBLib.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

namespace {

using platform::libusb::StatusFromLibusb;

// The negative codes down to -1000 that libusb names, or the others.
std::vector<int> Failures(bool named) {
    std::vector<int> codes;
    for (int code = -1; code >= -1000; --code) {
        if ((std::string(libusb_error_name(code)) != "**UNKNOWN**") == named) codes.push_back(code);
    }
    return codes;
}

TEST(LibusbStatus, EachNamedFailureHasAFailureStatusOfItsOwn) {
    const std::vector<int> named = Failures(true);
    ASSERT_GE(named.size(), 2u);
    std::map<IOReturn, int> seen;
    for (int code : named) {
        const IOReturn status = StatusFromLibusb(code);
        EXPECT_NE(status, kIOReturnSuccess) << libusb_error_name(code);
        const auto [it, added] = seen.emplace(status, code);
        EXPECT_TRUE(added) << libusb_error_name(code) << " reads as "
                           << libusb_error_name(it->second);
    }
}

TEST(LibusbStatus, CodesThisLibusbDoesNotNameAreGeneralErrors) {
    std::vector<int> unnamed = Failures(false);
    unnamed.push_back(INT_MIN);
    for (int code : unnamed) EXPECT_EQ(StatusFromLibusb(code), kIOReturnError) << code;
}

TEST(LibusbStatus, ZeroAndCountsAreSuccess) {
    for (int code : {0, 1, 512, INT_MAX}) EXPECT_EQ(StatusFromLibusb(code), kIOReturnSuccess);
}

}  // namespace
