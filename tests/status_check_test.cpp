// The status check: the exact diagnostic line, the failure class and what it carries.
#include "support/fixture.h"

#include "KernReturnChecker.h"

#include <cstring>
#include <string>

using IOKitExtensions::KernReturnChecker;
using testing_support::DiagnosticLine;
using testing_support::StderrCapture;

namespace {

enum class Raised { Exception, Timeout };

struct FailingStatus {
    IOReturn status;
    const char* hex;
    const char* name;
    Raised raised;
    int32_t line;
    const char* file;
};

// What one assignment did: the failure class seen, its fields and everything written.
struct Outcome {
    bool threw = false;
    Raised raised = Raised::Exception;
    int32_t code = 0;
    int32_t line = 0;
    std::string written;
};

// Runs one check and gathers its effects. The capture begins before the assignment and is read
// after the handlers, so it also holds what was written before the throw.
Outcome Check(IOReturn status, int32_t line, const char* file) {
    Outcome outcome;
    StderrCapture capture;
    try {
        // The assignment is what performs the check; the temporary only carries the line and file.
        KernReturnChecker(line, file) = status;
    } catch (const KernReturnChecker::Exception& failure) {
        // This handler comes first, so a TimeoutException derived from Exception would land here
        // and fail the rows that expect Timeout.
        outcome = {true, Raised::Exception, failure.code, failure.line, ""};
    } catch (const KernReturnChecker::TimeoutException& failure) {
        outcome = {true, Raised::Timeout, failure.code, failure.line, ""};
    }
    outcome.written = capture.Text();
    return outcome;
}

class FailingStatusCheck : public ::testing::TestWithParam<FailingStatus> {};

// The whole of stderr is compared, line feed included, so a second line or a missing one fails as
// well.
TEST_P(FailingStatusCheck, WritesOneExactLineThenRaisesTheStatusAndLine) {
    const FailingStatus& c = GetParam();
    const Outcome outcome = Check(c.status, c.line, c.file);

    EXPECT_EQ(outcome.written, DiagnosticLine(c.hex, c.name, c.line, c.file) + "\n");
    // Stops here when nothing was thrown, as the fields below would only hold their defaults.
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(outcome.raised, c.raised);
    EXPECT_EQ(outcome.code, c.status);
    EXPECT_EQ(outcome.line, c.line);
}

const char* const kSendRecv = "./IOKitExtensionsSendRecv";
const char* const kEnumerator = "./enumerator";

// Lines above 9 show whether the line number went back to decimal after the hex status.
INSTANTIATE_TEST_SUITE_P(
    StatusTable, FailingStatusCheck,
    ::testing::Values(
        FailingStatus{kIOReturnBadArgument, "e00002c2", "kIOReturnBadArgument", Raised::Exception,
                      46, kSendRecv},
        FailingStatus{kIOReturnUnsupported, "e00002c7", "kIOReturnUnsupported", Raised::Exception,
                      76, kSendRecv},
        FailingStatus{kIOReturnTimeout, "e00002d6", "kIOReturnTimeout", Raised::Timeout, 159,
                      kSendRecv},
        FailingStatus{kIOReturnAborted, "e00002eb", "kIOReturnAborted", Raised::Exception, 94,
                      kEnumerator},
        FailingStatus{kIOUSBTransactionTimeout, "e0004051", "kIOUSBTransactionTimeout",
                      Raised::Timeout, 240, kSendRecv},
        FailingStatus{kIOReturnIOError, "e00002ca", "???", Raised::Exception, 123, kSendRecv},
        FailingStatus{kIOUSBPipeStalled, "e000404f", "???", Raised::Exception, 159, kSendRecv},
        // Shares bits with the timeout statuses but is none of them.
        FailingStatus{static_cast<IOReturn>(0xE00002D7), "e00002d7", "???", Raised::Exception, 52,
                      kSendRecv},
        FailingStatus{static_cast<IOReturn>(0x000002D6), "2d6", "???", Raised::Exception, 54,
                      kSendRecv},
        FailingStatus{4, "4", "???", Raised::Exception, 226, kSendRecv},
        FailingStatus{-1, "ffffffff", "???", Raised::Exception, 7, kEnumerator},
        FailingStatus{0x7FFFFFFF, "7fffffff", "???", Raised::Exception, 2147483647, kSendRecv}));

// Zero is the success status, the one value tested here that must pass without a line or an
// exception.
TEST(StatusCheck, ZeroWritesNothingAndRaisesNothing) {
    const Outcome outcome = Check(0, 94, kEnumerator);
    EXPECT_FALSE(outcome.threw);
    EXPECT_EQ(outcome.written, "");
}

// The line is spelled out here rather than built by DiagnosticLine, so a mistake shared by that
// helper and the library would still show.
TEST(StatusCheck, TheExampleLineOfAWrongPipeCount) {
    const Outcome outcome = Check(kIOReturnIOError, 123, kSendRecv);
    EXPECT_EQ(outcome.written,
              "Exception in Enumerator::Checked - e00002ca ??? @ 123 in "
              "./IOKitExtensionsSendRecv\n");
}

TEST(StatusCheck, KeepsItsOwnCopyOfTheFileText) {
    char file[] = "./enumerator";
    KernReturnChecker checker(94, file);
    // Overwrites the 12 characters but not the closing zero, between construction and check. A
    // checker that had kept only the pointer would end its line in x's instead of "./enumerator".
    std::memset(file, 'x', sizeof file - 1);

    StderrCapture capture;
    EXPECT_THROW(checker = kIOReturnAborted, KernReturnChecker::Exception);
    EXPECT_EQ(capture.Text(),
              DiagnosticLine("e00002eb", "kIOReturnAborted", 94, "./enumerator") + "\n");
}

}  // namespace
