// Block send on the simulated bus: how a block is cut into pieces, where each piece comes from,
// its time limits, and what a failure anywhere on the way gives.
#include "support/fixture.h"

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace testing_support;

// Readable, untouched memory: a block of any 32-bit length costs no real memory.
class Block {
  public:
    // mmap refuses a length of 0, so an empty block maps nothing and keeps a null pointer. The
    // case "Empty" therefore sends a null pointer with length 0.
    explicit Block(uint64_t length) : length_(length) {
        if (length_ == 0) return;
        void* p =
            mmap(nullptr, length_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // mmap reports failure as MAP_FAILED, which is not null. Leaving data_ null in that case
        // lets ok() and the destructor recognise it.
        if (p != MAP_FAILED) data_ = static_cast<const char*>(p);
    }
    ~Block() {
        if (data_ != nullptr) munmap(const_cast<char*>(data_), length_);
    }
    // A copy would unmap the same memory a second time.
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    const char* data() const { return data_; }
    // A null pointer alone does not mean failure, since an empty block has one as well.
    bool ok() const { return length_ == 0 || data_ != nullptr; }

  private:
    uint64_t length_;
    const char* data_ = nullptr;
};

// Follows the pieces as they arrive, without copying them: each must start where the previous
// one ended, in the caller's block, and be as long as the rest allows up to 1024 bytes.
struct PieceCheck {
    const char* block = nullptr;
    uint64_t length = 0;
    uint8_t pipe = 0;
    // The offset at which the coming piece must start, and so also the number of bytes taken so
    // far.
    uint64_t next = 0;
    uint64_t pieces = 0;
    uint32_t lastSize = 0;
    // Every bad piece is counted but only the first is described, so a send that goes wrong over
    // millions of pieces builds a single text.
    uint64_t wrong = 0;
    std::string firstWrong;

    // Runs as the device's write observer, so the value returned here becomes the status of that
    // write.
    IOReturn operator()(const sim::WriteRecord& w) {
        if (next >= length) {
            // A piece past the end: stop a runaway send instead of following it.
            if (wrong++ == 0) firstWrong = "piece " + std::to_string(pieces) + " past the end";
            return kIOReturnIOError;
        }
        // With a length of 5000, four pieces bring next to 4096. That leaves 904, which is below
        // 1024 and so the size expected of the fifth piece.
        const uint64_t left = length - next;
        const uint32_t size = static_cast<uint32_t>(left < 1024 ? left : 1024);
        // Comparing addresses, not contents, shows that the piece comes straight from the caller's
        // block and not from a copy of it.
        if (w.data != block + next || w.size != size || w.pipe != pipe || w.noDataTimeout != 5000 ||
            w.completionTimeout != 5000) {
            if (wrong++ == 0)
                firstWrong = "piece " + std::to_string(pieces) + ": offset " +
                             std::to_string(static_cast<const char*>(w.data) - block) + " size " +
                             std::to_string(w.size) + " pipe " + std::to_string(w.pipe) + " " +
                             std::to_string(w.noDataTimeout) + "/" +
                             std::to_string(w.completionTimeout);
        }
        // Advances by the size that arrived, even when it was wrong, so later pieces are judged
        // from where this one really ended.
        next += w.size;
        ++pieces;
        lastSize = w.size;
        return kIOReturnSuccess;
    }
};

class Send : public SimTest {};

// Rows that leave out the last two members get the usual bulk pair with its out pipe at reference
// 1. A row with its own endpoints must also give the reference of the out pipe, which is its
// position in the list counted from 1.
struct LengthCase {
    std::string name;
    uint32_t length;
    uint64_t pieces;
    uint32_t lastSize;  // 0: no piece at all
    std::vector<sim::Endpoint> endpoints = kBulkPair;
    uint8_t outPipe = 1;
};

std::ostream& operator<<(std::ostream& out, const LengthCase& c) {
    return out << c.name;
}

// The lengths sit around multiples of 1024. The largest is 4194303 * 1024 + 1023 = 4294967295,
// hence 4194304 pieces with 1023 bytes in the last. It also reaches the top of the 32-bit range,
// where an offset or a rounding up kept in 32 bits could wrap.
const LengthCase kLengths[] = {
    {"Empty", 0, 0, 0},
    {"OneByte", 1, 1, 1},
    {"OnePiece", 1024, 1, 1024},
    {"OnePieceAndOneByte", 1025, 2, 1},
    {"TwoFullPiecesNoEmptyThird", 2048, 2, 1024},
    {"FivePiecesShortLast", 5000, 5, 904},
    {"Largest", 4294967295u, 4194304, 1023},
    {"OutPipeAsFound", 1500, 2, 476, {sim::InterruptIn(1), sim::BulkIn(2), sim::BulkOut(3)}, 3},
};

class Lengths : public Send, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(Lengths, CutIntoPiecesFromTheCallersBlock) {
    const LengthCase& c = GetParam();
    auto sim = Add(OneInterface(c.endpoints));
    IOKitExtDeviceRef device = Take();
    ASSERT_NE(device, nullptr);
    Block block(c.length);
    ASSERT_TRUE(block.ok()) << "cannot map " << c.length << " bytes";
    PieceCheck check;
    check.block = block.data();
    check.length = c.length;
    check.pipe = c.outPipe;
    // The lambda holds a reference because a PieceCheck passed directly would be copied into the
    // std::function, and the counts read below would stay at 0.
    sim->SetWriteObserver([&check](const sim::WriteRecord& w) { return check(w); });
    platform::inspect::SetLogging(false);  // millions of pieces: nothing may be kept per piece

    StderrCapture err;
    EXPECT_EQ(IOKitExtSend(device, block.data(), c.length), 0);
    EXPECT_EQ(err.Text(), "");
    EXPECT_EQ(check.wrong, 0u) << check.firstWrong;
    EXPECT_EQ(check.pieces, c.pieces);
    // Together with wrong being 0, this shows that the pieces cover the block without a gap or an
    // overlap.
    EXPECT_EQ(check.next, c.length);
    EXPECT_EQ(check.lastSize, c.lastSize);
    ExpectEndedAndUsable(device, *sim);
    IOKitExtEnumItemRelease(device);
}

INSTANTIATE_TEST_SUITE_P(Blocks, Lengths, ::testing::ValuesIn(kLengths),
                         [](const auto& info) { return info.param.name; });

// The bytes that reach the device are the block's own, in order.
TEST_F(Send, DeliversTheBlockInOrder) {
    auto sim = Add(OneInterface(kBulkPair));
    IOKitExtDeviceRef device = Take();
    ASSERT_NE(device, nullptr);
    std::string block(2500, '\0');
    // i * 7 alone repeats every 256 bytes, so all full pieces of 1024 would look alike and a swap
    // would go unnoticed. Adding i / 256 sets them apart: byte 0 is 0, while byte 1024 is 7168 +
    // 4, which is 4 as a single byte.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 256);

    EXPECT_EQ(IOKitExtSend(device, block.data(), static_cast<uint32_t>(block.size())), 0);
    std::string received;
    // The device records bytes unless told otherwise; the 2500 bytes arrive as 1024, 1024 and 452.
    for (const sim::WriteRecord& w : sim->Writes()) received.append(w.bytes.begin(), w.bytes.end());
    EXPECT_EQ(received, block);
    ExpectEndedAndUsable(device, *sim);
    IOKitExtEnumItemRelease(device);
}

struct PieceFailure {
    std::string name;
    uint64_t failing;  // counted from 1
    IOReturn status;
    std::string hex;
    std::string statusName;
};

std::ostream& operator<<(std::ostream& out, const PieceFailure& c) {
    return out << c.name;
}

const PieceFailure kPieceFailures[] = {
    {"ThirdOfFiveFails", 3, kIOReturnIOError, "e00002ca", "???"},
    {"FirstTimesOut", 1, kIOReturnTimeout, "e00002d6", "kIOReturnTimeout"},
    {"LastTransactionTimeout", 5, kIOUSBTransactionTimeout, "e0004051", "kIOUSBTransactionTimeout"},
};

class FailedPiece : public Send, public ::testing::WithParamInterface<PieceFailure> {};

// Pieces before the failing one stay sent, none after it is tried, and a timeout is no
// different from any other failure.
TEST_P(FailedPiece, EndsTheSendWithMinusTwo) {
    const PieceFailure& c = GetParam();
    auto sim = Add(OneInterface(kBulkPair));
    IOKitExtDeviceRef device = Take();
    ASSERT_NE(device, nullptr);
    // Exactly five full pieces, so a row with failing = 5 hits the last one.
    std::string block(5 * 1024, 'b');
    platform::inspect::AddFault({"WritePipeTO", "", c.failing, c.status, nullptr});

    StderrCapture err;
    EXPECT_EQ(IOKitExtSend(device, block.data(), static_cast<uint32_t>(block.size())), -2);
    EXPECT_EQ(err.Lines(), std::vector<std::string>{DiagnosticLine(c.hex, c.statusName, 240)});
    // The failing call is counted by the platform log but does not reach the device. When the
    // third piece fails there are 3 calls and 2 recorded writes, and a retry or a further piece
    // would raise the first number.
    EXPECT_EQ(platform::inspect::CallCount("WritePipeTO"), c.failing);
    std::vector<sim::WriteRecord> writes = sim->Writes();
    ASSERT_EQ(writes.size(), c.failing - 1);
    for (size_t k = 0; k < writes.size(); ++k) {
        EXPECT_EQ(writes[k].data, static_cast<const void*>(block.data() + 1024 * k));
        EXPECT_EQ(writes[k].size, 1024u);
    }
    ExpectEndedAndUsable(device, *sim);
    IOKitExtEnumItemRelease(device);
}

INSTANTIATE_TEST_SUITE_P(Pieces, FailedPiece, ::testing::ValuesIn(kPieceFailures),
                         [](const auto& info) { return info.param.name; });

struct LayoutCase {
    std::string name;
    std::vector<sim::Endpoint> endpoints;
    uint32_t length;
};

std::ostream& operator<<(std::ostream& out, const LayoutCase& c) {
    return out << c.name;
}

// Having a bulk out and a bulk in is not enough. Three bulk pipes are refused, and so is a pair at
// references 4 and 5, whereas the pair at 2 and 3 in kLengths works. The row with an empty block
// shows that the pipes are checked even when there is nothing to write.
const LayoutCase kWithoutBulkPair[] = {
    {"NoEndpoints", {}, 100},
    {"OnlyBulkOut", {sim::BulkOut(1)}, 100},
    {"OnlyBulkOutEmptyBlock", {sim::BulkOut(1)}, 0},
    {"ThreeBulkPipes", {sim::BulkOut(1), sim::BulkIn(2), sim::BulkOut(3)}, 100},
    {"BulkPairBeyondReferenceThree",
     {sim::InterruptIn(1), sim::InterruptOut(2), sim::IsochIn(3), sim::BulkOut(4), sim::BulkIn(5)},
     100},
};

class WithoutBulkPair : public Send, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(WithoutBulkPair, FailsAtThePipeCheckAndWritesNothing) {
    const LayoutCase& c = GetParam();
    auto sim = Add(OneInterface(c.endpoints));
    IOKitExtDeviceRef device = Take();
    ASSERT_NE(device, nullptr);
    std::string block(c.length, 'b');

    // The second call must fail at the same check with the same line. If the first had left the
    // device open or the interface claimed, the second could be stopped earlier and print
    // something else.
    for (int call = 0; call < 2; ++call) {
        StderrCapture err;
        EXPECT_EQ(IOKitExtSend(device, block.data(), c.length), -2);
        EXPECT_EQ(err.Lines(), std::vector<std::string>{DiagnosticLine("e00002ca", "???", 226)});
        EXPECT_EQ(sim->OpenHandles(), 0);
        EXPECT_EQ(sim->Claimed(), 0u);
    }
    // Covers both calls of the loop.
    EXPECT_EQ(platform::inspect::CallCount("WritePipeTO"), 0u);
    IOKitExtEnumItemRelease(device);
}

INSTANTIATE_TEST_SUITE_P(Layouts, WithoutBulkPair, ::testing::ValuesIn(kWithoutBulkPair),
                         [](const auto& info) { return info.param.name; });

struct OpeningCase {
    std::string name;
    std::string op;
    IOReturn status;
    std::string line;
    uint32_t length;
};

std::ostream& operator<<(std::ostream& out, const OpeningCase& c) {
    return out << c.name;
}

// Each row makes a different opening step fail, and the result is -2 for all of them; only the
// printed line tells them apart. The row of length 0 shows that the device is opened even for an
// empty block, so a failure there is still reported.
const OpeningCase kOpeningCases[] = {
    {"DeviceOpenTimeout", "USBDeviceOpen", kIOReturnTimeout,
     DiagnosticLine("e00002d6", "kIOReturnTimeout", 46), 100},
    {"DeviceOpenBadArgumentEmptyBlock", "USBDeviceOpen", kIOReturnBadArgument,
     DiagnosticLine("e00002c2", "kIOReturnBadArgument", 46), 0},
    {"SetConfigurationAborted", "SetConfiguration", kIOReturnAborted,
     DiagnosticLine("e00002eb", "kIOReturnAborted", 54), 100},
    {"InterfaceOpenTransactionTimeout", "USBInterfaceOpen", kIOUSBTransactionTimeout,
     DiagnosticLine("e0004051", "kIOUSBTransactionTimeout", 95), 100},
};

class FailedOpening : public Send, public ::testing::WithParamInterface<OpeningCase> {};

TEST_P(FailedOpening, GivesMinusTwoAndWritesNothing) {
    const OpeningCase& c = GetParam();
    auto sim = Add(OneInterface(kBulkPair));
    IOKitExtDeviceRef device = Take();
    ASSERT_NE(device, nullptr);
    // The 1 stands for the first call of that operation.
    platform::inspect::AddFault({c.op, "", 1, c.status, nullptr});
    std::string block(c.length, 'b');

    StderrCapture err;
    EXPECT_EQ(IOKitExtSend(device, block.data(), c.length), -2);
    EXPECT_EQ(err.Lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(platform::inspect::CallCount("WritePipeTO"), 0u);
    ExpectEndedAndUsable(device, *sim);
    IOKitExtEnumItemRelease(device);
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedOpening, ::testing::ValuesIn(kOpeningCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(Send, NullDeviceGivesMinusTwoAndTouchesNothing) {
    auto sim = Add(OneInterface(kBulkPair));
    const uint64_t calls = platform::inspect::TotalCalls();

    StderrCapture err;
    // The buffer and its length are valid here, so the null device is the only reason for -2.
    EXPECT_EQ(IOKitExtSend(nullptr, "block", 5), -2);
    EXPECT_EQ(err.Text(), "");
    EXPECT_EQ(platform::inspect::TotalCalls(), calls);
    EXPECT_EQ(sim->TotalOpens(), 0);
}

}  // namespace
