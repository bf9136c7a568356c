// Lack of memory while a text is stored: the list and the mutex stay as they were, and the
// description gives null instead of a text.
#include "support/alloc_sweep.h"
#include "support/fixture.h"

#include "IOKitExtGlobals.h"

#include <new>
#include <string>
#include <vector>

using namespace testing_support;
using IOKitExtensions::MakeStoredStringForReturning;

namespace {

// The parameter is the length of the text to store.
class StoringOom : public ::testing::TestWithParam<size_t> {};

TEST_P(StoringOom, AFailedStoreLeavesTheListAndTheMutexAsTheyWere) {
    // Texts already held, which a failed store must not disturb.
    const char* older = MakeStoredStringForReturning(std::string("older text"));
    const std::string text(GetParam(), 's');
    std::vector<StoredText> before;
    const char* stored = nullptr;
    bool threw = false;
    // The first callback prepares and makes an attempt, the second judges it; fired tells whether
    // an allocation inside failing was made to fail.
    alloc_fail::Sweep(
        [&](alloc_fail::Failing& failing) {
            before = StoredTexts();
            // Copied afresh for each attempt because the store moves from it, and outside failing
            // so that only the store's own allocations can fail.
            std::string given = text;
            stored = nullptr;
            threw = false;
            failing([&] {
                try {
                    stored = MakeStoredStringForReturning(std::move(given));
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
            });
        },
        [&](uint64_t, bool fired) {
            EXPECT_TRUE(MutexFree());
            if (!fired) {
                EXPECT_FALSE(threw);
                ASSERT_NE(stored, nullptr);
                EXPECT_EQ(stored, text);
                IOKitExtCharsResultFree(stored);
                return;
            }
            EXPECT_TRUE(threw) << "the failure goes on to the caller";
            // Compares addresses as well as contents, with the older text among the entries.
            EXPECT_EQ(StoredTexts(), before);
        },
        100);
    EXPECT_STREQ(older, "older text");
    IOKitExtCharsResultFree(older);
}

// An empty text needs no heap buffer while 200 characters do, so the store is tried with and
// without one.
INSTANTIATE_TEST_SUITE_P(Lengths, StoringOom, ::testing::Values(0, 15, 200));

class DescriptionOom : public SimTest {};

TEST_F(DescriptionOom, AFailedStoreGivesNullAndLeavesTheListAsItWas) {
    Add(sim::BulkPair("d", 0x04d8, 0x00ab));
    IOKitExtDeviceRef device = TakeOne(0x04d8, 0x00ab);
    ASSERT_NE(device, nullptr);
    std::vector<StoredText> before;
    const char* text = nullptr;
    alloc_fail::Sweep(
        [&](alloc_fail::Failing& failing) {
            before = StoredTexts();
            // Nothing is caught here, unlike in the test above: an exception leaving the call
            // would fail the test, so null must be the only sign of failure.
            failing([&] { text = IOKitExtEnumGetInfo(device); });
        },
        [&](uint64_t, bool fired) {
            EXPECT_TRUE(MutexFree());
            if (!fired) {
                ASSERT_NE(text, nullptr);
                // The new entry goes to the end of the list and holds the very pointer returned.
                // The ids are lower-case hex without leading zeros: 0x04d8 gives 4d8 and 0x00ab
                // gives ab.
                EXPECT_EQ(StoredTexts(), [&] {
                    std::vector<StoredText> grown = before;
                    grown.push_back({text, "VID;4d8;PID;ab;"});
                    return grown;
                }());
                IOKitExtCharsResultFree(text);
                return;
            }
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(StoredTexts(), before);
        },
        100);
    IOKitExtEnumItemRelease(device);
}

}  // namespace
