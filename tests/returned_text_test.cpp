// Returned texts and the device description: exact characters, stable addresses, freeing by
// address only, many threads at once, and the order of the state's end at process exit.
#include "support/fixture.h"

#include "IOKitExtGlobals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;
namespace inspect = platform::inspect;
using IOKitExtensions::g_mutex;
using IOKitExtensions::g_strings;
using IOKitExtensions::MakeStoredStringForReturning;

namespace {

// Takes the entries by value, so the caller's snapshot stays as it was and can be compared again
// later. The additions go to the end, which makes each comparison with StoredTexts() a check of
// the order too.
std::vector<StoredText> Plus(std::vector<StoredText> entries, const std::vector<StoredText>& more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

// Sets only the operation and the status. The object, the count and the action keep the defaults
// of Fault.
inspect::Fault Rule(const char* op, IOReturn status) {
    inspect::Fault fault;
    fault.op = op;
    fault.status = status;
    return fault;
}

class ReturnedText : public SimTest {};

// ----------------------------------------------------------------------------------------------
// The description

struct Numbers {
    uint16_t vendor;
    uint16_t product;
    // The exact text expected, separators and the closing semicolon included.
    const char* text;
};

// WithParamInterface and not TestWithParam, because SimTest already brings in ::testing::Test and
// the latter would add it a second time.
class Description : public ReturnedText, public ::testing::WithParamInterface<Numbers> {};

TEST_P(Description, HexWithoutLeadingZerosStoredAsANewEntry) {
    Add(sim::BulkPair("d", GetParam().vendor, GetParam().product));
    // Zero for vendor and product matches any device, so the same call finds the device of every
    // row.
    IOKitExtDeviceRef device = TakeOne(0, 0);
    ASSERT_NE(device, nullptr);
    const std::vector<StoredText> before = StoredTexts();
    // Switched on only after the enumeration, so that the log holds nothing but the calls made by
    // IOKitExtEnumGetInfo.
    inspect::SetLogging(true);

    // The product is asked for before the vendor, though the text names the vendor first. The log
    // is compared in order, so swapping the two queries fails the test.
    const char* text = IOKitExtEnumGetInfo(device);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, GetParam().text);
    // Asks for the numbers and nothing else: no open, no reference taken or dropped.
    EXPECT_EQ(inspect::LogText(),
              (std::vector<std::string>{"GetDeviceProduct device:d", "GetDeviceVendor device:d"}));
    // Compares address and characters: the pointer returned must be that of the new last entry.
    EXPECT_EQ(StoredTexts(), Plus(before, {{text, GetParam().text}}));

    IOKitExtEnumItemRelease(device);
    IOKitExtCharsResultFree(text);
}

// The rows cover both ends of the 16-bit range and the zeros. Leading ones go, as 0x00AB gives ab,
// while others stay, as 0x0F00 gives f00 and 0x0010 gives 10. Zero itself is one digit, not an
// empty field, and letters are in lower case.
INSTANTIATE_TEST_SUITE_P(Numbers, Description,
                         ::testing::Values(Numbers{0, 0, "VID;0;PID;0;"},
                                           Numbers{0xFFFF, 0xFFFF, "VID;ffff;PID;ffff;"},
                                           Numbers{0x04D8, 0x00AB, "VID;4d8;PID;ab;"},
                                           Numbers{0x1000, 0x000F, "VID;1000;PID;f;"},
                                           Numbers{0xABCD, 0x0F00, "VID;abcd;PID;f00;"},
                                           Numbers{0x0001, 0x0010, "VID;1;PID;10;"}));

struct FailingQuery {
    const char* name;
    // Names of the operations that are to fail, each of which gets a fault rule of its own.
    std::vector<const char*> failing;
    const char* text;
};

class FailingQueries : public ReturnedText, public ::testing::WithParamInterface<FailingQuery> {};

TEST_P(FailingQueries, AFailedQueryGivesZeroForItsNumber) {
    Add(sim::BulkPair("d", 0x04D8, 0x00AB));
    IOKitExtDeviceRef device = TakeOne(0, 0);
    ASSERT_NE(device, nullptr);
    // Added after TakeOne, so the enumeration runs undisturbed and only the queries for the
    // description meet the faults.
    for (const char* op : GetParam().failing) inspect::AddFault(Rule(op, kIOReturnNoDevice));
    StderrCapture capture;

    const char* text = IOKitExtEnumGetInfo(device);
    // A failed query affects its own number alone: with the vendor failing, the product is still
    // read and the text is VID;0;PID;ab;.
    EXPECT_STREQ(text, GetParam().text);
    // The failure is silent, with no diagnostic line, so a caller can tell it from a real zero
    // neither by the text nor by stderr.
    EXPECT_EQ(capture.Text(), "");

    IOKitExtEnumItemRelease(device);
    IOKitExtCharsResultFree(text);
}

// The last argument names each case after its row. GoogleTest needs these names to be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Queries, FailingQueries,
    ::testing::Values(FailingQuery{"Vendor", {"GetDeviceVendor"}, "VID;0;PID;ab;"},
                      FailingQuery{"Product", {"GetDeviceProduct"}, "VID;4d8;PID;0;"},
                      FailingQuery{
                          "Both", {"GetDeviceVendor", "GetDeviceProduct"}, "VID;0;PID;0;"}),
    [](const ::testing::TestParamInfo<FailingQuery>& info) { return info.param.name; });

TEST_F(ReturnedText, NullDeviceGivesNullAndStoresNothing) {
    const std::vector<StoredText> before = StoredTexts();
    EXPECT_EQ(IOKitExtEnumGetInfo(nullptr), nullptr);
    // The list must be unchanged, which also rules out an empty text stored and then not returned.
    EXPECT_EQ(StoredTexts(), before);
}

TEST_F(ReturnedText, TwoCallsGiveEqualTextsAtTwoAddressesEachFreedAlone) {
    Add(sim::BulkPair("d", 0x04D8, 0x00AB));
    IOKitExtDeviceRef device = TakeOne(0, 0);
    ASSERT_NE(device, nullptr);
    const std::vector<StoredText> before = StoredTexts();
    const char* first = IOKitExtEnumGetInfo(device);
    const char* second = IOKitExtEnumGetInfo(device);
    IOKitExtEnumItemRelease(device);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The address is what a text is freed by, so equal texts must not share an entry.
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, second);

    // Were the entry looked up by its characters, this could remove either of the two. The check
    // below demands that the second is the one left.
    IOKitExtCharsResultFree(first);
    EXPECT_EQ(StoredTexts(), Plus(before, {{second, "VID;4d8;PID;ab;"}}));
    EXPECT_STREQ(second, "VID;4d8;PID;ab;");
    IOKitExtCharsResultFree(second);
    EXPECT_EQ(StoredTexts(), before);
}

TEST_F(ReturnedText, ATextOutlivesItsDeviceAndItsEnumeration) {
    Add(sim::BulkPair("d", 0x04D8, 0x00AB));
    const int32_t token = IOKitExtEnumDeviceBegin(0x04D8, 0x00AB);
    IOKitExtDeviceRef device = IOKitExtEnumDeviceGetNext(token);
    ASSERT_NE(device, nullptr);
    const char* text = IOKitExtEnumGetInfo(device);
    IOKitExtEnumItemRelease(device);
    IOKitExtEnumDeviceCleanup(token);
    // Token, device reference and bus are all given up by now. The empty list of live objects that
    // follows shows that no platform object is left for the text to lean on.
    Bus().Clear();
    ASSERT_EQ(inspect::LiveObjects(), std::vector<std::string>{});

    EXPECT_STREQ(text, "VID;4d8;PID;ab;");
    const std::vector<StoredText> now = StoredTexts();
    // Must be fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(now.back(), (StoredText{text, "VID;4d8;PID;ab;"}));
    IOKitExtCharsResultFree(text);
}

// ----------------------------------------------------------------------------------------------
// Storing and freeing

struct Stored {
    const char* name;
    // A std::string, so that its size is known for the check of the terminator and long texts can
    // be built in place.
    std::string text;
};

// Needs no simulated bus, since storing and freeing involve no device.
class Storing : public ::testing::TestWithParam<Stored> {};

TEST_P(Storing, TakesTheTextOverAndAppendsItsOwnCopy) {
    const std::vector<StoredText> before = StoredTexts();
    // A copy, because the parameter is const and the store takes its argument by moving from it.
    std::string given = GetParam().text;
    const char* stored = MakeStoredStringForReturning(std::move(given));

    // Stricter than the language, which leaves a moved-from string in an unspecified state.
    // Emptiness is asked for here as part of the store's behaviour.
    EXPECT_EQ(given, "") << "the argument is left empty";
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::string(stored), GetParam().text);
    // The caller gets a bare pointer, so the text must end in a NUL directly after its last
    // character, also when it is empty.
    EXPECT_EQ(stored[GetParam().text.size()], '\0');
    EXPECT_EQ(StoredTexts(), Plus(before, {{stored, GetParam().text}}));
    IOKitExtCharsResultFree(stored);
    EXPECT_EQ(StoredTexts(), before);
}

INSTANTIATE_TEST_SUITE_P(Texts, Storing,
                         ::testing::Values(Stored{"Empty", ""}, Stored{"OneCharacter", "x"},
                                           Stored{"Short", "VID;4d8;PID;ab;"},
                                           Stored{"Long", std::string(300, 'L')}),
                         [](const ::testing::TestParamInfo<Stored>& info) {
                             return info.param.name;
                         });

// Two empty texts are the hardest case for distinct addresses: there are no characters to tell
// them apart, yet each needs a handle of its own.
TEST(Storing, EqualTextsGetEntriesOfTheirOwn) {
    const std::vector<StoredText> before = StoredTexts();
    const char* first = MakeStoredStringForReturning(std::string());
    const char* second = MakeStoredStringForReturning(std::string());
    EXPECT_NE(first, second);
    EXPECT_EQ(StoredTexts(), Plus(before, {{first, ""}, {second, ""}}));
    IOKitExtCharsResultFree(second);
    IOKitExtCharsResultFree(first);
}

// Texts this short usually lie inside the string object itself, so their addresses hold only while
// the objects stay in place. Removing the middle entry must therefore not shift its neighbours, or
// the pointers a and c would go stale.
TEST(Freeing, TheMiddleOfThreeLeavesTheOthersInOrder) {
    const std::vector<StoredText> before = StoredTexts();
    const char* a = MakeStoredStringForReturning(std::string("A text"));
    const char* b = MakeStoredStringForReturning(std::string("B text"));
    const char* c = MakeStoredStringForReturning(std::string("C text"));

    IOKitExtCharsResultFree(b);
    EXPECT_EQ(StoredTexts(), Plus(before, {{a, "A text"}, {c, "C text"}}));
    EXPECT_STREQ(a, "A text");
    EXPECT_STREQ(c, "C text");
    IOKitExtCharsResultFree(a);
    IOKitExtCharsResultFree(c);
    EXPECT_EQ(StoredTexts(), before);
}

struct NotAText {
    const char* name;
    // A function instead of a fixed address, because the stored text gets its address only when
    // the test runs. Each row picks from the two pointers or ignores them.
    const char* (*address)(const char* stored, const char* lookalike);
};

class FreeingNoText : public ::testing::TestWithParam<NotAText> {};

TEST_P(FreeingNoText, ChangesNothing) {
    const char* stored = MakeStoredStringForReturning(std::string("VID;4d8;PID;ab;"));
    static const char lookalike[] = "VID;4d8;PID;ab;";  // equal characters, foreign address
    // Taken after the store, so the text itself is part of what must not change.
    const std::vector<StoredText> before = StoredTexts();

    // Only the address of the first character frees a text. Null, an equal text elsewhere and a
    // pointer into the stored text must all be ignored.
    IOKitExtCharsResultFree(GetParam().address(stored, lookalike));
    EXPECT_EQ(StoredTexts(), before);
    EXPECT_STREQ(stored, "VID;4d8;PID;ab;");
    IOKitExtCharsResultFree(stored);
}

// The null row spells out its return type, as the lambda would otherwise return std::nullptr_t and
// not fit the function pointer.
INSTANTIATE_TEST_SUITE_P(
    Addresses, FreeingNoText,
    ::testing::Values(
        NotAText{"Null", [](const char*, const char*) -> const char* { return nullptr; }},
        NotAText{"Foreign", [](const char*, const char* lookalike) { return lookalike; }},
        NotAText{"SecondCharacter", [](const char* stored, const char*) { return stored + 1; }},
        NotAText{"TerminatingNul",
                 [](const char* stored, const char*) { return stored + std::strlen(stored); }}),
    [](const ::testing::TestParamInfo<NotAText>& info) { return info.param.name; });

// ----------------------------------------------------------------------------------------------
// Many threads at once

TEST(ManyThreads, StoreReadAndFreeLoseAndCorruptNothing) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 300;
    const std::vector<StoredText> before = StoredTexts();
    // One slot for each thread, made before any thread starts. The vectors never grow while the
    // threads run, and no two threads touch the same element, so they need no lock.
    std::vector<std::vector<StoredText>> kept(kThreads);
    std::vector<int> corrupt(kThreads, 0);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // thread runs.
        threads.emplace_back([t, &kept, &corrupt] {
            std::vector<StoredText> mine;
            for (int round = 0; round < kRounds; ++round) {
                // Long enough to live on the heap, distinct for every thread and round.
                std::string text = "thread " + std::to_string(t) + " round " +
                                   std::to_string(round) + std::string(24, '.');
                // Kept aside before the move, which leaves the original text empty.
                const std::string expected = text;
                const char* stored = MakeStoredStringForReturning(std::move(text));
                if (expected != stored) ++corrupt[t];
                mine.push_back({stored, expected});
                // Each round adds a text, and two of three rounds also free one. Only rounds 0, 3,
                // 6 and so on grow the set, so each thread ends with 100 texts after 300 rounds,
                // 1600 over all 16.
                if (round % 3 != 0) {
                    // Free one of the earlier texts of this thread, then check the rest.
                    const size_t pick = static_cast<size_t>(round) % mine.size();
                    IOKitExtCharsResultFree(mine[pick].address);
                    mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(pick));
                }
                // Checks the survivors in every round, while other threads store and free, so
                // damage done by a neighbour is noticed and not only a loss at the end.
                for (const StoredText& entry : mine)
                    if (entry.text != entry.address) ++corrupt[t];
            }
            kept[t] = std::move(mine);
        });
    }
    // After the joins the results of all threads are visible here, and kept and corrupt can be
    // read without a lock.
    for (std::thread& thread : threads) thread.join();

    // Sets, because the threads append in an order that differs from run to run. Only which
    // addresses are present can be compared, not their sequence.
    std::set<const char*> expectedAddresses;
    size_t keptCount = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(corrupt[t], 0) << "thread " << t;
        for (const StoredText& entry : kept[t]) {
            expectedAddresses.insert(entry.address);
            EXPECT_STREQ(entry.address, entry.text.c_str());
        }
        keptCount += kept[t].size();
    }
    const std::vector<StoredText> after = StoredTexts();
    // Fatal, because the range built below reaches before.size() entries into after and must not
    // run past its end.
    ASSERT_EQ(after.size(), before.size() + keptCount);
    std::set<const char*> added;
    for (size_t i = before.size(); i < after.size(); ++i) added.insert(after[i].address);
    EXPECT_EQ(added, expectedAddresses);
    // The older entries must still stand at the front and in their old order.
    EXPECT_EQ(std::vector<StoredText>(after.begin(), after.begin() + before.size()), before);

    for (const auto& mine : kept)
        for (const StoredText& entry : mine) IOKitExtCharsResultFree(entry.address);
    EXPECT_EQ(StoredTexts(), before);
}

// ----------------------------------------------------------------------------------------------
// Process exit: the open enumerations end while the texts and the mutex still stand.

class ExitOrderDeathTest : public SimTest {};

// The block runs in a child process, so its exit does not end the test run. The enumeration left
// open is ended during std::exit, which releases its iterator. The fault's action hooks into that
// release and reports on stderr whether text and mutex are still there. If the iterator were never
// released, the line would be missing and the pattern would not match.
TEST_F(ExitOrderDeathTest, EnumerationsEndBeforeTheTextsAndTheMutex) {
    EXPECT_EXIT(
        {
            Add(sim::BulkPair("d", 0x04D8, 0x00AB));
            IOKitExtEnumDeviceBegin(0, 0);  // left open
            const char* text = MakeStoredStringForReturning(std::string(40, 'k'));
            inspect::Fault atRelease;
            atRelease.op = "IOObjectRelease";
            atRelease.object = "iterator:devices";
            atRelease.before = [text] {
                bool held = false;
                // An attempt instead of a wait, so that a mutex held elsewhere is reported as busy
                // and the exit does not hang.
                const bool unlocked = g_mutex.try_lock();
                if (unlocked) {
                    // Walked only with the mutex held. Both address and characters must agree, so
                    // a new string at the old place would not pass as the stored text.
                    for (const std::string& stored : g_strings)
                        held = held || (stored.c_str() == text && stored == std::string(40, 'k'));
                    g_mutex.unlock();
                }
                std::fprintf(stderr, "iterator released at exit: text %s, mutex %s\n",
                             held ? "held" : "gone", unlocked ? "free" : "busy");
            };
            inspect::AddFault(atRelease);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "iterator released at exit: text held, mutex free\n$");
}

}  // namespace
