// The library over libusb on devices emulated with umockdev, against raw libusb making the same
// steps per call (open, set the configuration, claim, transfer, release, close) in the same run,
// and against the same platform calls made without the library.
#include "IOKitExt.h"
#include "IOKitExtGlobals.h"
#include "bench_cases.h"
#include "raw_iokit.h"
#include "usb_emulator.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using bench::Case;

constexpr uint16_t kVendor = 0x4d8;
constexpr uint8_t kOut = 0x01;
constexpr uint8_t kIn = 0x81;
constexpr uint32_t kExchangeSize = 64;
constexpr uint32_t kLargeBuffer = 1024;
constexpr uint32_t kBlock = 1024 * 1024;
constexpr uint32_t kPiece = 1024;

std::atomic<uint64_t> g_pauses{0};
// Takes the place of the library's pause: it returns at once, and the count lets Exchange reject a
// call that paused.
void CountPause(uint32_t) {
    ++g_pauses;
}

// Each case has a device of its own numbers, so no enumeration meets another case's device.
uint16_t NextProduct() {
    // A timed benchmark may be run several times with growing iteration counts, each with a new
    // case, so one benchmark can use up several numbers.
    static uint16_t product = 0x100;
    return product++;
}

// One emulated bulk device, reached three ways; with echo, what reaches its out endpoint comes
// back on its in endpoint.
class EmulatedCase : public Case {
  public:
    enum class Way { Library, RawPlatform, RawLibusb };
    EmulatedCase(Way way, bool echo) : way_(way), echo_(echo) {}

    // A reference from the library is obtained for all three ways, so even the raw libusb case
    // starts only once the library lists the device.
    std::string SetUp() override {
        e2e::StartEmulation();
        IOKitExtensions::g_pause = CountPause;
        product_ = NextProduct();
        device_ = e2e::Plug(e2e::BulkDevice(kVendor, product_));
        if (echo_) device_->Echo(kOut, kIn);
        // The bus learns of a new device from its uevent, a moment after the plug.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Polls for up to 5 seconds, beginning a new enumeration each time. The reference stays in
        // use after its enumeration is cleaned up, until TearDown releases it.
        while (ref_ == nullptr && std::chrono::steady_clock::now() < until) {
            const int32_t token = IOKitExtEnumDeviceBegin(kVendor, product_);
            ref_ = IOKitExtEnumDeviceGetNext(token);
            IOKitExtEnumDeviceCleanup(token);
            if (ref_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (ref_ == nullptr) return "the library does not list the emulated device";
        if (way_ == Way::RawLibusb) return OpenRawLibusb();
        return {};
    }

    void TearDown() override {
        if (ref_ != nullptr) IOKitExtEnumItemRelease(ref_);
        ref_ = nullptr;
        // The libusb device must be given back before its context is closed, and the emulated
        // device goes last, after everything that refers to it.
        if (raw_ != nullptr) libusb_unref_device(raw_);
        if (context_ != nullptr) libusb_exit(context_);
        raw_ = nullptr;
        context_ = nullptr;
        device_.reset();
    }

  protected:
    IOUSBDeviceInterface300** Platform() {
        // The library's device reference is used as the platform's own interface pointer, so the
        // raw calls work on the very same device object.
        return reinterpret_cast<IOUSBDeviceInterface300**>(ref_);
    }

    // Raw libusb: the steps of one transfer call around body(handle); false when one failed.
    template <typename Body>
    bool WithRawLibusb(Body body) {
        libusb_device_handle* handle = nullptr;
        if (libusb_open(raw_, &handle) != LIBUSB_SUCCESS) return false;
        // Stays false unless the body runs and succeeds. Once opened, the handle is closed on each
        // path, and a claimed interface is released whatever the body returned.
        bool ok = false;
        int current = -1;
        // Setting the active configuration again would reset the device on Linux.
        if (libusb_get_configuration(handle, &current) == LIBUSB_SUCCESS &&
            (current == 1 || libusb_set_configuration(handle, 1) == LIBUSB_SUCCESS)) {
            if (libusb_claim_interface(handle, 0) == LIBUSB_SUCCESS) {
                ok = body(handle);
                libusb_release_interface(handle, 0);
            }
        }
        libusb_close(handle);
        return ok;
    }

    Way way_;
    IOKitExtDeviceRef ref_ = nullptr;
    std::unique_ptr<e2e::EmulatedDevice> device_;

  private:
    // Opens a libusb context of the case's own and finds the device by bus number and address,
    // since the library's reference means nothing to libusb. An empty result means success.
    std::string OpenRawLibusb() {
        if (libusb_init(&context_) != LIBUSB_SUCCESS) return "libusb_init failed";
        libusb_device** list = nullptr;
        // A negative count is an error: the loop is then skipped and there is no list to free.
        const ssize_t n = libusb_get_device_list(context_, &list);
        for (ssize_t i = 0; i < n; ++i) {
            if (libusb_get_bus_number(list[i]) == device_->BusNumber() &&
                libusb_get_device_address(list[i]) == device_->Address())
                raw_ = libusb_ref_device(list[i]);
        }
        // The 1 drops the list's reference on each device; raw_ stays valid because the loop took
        // its own.
        if (n >= 0) libusb_free_device_list(list, 1);
        return raw_ == nullptr ? "raw libusb does not list the emulated device" : "";
    }

    bool echo_;
    uint16_t product_ = 0;
    libusb_context* context_ = nullptr;
    libusb_device* raw_ = nullptr;
};

// A request of 64 bytes and its echo, into a buffer of the answer's size (one write and one
// read) or into a larger one, as callers usually give: then a second read finds the answer's end
// by its time limit, 5 ms without data.
class Exchange : public EmulatedCase {
  public:
    Exchange(Way way, uint32_t buffer) : EmulatedCase(way, true), answer_(buffer) {}
    bool Op() override {
        ++round_;
        for (uint32_t i = 0; i < kExchangeSize; ++i) request_[i] = static_cast<char>(round_ + i);
        std::fill(answer_.begin(), answer_.end(), 0);
        const auto size = static_cast<uint32_t>(answer_.size());
        const uint64_t pauses = g_pauses;
        int32_t n = -1;
        switch (way_) {
            case Way::Library:
                n = IOKitExtSendAndRead(ref_, request_, kExchangeSize, answer_.data(), size);
                break;
            case Way::RawPlatform:
                n = bench::RawExchange(Platform(), request_, kExchangeSize, answer_.data(), size);
                break;
            case Way::RawLibusb:
                WithRawLibusb([&](libusb_device_handle* handle) {
                    int moved = 0;
                    auto* out = reinterpret_cast<unsigned char*>(request_);
                    auto* in = reinterpret_cast<unsigned char*>(answer_.data());
                    if (libusb_bulk_transfer(handle, kOut, out, kExchangeSize, &moved, 5000) !=
                            LIBUSB_SUCCESS ||
                        libusb_bulk_transfer(handle, kIn, in, static_cast<int>(size), &moved,
                                             500) != LIBUSB_SUCCESS)
                        return false;
                    n = moved;
                    if (static_cast<uint32_t>(moved) < size) {
                        int more = 0;
                        if (libusb_bulk_transfer(handle, kIn, in + moved,
                                                 static_cast<int>(size) - moved, &more,
                                                 5) != LIBUSB_ERROR_TIMEOUT)
                            return false;
                    }
                    return true;
                });
                break;
        }
        return n == static_cast<int32_t>(kExchangeSize) && g_pauses == pauses &&
               std::memcmp(request_, answer_.data(), kExchangeSize) == 0;
    }

  private:
    unsigned round_ = 0;
    char request_[kExchangeSize];
    std::vector<char> answer_;
};

// A block of 1 MiB in pieces of 1024 bytes; the device takes every piece at once.
class Send : public EmulatedCase {
  public:
    explicit Send(Way way) : EmulatedCase(way, false), block_(kBlock, 'x') {}
    bool Op() override {
        // Only the transfers of this call count: 1048576 / 1024 = 1024 are expected, so a send
        // that splits the block into another number of transfers fails.
        const int before = device_->Transfers(kOut);
        bool ok = false;
        switch (way_) {
            case Way::Library:
                ok = IOKitExtSend(ref_, block_.data(), kBlock) == 0;
                break;
            case Way::RawPlatform:
                ok = bench::RawSend(Platform(), block_.data(), kBlock) == 0;
                break;
            case Way::RawLibusb:
                ok = WithRawLibusb([&](libusb_device_handle* handle) {
                    auto* bytes = reinterpret_cast<unsigned char*>(block_.data());
                    for (uint32_t offset = 0; offset < kBlock; offset += kPiece) {
                        int moved = 0;
                        if (libusb_bulk_transfer(handle, kOut, bytes + offset, kPiece, &moved,
                                                 5000) != LIBUSB_SUCCESS ||
                            moved != static_cast<int>(kPiece))
                            return false;
                    }
                    return true;
                });
                break;
        }
        return ok && device_->Transfers(kOut) - before == static_cast<int>(kBlock / kPiece);
    }

  private:
    std::vector<char> block_;
};

template <typename T, typename... Args>
std::function<std::unique_ptr<Case>()> Make(EmulatedCase::Way way, Args... args) {
    return [=] { return std::unique_ptr<Case>(new T(way, args...)); };
}

void RegisterCases() {
    using Way = EmulatedCase::Way;
    using bench::Register;
    Register({"emu/exchange", Make<Exchange>(Way::Library, kExchangeSize), 1, 1, false});
    Register({"emu/raw_exchange", Make<Exchange>(Way::RawPlatform, kExchangeSize), 1, 1, false});
    Register(
        {"emu/raw_libusb_exchange", Make<Exchange>(Way::RawLibusb, kExchangeSize), 1, 1, false});
    Register({"emu/exchange_1KiB", Make<Exchange>(Way::Library, kLargeBuffer), 1, 1, false});
    Register({"emu/raw_libusb_exchange_1KiB", Make<Exchange>(Way::RawLibusb, kLargeBuffer), 1, 1,
              false});
    Register({"emu/send_1MiB", Make<Send>(Way::Library), kBlock / kPiece, 1, false});
    Register({"emu/raw_send_1MiB", Make<Send>(Way::RawPlatform), kBlock / kPiece, 1, false});
    Register({"emu/raw_libusb_send_1MiB", Make<Send>(Way::RawLibusb), kBlock / kPiece, 1, false});
}

}  // namespace

int main(int argc, char** argv) {
    RegisterCases();
    return bench::Main(argc, argv);
}
