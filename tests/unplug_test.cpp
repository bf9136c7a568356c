// A device pulled out at each step of a transfer: from the moment it is gone every operation on
// it fails, and the transfer ends with the result of the step that met it, without a crash and
// with every reference given back.
#include "support/fixture.h"

#include "IOKitExtGlobals.h"

#include <functional>
#include <iostream>
#include <map>

using namespace testing_support;

namespace {

constexpr uint16_t kVendor = 0x04d8;
constexpr uint16_t kProduct = 0x00ab;

// "e00002c0": what every operation on a device that is gone gives.
std::string Gone(int line) {
    return DiagnosticLine("e00002c0", "???", line);
}
// The pipe check's own status, when the probes found fewer than two bulk pipes.
std::string PipeCount(int line) {
    return DiagnosticLine("e00002ca", "???", line);
}

struct Step {
    std::string op;
    uint64_t nth;
    std::string object;
};

std::ostream& operator<<(std::ostream& out, const Step& s) {
    return out << "before " << s.op << " #" << s.nth << " (" << s.object << ")";
}

struct Outcome {
    int32_t result;
    std::vector<std::string> lines;
    size_t pieces = 0;  // block send: pieces that reached the device
};

// The checked site that the device's absence fails first when it goes before this step of
// opening, or 0 when the step touches only objects already made.
int OpeningLine(const Step& s) {
    // The interface's iterator, service, plug-in and query live in the platform alone; the
    // absence shows when the interface is opened.
    static const std::map<std::string, int> first = {
        {"AddRef", 46},
        {"USBDeviceOpen", 46},
        {"GetConfigurationDescriptorPtr", 52},
        {"SetConfiguration", 54},
        {"CreateInterfaceIterator", 76},
        {"IOIteratorNext", 95},
        {"IOObjectRelease", 95},
        {"IOCreatePlugInInterfaceForService", 95},
        {"QueryInterface", 95},
        {"USBInterfaceOpen", 95},
    };
    auto it = first.find(s.op);
    if (it != first.end()) return it->second;
    // Release of the plug-in, which comes before the interface is opened.
    if (s.op == "Release" && s.nth == 1) return 95;
    return 0;
}

class Unplug : public SimTest {
  protected:
    struct Transfer {
        std::function<void()> setUp;
        std::function<Outcome()> call;
    };

    // Records one clean transfer, then repeats it with the device pulled out before each of
    // its platform calls in turn.
    void Sweep(const Transfer& t, const std::function<Outcome(const Step&)>& expected,
               const std::string& what) {
        t.setUp();
        platform::inspect::SetLogging(true);
        Outcome clean;
        {
            StderrCapture capture;
            clean = t.call();
        }
        std::vector<platform::inspect::Call> log = platform::inspect::Log();
        platform::inspect::SetLogging(false);
        Finish();
        ASSERT_FALSE(log.empty());

        std::map<std::string, uint64_t> seen;
        size_t runs = 0;
        for (const platform::inspect::Call& call : log) {
            const Step step{call.op, ++seen[call.op], call.object};
            SCOPED_TRACE(::testing::Message() << "unplugged " << step);
            t.setUp();
            std::shared_ptr<sim::Device> device = device_;
            platform::inspect::AddFault({step.op, "", step.nth, 0, [device] { device->Unplug(); }});
            Outcome got;
            std::vector<std::string> lines;
            {
                StderrCapture capture;
                got = t.call();
                lines = capture.Lines();
            }
            platform::inspect::ClearFaults();
            const Outcome want = expected(step);
            EXPECT_EQ(got.result, want.result);
            EXPECT_EQ(lines, want.lines);
            EXPECT_EQ(got.pieces, want.pieces);
            EXPECT_EQ(Bus().Devices().size(), 0u) << "the rule did not fire";
            Finish();
            ++runs;
        }
        std::cout << "[ unplug   ] " << what << ": " << runs << " steps\n";
    }

    // The caller gives its reference back; then nothing may be left and nothing released twice.
    void Finish() {
        IOKitExtEnumItemRelease(ref_);
        EXPECT_EQ(device_->OpenHandles(), 0);
        EXPECT_EQ(platform::inspect::LiveObjects(), std::vector<std::string>{});
        EXPECT_EQ(platform::inspect::Misuse(), std::vector<std::string>{});
        const bool unlocked = IOKitExtensions::g_mutex.try_lock();
        EXPECT_TRUE(unlocked);
        if (unlocked) IOKitExtensions::g_mutex.unlock();
        platform::inspect::Reset();
        Bus().Clear();
    }

    void Plug() {
        device_ = Add(sim::BulkPair("u", kVendor, kProduct));
        ref_ = TakeOne(kVendor, kProduct);
        ASSERT_NE(ref_, nullptr);
    }

    std::shared_ptr<sim::Device> device_;
    IOKitExtDeviceRef ref_ = nullptr;
};

// The exchange: "abc" in phase 1, "de" in phase 2, then a timeout ends it with 5 bytes.
TEST_F(Unplug, AtEachStepOfAnExchange) {
    char answer[16];
    Transfer t = {
        [&] {
            Plug();
            device_->QueueReply(2, sim::Reply::Text("abc"));
            device_->QueueReply(2, sim::Reply::Text("de"));
        },
        [&] {
            return Outcome{IOKitExtSendAndRead(ref_, "req", 3, answer, sizeof answer), {}};
        }};
    Sweep(
        t,
        [&](const Step& s) -> Outcome {
            if (int line = OpeningLine(s)) return {-1, {Gone(line)}};
            // Without the device a probe fails and its pipe is not counted.
            if (s.op == "GetPipeProperties") {
                if (s.nth <= 3) return {-1, {PipeCount(123)}};
                return {-2, {}};  // both pipes found; the request cannot go out
            }
            if (s.op == "WritePipeTO") return {-2, {}};
            if (s.op == "ReadPipeTO") {
                // Phase 1: five failed attempts and no answer. Phase 2: what came so far.
                if (s.nth == 1) return {-3, std::vector<std::string>(5, Gone(159))};
                return {s.nth == 2 ? 3 : 5, {Gone(159)}};
            }
            // Gone while the connection ends: the transfer has done its work.
            return {5, {}};
        },
        "IOKitExtSendAndRead");
    EXPECT_EQ(Pauses().size(), 5u) << "only the unplug before the first read pauses";
}

// The block send: 2500 bytes in three pieces.
TEST_F(Unplug, AtEachStepOfABlockSend) {
    const std::string block(2500, 's');
    Transfer t = {[&] { Plug(); },
                  [&] {
                      const int32_t result = IOKitExtSend(ref_, block.data(), 2500);
                      return Outcome{result, {}, device_->Writes().size()};
                  }};
    Sweep(
        t,
        [&](const Step& s) -> Outcome {
            if (int line = OpeningLine(s)) return {-2, {Gone(line)}};
            if (s.op == "GetPipeProperties") {
                if (s.nth <= 3) return {-2, {PipeCount(226)}};
                return {-2, {Gone(240)}};
            }
            // The piece that meets the absence and those after it are never written.
            if (s.op == "WritePipeTO") return {-2, {Gone(240)}, s.nth - 1};
            return {0, {}, 3};
        },
        "IOKitExtSend");
}

}  // namespace
