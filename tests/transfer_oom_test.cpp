// Lack of memory in the two transfers: at the connection's first allocation, and at every
// allocation of a whole call in turn. Each gives a result the interface allows for where it hit,
// no exception crosses the interface, and every platform object is given back.
#include "support/alloc_sweep.h"
#include "support/fixture.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace testing_support;
using platform::inspect::CallCount;

constexpr uint16_t kVendor = 0x04d8;
constexpr uint16_t kProduct = 0x00ab;

const std::string kBlock(3000, 'b');

struct Counts {
    uint64_t addRef, release, open, write, read;
    static Counts Now() {
        return {CallCount("AddRef"), CallCount("Release"), CallCount("USBDeviceOpen"),
                CallCount("WritePipeTO"), CallCount("ReadPipeTO")};
    }
};

struct Exported {
    std::string name;
    std::function<int32_t(IOKitExtDeviceRef, char* answer)> call;
    int32_t failure;  // what lack of memory while the connection is made gives
};

std::ostream& operator<<(std::ostream& out, const Exported& c) {
    return out << c.name;
}

const Exported kExported[] = {
    {"SendAndRead",
     [](IOKitExtDeviceRef d, char* answer) { return IOKitExtSendAndRead(d, "ping", 4, answer, 4); },
     -1},
    {"Send",
     [](IOKitExtDeviceRef d, char*) {
         return IOKitExtSend(d, kBlock.data(), static_cast<uint32_t>(kBlock.size()));
     },
     -2},
};

class TransferOom : public SimTest {
  protected:
    // Runs the call once for each allocation it makes, failing that one, on a fresh device each
    // time (a failed attempt may leave replies queued). judge sees the result, the answer buffer
    // and the platform calls made; then the same reference must carry a transfer that succeeds.
    // The last run, with no failure, must succeed.
    using Judge =
        std::function<void(int32_t, const char*, sim::Device&, const Counts&, const Counts&)>;
    void Sweep(const Exported& exported, const Judge& judge, int32_t success) {
        std::shared_ptr<sim::Device> sim;
        IOKitExtDeviceRef device = nullptr;
        char answer[5];
        Counts before{};
        int32_t result = 0;
        alloc_fail::Sweep(
            [&](alloc_fail::Failing& failing) {
                sim = Bus().Add(sim::BulkPair("d", kVendor, kProduct));
                sim->QueueReply(2, sim::Reply::Text("pong"));
                int32_t token = IOKitExtEnumDeviceBegin(kVendor, kProduct);
                device = IOKitExtEnumDeviceGetNext(token);
                IOKitExtEnumDeviceCleanup(token);
                ASSERT_NE(device, nullptr);
                std::copy_n("....", sizeof answer, answer);
                before = Counts::Now();
                // Failed checks write their lines; only the outcome is judged.
                StderrCapture err;
                failing([&] { result = exported.call(device, answer); });
            },
            [&](uint64_t, bool fired) {
                judge(result, answer, *sim, before, Counts::Now());
                ExpectOnlyCallersReference(*sim);
                sim->QueueReply(2, sim::Reply::Text("pong"));
                {
                    StderrCapture err;
                    EXPECT_EQ(exported.call(device, answer), success) << "the reference is spoilt";
                    EXPECT_EQ(err.Text(), "");
                }
                ExpectOnlyCallersReference(*sim);
                IOKitExtEnumItemRelease(device);
                Bus().Remove(sim);
                if (!fired) {
                    EXPECT_EQ(result, success);
                }
            });
    }
};

class ConnectionOom : public TransferOom, public ::testing::WithParamInterface<Exported> {};

// The connection's first allocation is the guard of its own device reference: that reference
// is given back at once and the device is never opened.
TEST_P(ConnectionOom, GivesBackItsReferenceAndNeverOpens) {
    auto sim = Add(sim::BulkPair("d", kVendor, kProduct));
    sim->QueueReply(2, sim::Reply::Text("pong"));
    IOKitExtDeviceRef device = TakeOne(kVendor, kProduct);
    ASSERT_NE(device, nullptr);
    char answer[4];
    const Counts before = Counts::Now();

    int32_t result;
    bool fired;
    StderrCapture err;
    {
        alloc_fail::Scoped failing(1);
        result = GetParam().call(device, answer);
        fired = alloc_fail::Fired();
    }
    EXPECT_EQ(err.Text(), "");
    const Counts after = Counts::Now();
    EXPECT_TRUE(fired);
    EXPECT_EQ(result, GetParam().failure);
    EXPECT_EQ(after.addRef - before.addRef, 1u);
    EXPECT_EQ(after.release - before.release, 1u);
    EXPECT_EQ(after.open, before.open);
    EXPECT_EQ(sim->TotalOpens(), 0);
    ExpectOnlyCallersReference(*sim);

    EXPECT_GE(GetParam().call(device, answer), 0);
    ExpectOnlyCallersReference(*sim);
    IOKitExtEnumItemRelease(device);
}

INSTANTIATE_TEST_SUITE_P(Transfers, ConnectionOom, ::testing::ValuesIn(kExported),
                         [](const auto& info) { return info.param.name; });

// Where the failure hits decides what may come back: nothing but -1 before the device is open;
// -2 only when the request's write was made and nothing was read; the count only with the
// answer in place; -3 only once a read was made (a read whose check could not be made loses
// its bytes).
TEST_F(TransferOom, EverySendAndReadAllocation) {
    Sweep(
        kExported[0],
        [](int32_t result, const char* answer, sim::Device&, const Counts& before,
           const Counts& after) {
            const bool opened = after.open > before.open;
            const bool wrote = after.write > before.write;
            const bool read = after.read > before.read;
            if (!opened) {
                EXPECT_EQ(result, -1);
            }
            switch (result) {
                case 4:
                    EXPECT_EQ(std::string(answer, 4), "pong");
                    break;
                case -2:
                    EXPECT_TRUE(wrote);
                    EXPECT_FALSE(read);
                    break;
                case -3:
                    EXPECT_TRUE(read);
                    break;
                case -1:
                    break;
                default:
                    ADD_FAILURE() << "result " << result;
            }
        },
        4);
}

TEST_F(TransferOom, EverySendAllocation) {
    Sweep(
        kExported[1],
        [](int32_t result, const char*, sim::Device& sim, const Counts&, const Counts&) {
            std::string sent;
            for (const sim::WriteRecord& w : sim.Writes())
                sent.append(w.bytes.begin(), w.bytes.end());
            if (result == 0)
                EXPECT_EQ(sent, kBlock);
            else
                EXPECT_EQ(result, -2);
        },
        0);
}

}  // namespace
