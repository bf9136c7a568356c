// The exported functions on the simulated bus: the cost of each call, enumeration as the number
// of matching devices grows, and the memory a retained description text holds.
#include "IOKitExt.h"
#include "IOKitExtGlobals.h"
#include "bench_cases.h"
#include "raw_iokit.h"
#include "sim_bus.h"

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

using bench::Case;
using bench::CaseInfo;

constexpr uint16_t kVendor = 0x4d8;
constexpr uint16_t kProduct = 0xab;

std::atomic<uint64_t> g_pauses{0};
// Replaces the library's pause, so nothing waits; Exchange compares the count before and after a
// call to make sure no pause was taken.
void CountPause(uint32_t) {
    ++g_pauses;
}

IOUSBDeviceInterface300** Raw(IOKitExtDeviceRef device) {
    return reinterpret_cast<IOUSBDeviceInterface300**>(device);
}

// A fresh bus with count devices of these numbers, names bench-0, bench-1, ...
std::vector<std::shared_ptr<sim::Device>> FreshBus(int count, uint16_t vendor = kVendor,
                                                   uint16_t product = kProduct) {
    // Devices left by an earlier case must go first: Next leaves its bus filled, and devices with
    // the same numbers would be enumerated along with the new ones.
    sim::TheSimBus().Clear();
    IOKitExtensions::g_pause = CountPause;
    std::vector<std::shared_ptr<sim::Device>> devices;
    for (int i = 0; i < count; ++i)
        devices.push_back(
            sim::TheSimBus().Add(sim::BulkPair("bench-" + std::to_string(i), vendor, product)));
    return devices;
}

// A case that works on the one device of the bus, through one device reference.
class OneDevice : public Case {
  public:
    std::string SetUp() override {
        // The numbers are read here and not in a constructor, so a derived class can set its own
        // in its constructor, as TextMemory does.
        devices_ = FreshBus(1, vendor_, product_);
        const int32_t token = IOKitExtEnumDeviceBegin(vendor_, product_);
        ref_ = IOKitExtEnumDeviceGetNext(token);
        IOKitExtEnumDeviceCleanup(token);
        return ref_ == nullptr ? "no device" : Prepare();
    }
    void TearDown() override {
        if (ref_ != nullptr) IOKitExtEnumItemRelease(ref_);
        sim::TheSimBus().Clear();
    }

  protected:
    // Runs at the end of SetUp with ref_ already valid; a text returned here fails the setup.
    virtual std::string Prepare() { return {}; }
    sim::Device& Device() { return *devices_.front(); }

    uint16_t vendor_ = kVendor;
    uint16_t product_ = kProduct;
    IOKitExtDeviceRef ref_ = nullptr;

  private:
    std::vector<std::shared_ptr<sim::Device>> devices_;
};

// Begin, next to the end, a release of each device, cleanup: the caller's whole enumeration.
class Enumerate : public Case {
  public:
    explicit Enumerate(int count) : count_(count) {}
    std::string SetUp() override {
        devices_ = FreshBus(count_);
        // Room is made here and clear() keeps it, so a correct run does not grow the vector while
        // it is measured.
        refs_.reserve(static_cast<size_t>(count_));
        return {};
    }
    bool Op() override {
        const int32_t token = IOKitExtEnumDeviceBegin(kVendor, kProduct);
        while (IOKitExtDeviceRef ref = IOKitExtEnumDeviceGetNext(token)) refs_.push_back(ref);
        IOKitExtEnumDeviceCleanup(token);
        // All devices on the bus have the numbers asked for, so fewer or more references than
        // count_ is a wrong result. The references are released either way.
        const bool ok = refs_.size() == static_cast<size_t>(count_);
        for (IOKitExtDeviceRef ref : refs_) IOKitExtEnumItemRelease(ref);
        refs_.clear();
        return ok;
    }
    void TearDown() override { sim::TheSimBus().Clear(); }

  private:
    int count_;
    std::vector<std::shared_ptr<sim::Device>> devices_;
    std::vector<IOKitExtDeviceRef> refs_;
};

// IOKitExtEnumDeviceGetNext alone, over a bus of many devices; the references are given back
// and the enumeration begun again off the clock.
class Next : public Case {
  public:
    static constexpr int kDevices = 1000;
    std::string SetUp() override {
        devices_ = FreshBus(kDevices);
        refs_.reserve(kDevices);
        token_ = IOKitExtEnumDeviceBegin(kVendor, kProduct);
        return {};
    }
    bool Op() override {
        IOKitExtDeviceRef ref = IOKitExtEnumDeviceGetNext(token_);
        // NeedsReset is checked before each measured call, so the end is not asked for; null here
        // means that a device is missing.
        if (ref == nullptr) return false;
        refs_.push_back(ref);
        return true;
    }
    // The warm-up call takes the first reference, so 999 measured calls come before the first
    // reset, then 1000 between resets.
    bool NeedsReset() override { return refs_.size() == kDevices; }
    void Reset() override {
        TearDown();
        token_ = IOKitExtEnumDeviceBegin(kVendor, kProduct);
    }
    // Shared with Reset, so it must leave the bus filled; the next FreshBus clears it. The old
    // token is cleaned up before Reset stores a new one.
    void TearDown() override {
        for (IOKitExtDeviceRef ref : refs_) IOKitExtEnumItemRelease(ref);
        refs_.clear();
        IOKitExtEnumDeviceCleanup(token_);
    }

  private:
    std::vector<std::shared_ptr<sim::Device>> devices_;
    std::vector<IOKitExtDeviceRef> refs_;
    int32_t token_ = 0;
};

// The description, and the text given back so that the list stays short.
class Describe : public OneDevice {
  public:
    bool Op() override {
        const char* text = IOKitExtEnumGetInfo(ref_);
        // The numbers appear in hexadecimal, lower case and without padding: 0x4d8 and 0xab. The
        // comparison must come before the free, which destroys the characters.
        const bool ok = text != nullptr && std::strcmp(text, "VID;4d8;PID;ab;") == 0;
        IOKitExtCharsResultFree(text);
        return ok;
    }
};

// A request of 64 bytes echoed into an answer buffer of 64: one write, one read, no pause.
class Exchange : public OneDevice {
  public:
    explicit Exchange(bool raw) : raw_(raw) {}
    std::string Prepare() override {
        Device().SetEcho(true);
        Device().SetRecordBytes(false);
        // Letters a to z, repeating, so the first byte is the 'a' that Op looks for.
        for (size_t i = 0; i < sizeof request_; ++i) request_[i] = static_cast<char>('a' + i % 26);
        return {};
    }
    bool Op() override {
        const uint64_t pauses = g_pauses;
        // Clears the one byte that is checked, or the 'a' of the previous answer would pass for a
        // new one.
        answer_[0] = 0;
        const int32_t n =
            raw_ ? bench::RawExchange(Raw(ref_), request_, sizeof request_, answer_, sizeof answer_)
                 : IOKitExtSendAndRead(ref_, request_, sizeof request_, answer_, sizeof answer_);
        return n == sizeof answer_ && g_pauses == pauses && answer_[0] == 'a';
    }

  private:
    bool raw_;
    char request_[64];
    char answer_[64];
};

// A block send; the device takes every piece without keeping a record of it.
class Send : public OneDevice {
  public:
    Send(uint32_t length, bool raw) : block_(length, 'x'), raw_(raw) {}
    std::string Prepare() override {
        // The observer holds a pointer to this case, so TearDown has to remove it before the case
        // is destroyed. Returning success accepts the piece.
        Device().SetWriteObserver([this](const sim::WriteRecord& write) {
            ++pieces_;
            bytes_ += write.size;
            return kIOReturnSuccess;
        });
        return {};
    }
    bool Op() override {
        const uint64_t pieces = pieces_, bytes = bytes_;
        const auto length = static_cast<uint32_t>(block_.size());
        const int32_t result = raw_ ? bench::RawSend(Raw(ref_), block_.data(), length)
                                    : IOKitExtSend(ref_, block_.data(), length);
        // Rounds up to whole pieces: 1024 bytes make 1, 1025 would make 2, 1 MiB makes 1024. The
        // totals run on across calls, so differences are compared.
        return result == 0 && pieces_ - pieces == (length + 1023) / 1024 &&
               bytes_ - bytes == length;
    }
    void TearDown() override {
        Device().SetWriteObserver(nullptr);
        OneDevice::TearDown();
    }

  private:
    std::vector<char> block_;
    bool raw_;
    uint64_t pieces_ = 0;
    uint64_t bytes_ = 0;
};

// Heap held by retained description texts: a batch of texts made and measured, then freed.
class TextMemory : public OneDevice {
  public:
    static constexpr size_t kTexts = 4096;
    TextMemory(uint16_t vendor, uint16_t product, const char* expected) : expected_(expected) {
        vendor_ = vendor;
        product_ = product;
        // Reserved before the heap is first read, so the vector's own growth is not counted as
        // text memory.
        texts_.reserve(kTexts);
    }
    bool Op() override {
        const size_t before = mallinfo2().uordblks;
        bool ok = true;
        for (size_t i = 0; i < kTexts; ++i) {
            const char* text = IOKitExtEnumGetInfo(ref_);
            ok = ok && text != nullptr && std::strcmp(text, expected_) == 0;
            texts_.push_back(text);
        }
        held_ = static_cast<double>(mallinfo2().uordblks - before) / kTexts;
        // Each free walks the whole list of stored texts, so this loop visits 4096 + 4095 + ... +
        // 1, about 8.4 million entries. The case's time therefore says little about the cost of
        // one text.
        for (const char* text : texts_) IOKitExtCharsResultFree(text);
        texts_.clear();
        return ok && held_ > 0;
    }
    void Figures(std::function<void(const std::string&, double)> put) override {
        put("heap_per_text", held_);
        // The added 1 is the terminating zero: 16 bytes for a text of 15 characters.
        put("text_bytes", static_cast<double>(std::strlen(expected_) + 1));
    }

  private:
    const char* expected_;
    std::vector<const char*> texts_;
    double held_ = 0;
};

template <typename T, typename... Args>
std::function<std::unique_ptr<Case>()> Make(Args... args) {
    return [=] { return std::unique_ptr<Case>(new T(args...)); };
}

void RegisterCases() {
    using bench::Register;
    Register({"sim/enumerate", Make<Enumerate>(1)});
    Register({"sim/next", Make<Next>()});
    Register({"sim/describe", Make<Describe>()});
    Register({"sim/exchange", Make<Exchange>(false)});
    Register({"sim/raw_exchange", Make<Exchange>(true)});
    Register({"sim/send_1piece", Make<Send>(1024u, false)});
    Register({"sim/raw_send_1piece", Make<Send>(1024u, true)});
    // One unit is a piece of 1024 bytes. The divisor of 64 turns 6400 requested calls into 100.
    Register({"sim/send_1MiB", Make<Send>(1024u * 1024u, false), 1024, 64});
    Register({"sim/raw_send_1MiB", Make<Send>(1024u * 1024u, true), 1024, 64});
    // The divisor equals the device count, so the counted run enumerates about the same number of
    // devices at each size, until the minimum of 3 calls takes over.
    for (int count : {1, 10, 100, 1000})
        Register({"sim/enumerate_devices/" + std::to_string(count), Make<Enumerate>(count),
                  static_cast<double>(count), count});
    // The three lengths sit around 15 characters, the most a libstdc++ string keeps inside itself:
    // there the text of 18 needs a second heap block besides its list node.
    Register({"sim/text_memory/12chars", Make<TextMemory>(0, 0, "VID;0;PID;0;"), 1, 1, false});
    Register({"sim/text_memory/15chars", Make<TextMemory>(kVendor, kProduct, "VID;4d8;PID;ab;"), 1,
              1, false});
    Register({"sim/text_memory/18chars", Make<TextMemory>(0xffff, 0xffff, "VID;ffff;PID;ffff;"), 1,
              1, false});
}

}  // namespace

int main(int argc, char** argv) {
    RegisterCases();
    return bench::Main(argc, argv);
}
