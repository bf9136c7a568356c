// Many threads at once on the simulated bus: enumerations, descriptions, cleanups, exchanges and
// block sends over several devices, and over one device that every thread wants. Bounded in
// time; afterwards no token was handed out twice, every text is intact, every transfer's answer
// is its own, and every reference has been given back. Also run under ThreadSanitizer.
#include "support/fixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace testing_support;

namespace {

constexpr uint16_t kVendor = 0x04d8;
constexpr int kThreads = 16;
constexpr int kRounds = 120;
constexpr auto kDeadline = std::chrono::seconds(120);

// Echo devices answer each request with itself; sinks take blocks; "hot" is shared by all.
const std::vector<uint16_t> kEchoes = {1, 2, 3};
const std::vector<uint16_t> kSinks = {4, 5};
constexpr uint16_t kHot = 6;

std::string Description(uint16_t product) {
    std::ostringstream out;
    out << "VID;4d8;PID;" << std::hex << product << ";";
    return out.str();
}

// What one thread saw; merged and judged after all have ended.
struct Seen {
    std::vector<int32_t> tokens;
    std::vector<std::pair<const char*, std::string>> texts;  // pointer, text it must keep
    std::vector<std::string> wrong;                          // anything that must not happen
    int exchanges = 0, exchangesRefused = 0;
    int sends = 0, sendsRefused = 0;
    int enumerations = 0;
};

class Concurrency : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        for (uint16_t product : kEchoes) Add(Spec("echo", product))->SetEcho(true);
        for (uint16_t product : kSinks) Add(Spec("sink", product))->SetRecordBytes(false);
        Add(Spec("hot", kHot))->SetEcho(true);
        all_ = {Description(1), Description(2), Description(3),
                Description(4), Description(5), Description(kHot)};
    }

    static sim::DeviceSpec Spec(const std::string& kind, uint16_t product) {
        return sim::BulkPair(kind + std::to_string(product), kVendor, product);
    }

    // The one device of this product, with its description checked and kept.
    static IOKitExtDeviceRef Take(uint16_t product, Seen& seen) {
        const int32_t token = IOKitExtEnumDeviceBegin(kVendor, product);
        seen.tokens.push_back(token);
        IOKitExtDeviceRef device = IOKitExtEnumDeviceGetNext(token);
        if (IOKitExtEnumDeviceGetNext(token) != nullptr) seen.wrong.push_back("two devices");
        IOKitExtEnumDeviceCleanup(token);
        if (IOKitExtEnumDeviceGetNext(token) != nullptr) seen.wrong.push_back("token outlived");
        if (device == nullptr) {
            seen.wrong.push_back("device " + std::to_string(product) + " not found");
            return nullptr;
        }
        const char* text = IOKitExtEnumGetInfo(device);
        if (text == nullptr || text != Description(product))
            seen.wrong.push_back("description " + std::string(text ? text : "(null)"));
        else
            seen.texts.emplace_back(text, Description(product));
        return device;
    }

    // An exchange whose answer must be its own request, or a refusal by a device that another
    // thread has open.
    static void Exchange(uint16_t product, const std::string& request, Seen& seen) {
        IOKitExtDeviceRef device = Take(product, seen);
        if (device == nullptr) return;
        char answer[64] = {};
        const int32_t result = IOKitExtSendAndRead(
            device, request.data(), static_cast<uint32_t>(request.size()), answer, sizeof answer);
        if (result == -1) {
            ++seen.exchangesRefused;
        } else if (result == static_cast<int32_t>(request.size()) &&
                   std::string(answer, result) == request) {
            ++seen.exchanges;
        } else {
            seen.wrong.push_back("exchange " + request + " gave " + std::to_string(result) + " " +
                                 std::string(answer, result > 0 ? result : 0));
        }
        IOKitExtEnumItemRelease(device);
    }

    static void Send(uint16_t product, Seen& seen) {
        IOKitExtDeviceRef device = Take(product, seen);
        if (device == nullptr) return;
        static const std::string block(3000, 'z');
        const int32_t result = IOKitExtSend(device, block.data(), 3000);
        if (result == 0)
            ++seen.sends;
        else if (result == -2)
            ++seen.sendsRefused;
        else
            seen.wrong.push_back("send gave " + std::to_string(result));
        IOKitExtEnumItemRelease(device);
    }

    // Every device once, described correctly, given back; the enumeration ended.
    void EnumerateAll(Seen& seen) const {
        const int32_t token = IOKitExtEnumDeviceBegin(kVendor, 0);
        seen.tokens.push_back(token);
        std::multiset<std::string> found;
        for (int i = 0; i < 20; ++i) {
            IOKitExtDeviceRef device = IOKitExtEnumDeviceGetNext(token);
            if (device == nullptr) break;
            const char* text = IOKitExtEnumGetInfo(device);
            found.insert(text ? text : "(null)");
            IOKitExtEnumItemRelease(device);
        }
        if (found != std::multiset<std::string>(all_.begin(), all_.end()))
            seen.wrong.push_back("enumeration saw " + ::testing::PrintToString(found));
        IOKitExtEnumDeviceCleanup(token);
        ++seen.enumerations;
    }

    void Work(int thread, Seen& seen) const {
        for (int round = 0; round < kRounds; ++round) {
            const std::string request = "t" + std::to_string(thread) + "r" + std::to_string(round);
            switch ((thread + round) % 5) {
                case 0:
                    EnumerateAll(seen);
                    break;
                case 1:
                    Exchange(kEchoes[(thread + round) % kEchoes.size()], request, seen);
                    break;
                case 2:
                    Send(kSinks[(thread + round) % kSinks.size()], seen);
                    break;
                case 3: {
                    // An enumeration ended before it was read, and ended again.
                    const int32_t token = IOKitExtEnumDeviceBegin(kVendor, 0);
                    seen.tokens.push_back(token);
                    IOKitExtEnumDeviceCleanup(token);
                    IOKitExtEnumDeviceCleanup(token);
                    if (IOKitExtEnumDeviceGetNext(token) != nullptr)
                        seen.wrong.push_back("ended token yields");
                    break;
                }
                default:
                    Exchange(kHot, request, seen);
            }
        }
    }

    std::vector<std::string> all_;
};

TEST_F(Concurrency, ManyThreadsMixingEveryFunction) {
    std::vector<Seen> seen(kThreads);
    std::atomic<int> finished{0};
    std::atomic<bool> go{false};  // all start together, so that the calls overlap
    std::vector<std::string> lines;
    {
        StderrCapture err;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([this, t, &seen, &finished, &go] {
                while (!go) std::this_thread::yield();
                Work(t, seen[t]);
                ++finished;
            });
        go = true;
        // A deadlock must fail the test, not hang it: the threads cannot be cancelled.
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (finished < kThreads) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::cout << "deadlock: " << (kThreads - finished) << " threads still running"
                          << std::endl;
                std::_Exit(3);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (std::thread& t : threads) t.join();
        lines = err.Lines();
    }

    Seen total;
    for (Seen& s : seen) {
        total.tokens.insert(total.tokens.end(), s.tokens.begin(), s.tokens.end());
        total.texts.insert(total.texts.end(), s.texts.begin(), s.texts.end());
        total.wrong.insert(total.wrong.end(), s.wrong.begin(), s.wrong.end());
        total.exchanges += s.exchanges;
        total.exchangesRefused += s.exchangesRefused;
        total.sends += s.sends;
        total.sendsRefused += s.sendsRefused;
        total.enumerations += s.enumerations;
    }
    EXPECT_EQ(total.wrong, std::vector<std::string>{});

    // Tokens: each handed out once, from one unbroken run of the counter.
    std::set<int32_t> tokens(total.tokens.begin(), total.tokens.end());
    EXPECT_EQ(tokens.size(), total.tokens.size()) << "a token was handed out twice";
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(static_cast<size_t>(*tokens.rbegin() - *tokens.begin() + 1), tokens.size());

    // Texts: each at its own address and still what it was.
    std::set<const char*> addresses;
    for (const auto& [text, want] : total.texts) {
        EXPECT_STREQ(text, want.c_str());
        addresses.insert(text);
    }
    EXPECT_EQ(addresses.size(), total.texts.size()) << "two texts share an address";

    // A refusal comes from a device that another transfer holds: its open, or, while that one
    // has closed the device but not yet given back the claimed interface, the configuration or
    // the interface open. One whole line each.
    const std::set<std::string> refusals = {DiagnosticLine("e00002c5", "???", 46),
                                            DiagnosticLine("e00002d5", "???", 54),
                                            DiagnosticLine("e00002c5", "???", 95)};
    for (const std::string& line : lines) EXPECT_TRUE(refusals.count(line)) << line;
    EXPECT_EQ(lines.size(), static_cast<size_t>(total.exchangesRefused + total.sendsRefused));

    // The run did what it is for.
    EXPECT_GT(total.exchanges, 0);
    EXPECT_GT(total.sends, 0);
    EXPECT_GT(total.enumerations, 0);
    std::cout << "[ threads  ] " << total.tokens.size() << " tokens, " << total.texts.size()
              << " texts, " << total.exchanges << " exchanges (" << total.exchangesRefused
              << " refused), " << total.sends << " sends (" << total.sendsRefused << " refused)\n";

    for (const auto& device : Bus().Devices()) {
        auto* sim = static_cast<sim::Device*>(device.get());
        EXPECT_EQ(sim->OpenHandles(), 0) << sim->Name();
        EXPECT_EQ(sim->Claimed(), 0u) << sim->Name();
    }
}

}  // namespace
