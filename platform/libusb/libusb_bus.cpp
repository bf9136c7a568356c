// The bus for real devices, over libusb-1.0.
#include "libusb_status.h"
#include "usb_description.h"

#include "platform/bus.h"

#include <IOKit/usb/IOUSBLib.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace platform {

namespace libusb {

// The early return lets a count pass as well as a plain result: 3 and 0 both give
// kIOReturnSuccess, while -7, LIBUSB_ERROR_TIMEOUT, gives kIOUSBTransactionTimeout.
IOReturn StatusFromLibusb(int code) noexcept {
    if (code >= 0) return kIOReturnSuccess;
    switch (code) {
        case LIBUSB_ERROR_TIMEOUT:
            return kIOUSBTransactionTimeout;
        case LIBUSB_ERROR_PIPE:
            return kIOUSBPipeStalled;
        case LIBUSB_ERROR_NO_DEVICE:
            return kIOReturnNoDevice;
        case LIBUSB_ERROR_ACCESS:
            return kIOReturnNotPrivileged;
        case LIBUSB_ERROR_BUSY:
            return kIOReturnBusy;
        case LIBUSB_ERROR_INVALID_PARAM:
            return kIOReturnBadArgument;
        case LIBUSB_ERROR_NO_MEM:
            return kIOReturnNoMemory;
        case LIBUSB_ERROR_OVERFLOW:
            return kIOReturnOverrun;
        case LIBUSB_ERROR_INTERRUPTED:
            return kIOReturnAborted;
        case LIBUSB_ERROR_IO:
            return kIOReturnIOError;
        // On an unconfigured device ClaimInterface gets this code from its descriptor lookup and
        // so answers kIOReturnNotOpen. InterfaceCount tests for the code first and reports a count
        // of 0.
        case LIBUSB_ERROR_NOT_FOUND:
            return kIOReturnNotOpen;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return kIOReturnUnsupported;
        default:
            return kIOReturnError;
    }
}

}  // namespace libusb

namespace {

using libusb::StatusFromLibusb;

using ConfigPtr = std::unique_ptr<libusb_config_descriptor, void (*)(libusb_config_descriptor*)>;

std::vector<uint8_t> Extra(const unsigned char* extra, int length) {
    if (extra == nullptr || length <= 0) return {};
    return std::vector<uint8_t>(extra, extra + length);
}

// libusb hands out configurations parsed, keeping what it did not recognise as the "extra"
// bytes of the descriptor it followed; described again in the same order, they give back the
// device's own bytes.
std::vector<uint8_t> Serialise(const libusb_config_descriptor& config) {
    usb::Configuration description;
    description.value = config.bConfigurationValue;
    description.attributes = config.bmAttributes;
    description.maxPower = config.MaxPower;
    description.stringIndex = config.iConfiguration;
    description.extra = Extra(config.extra, config.extra_length);
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            usb::Interface setting;
            setting.number = alt.bInterfaceNumber;
            setting.alternate = alt.bAlternateSetting;
            setting.interfaceClass = alt.bInterfaceClass;
            setting.subClass = alt.bInterfaceSubClass;
            setting.protocol = alt.bInterfaceProtocol;
            setting.stringIndex = alt.iInterface;
            setting.extra = Extra(alt.extra, alt.extra_length);
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                usb::Endpoint endpoint(ep.bEndpointAddress);
                endpoint.attributes = ep.bmAttributes;
                endpoint.maxPacketSize = ep.wMaxPacketSize;
                endpoint.interval = ep.bInterval;
                // Audio endpoints carry two more bytes, which libusb keeps.
                endpoint.audio = ep.bLength >= LIBUSB_DT_ENDPOINT_AUDIO_SIZE;
                endpoint.refresh = ep.bRefresh;
                endpoint.synchAddress = ep.bSynchAddress;
                endpoint.extra = Extra(ep.extra, ep.extra_length);
                setting.endpoints.push_back(std::move(endpoint));
            }
            description.interfaces.push_back(std::move(setting));
        }
    }
    return usb::ConfigurationDescriptor(description);
}

// Keeps the whole endpoint address beside the split form that callers see, because libusb
// transfers want the direction bit in it: for 0x81, address stays 0x81 while info has kUSBIn and
// number 1.
struct Pipe {
    PipeInfo info;
    uint8_t address = 0;
};

PipeInfo PipeOf(const libusb_endpoint_descriptor& ep) {
    PipeInfo info;
    info.direction = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? kUSBIn : kUSBOut;
    info.number = ep.bEndpointAddress & LIBUSB_ENDPOINT_ADDRESS_MASK;
    info.transferType = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
    // An endpoint reporting 0x1400 has two extra transactions in bits 11-12 and packets of 0x400,
    // 1024 bytes; unmasked, the size would read as 5120.
    info.maxPacketSize = ep.wMaxPacketSize & 0x07ff;  // bits 11-12 count extra transactions
    info.interval = ep.bInterval;
    return info;
}

// IOKit ends a transfer once noDataTimeout passes with no byte moved, or once completionTimeout
// passes in all; libusb has one limit per transfer. So a transfer goes out in slices of at most
// the no-data limit, never past the completion deadline, and goes on from where a slice stopped
// while slices move bytes. A limit of 0 does not apply.
class Limits {
  public:
    Limits(uint32_t noDataTimeout, uint32_t completionTimeout)
        : noData_(noDataTimeout),
          completion_(completionTimeout),
          end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(completionTimeout)) {}

    // The limit of the next slice, in libusb's terms (0: none); false once the completion
    // deadline has passed.
    bool NextSlice(unsigned int* timeout) const {
        if (completion_ == 0) {
            *timeout = noData_;
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end_ - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        const auto remaining = static_cast<uint32_t>(std::min<long long>(left, UINT32_MAX));
        *timeout = noData_ == 0 ? remaining : std::min(noData_, remaining);
        return true;
    }

  private:
    const uint32_t noData_;
    const uint32_t completion_;
    const std::chrono::steady_clock::time_point end_;
};

// usbfs refuses a transfer beyond its memory limit (16 MiB by default), so none is larger than
// this: a multiple of every packet size, so the device sees the same packets.
constexpr uint32_t kLargestTransfer = 1u << 20;

class LibusbHandle final : public BusHandle {
  public:
    LibusbHandle(libusb_device_handle* handle, uint16_t maxPacketSize0, int configuration)
        : handle_(handle), maxPacketSize0_(maxPacketSize0), configuration_(configuration) {}
    ~LibusbHandle() override { libusb_close(handle_); }
    LibusbHandle(const LibusbHandle&) = delete;
    LibusbHandle& operator=(const LibusbHandle&) = delete;

    // The bConfigurationValue active since this handle was opened; 0: unconfigured.
    int Configuration() {
        std::lock_guard<std::mutex> lock(mutex_);
        return configuration_;
    }

    IOReturn SetConfiguration(uint8_t value) override {
        // Linux resets the device when the active configuration is set again.
        if (Configuration() == value) return kIOReturnSuccess;
        const int r = libusb_set_configuration(handle_, value);
        if (r != LIBUSB_SUCCESS) return StatusFromLibusb(r);
        std::lock_guard<std::mutex> lock(mutex_);
        configuration_ = value;
        return kIOReturnSuccess;
    }

    IOReturn ClaimInterface(uint8_t interfaceIndex) override {
        try {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto found = claims_.find(interfaceIndex);
                if (found != claims_.end()) {
                    ++found->second.count;
                    return kIOReturnSuccess;
                }
            }
            Claim claim;
            const IOReturn status = Layout(interfaceIndex, &claim);
            if (status != kIOReturnSuccess) return status;
            const uint8_t number = claim.number;
            int r = libusb_claim_interface(handle_, number);
            // A kernel driver holding the interface makes the claim busy: only then is it
            // detached, and only what was detached is attached again.
            if (r == LIBUSB_ERROR_BUSY && libusb_kernel_driver_active(handle_, number) == 1) {
                const int detached = libusb_detach_kernel_driver(handle_, number);
                if (detached != LIBUSB_SUCCESS) return StatusFromLibusb(detached);
                claim.reattach = true;
                r = libusb_claim_interface(handle_, number);
            }
            if (r != LIBUSB_SUCCESS) {
                if (claim.reattach) libusb_attach_kernel_driver(handle_, number);
                return StatusFromLibusb(r);
            }
            const bool reattach = claim.reattach;
            try {
                std::lock_guard<std::mutex> lock(mutex_);
                auto [it, added] = claims_.emplace(interfaceIndex, std::move(claim));
                if (!added) ++it->second.count;  // another thread claimed it meanwhile
            } catch (...) {
                libusb_release_interface(handle_, number);
                if (reattach) libusb_attach_kernel_driver(handle_, number);
                throw;
            }
            return kIOReturnSuccess;
        } catch (const std::bad_alloc&) {
            return kIOReturnNoMemory;
        } catch (...) {
            return kIOReturnError;
        }
    }

    void ReleaseInterface(uint8_t interfaceIndex) override {
        int number = -1;
        bool reattach = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = claims_.find(interfaceIndex);
            if (found == claims_.end()) return;
            if (--found->second.count > 0) return;
            number = found->second.number;
            reattach = found->second.reattach;
            claims_.erase(found);
        }
        libusb_release_interface(handle_, number);
        if (reattach) libusb_attach_kernel_driver(handle_, number);
    }

    IOReturn GetPipe(uint8_t interfaceIndex, uint8_t pipeRef, PipeInfo* info) override {
        Pipe pipe;
        const IOReturn status = Lookup(interfaceIndex, pipeRef, &pipe);
        if (status == kIOReturnSuccess && info != nullptr) *info = pipe.info;
        return status;
    }

    IOReturn Write(uint8_t interfaceIndex, uint8_t pipeRef, const void* data, uint32_t size,
                   uint32_t noDataTimeout, uint32_t completionTimeout) override {
        Pipe pipe;
        const IOReturn status = Lookup(interfaceIndex, pipeRef, &pipe);
        if (status != kIOReturnSuccess) return status;
        if (pipe.info.direction != kUSBOut) return kIOReturnBadArgument;
        if (size > 0 && data == nullptr) return kIOReturnBadArgument;
        // libusb does not write through the pointer of an out transfer.
        auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
        const Limits limits(noDataTimeout, completionTimeout);
        uint32_t done = 0;
        do {
            unsigned int timeout = 0;
            if (!limits.NextSlice(&timeout)) return StatusFromLibusb(LIBUSB_ERROR_TIMEOUT);
            const uint32_t piece = std::min(size - done, kLargestTransfer);
            int moved = 0;
            const int r = Transfer(pipe, bytes == nullptr ? nullptr : bytes + done,
                                   static_cast<int>(piece), &moved, timeout);
            if (moved > 0) done += static_cast<uint32_t>(moved);
            if (r == LIBUSB_ERROR_TIMEOUT && moved > 0) continue;  // still moving
            if (r != LIBUSB_SUCCESS) return StatusFromLibusb(r);
        } while (done < size);
        return kIOReturnSuccess;
    }

    IOReturn Read(uint8_t interfaceIndex, uint8_t pipeRef, void* data, uint32_t* size,
                  uint32_t noDataTimeout, uint32_t completionTimeout) override {
        if (size == nullptr) return kIOReturnBadArgument;
        const uint32_t room = *size;
        *size = 0;
        Pipe pipe;
        const IOReturn status = Lookup(interfaceIndex, pipeRef, &pipe);
        if (status != kIOReturnSuccess) return status;
        if (pipe.info.direction != kUSBIn) return kIOReturnBadArgument;
        if (room == 0) return kIOReturnSuccess;
        if (data == nullptr) return kIOReturnBadArgument;
        // Placing fewer bytes than there is room for is an ordinary short read.
        const uint32_t wanted = std::min(room, kLargestTransfer);
        auto* bytes = static_cast<unsigned char*>(data);
        const Limits limits(noDataTimeout, completionTimeout);
        for (;;) {
            unsigned int timeout = 0;
            if (!limits.NextSlice(&timeout)) return StatusFromLibusb(LIBUSB_ERROR_TIMEOUT);
            int moved = 0;
            const int r =
                Transfer(pipe, bytes + *size, static_cast<int>(wanted - *size), &moved, timeout);
            if (moved > 0) *size += static_cast<uint32_t>(moved);
            // A slice that ran out after bytes came is one whose answer may go on: an answer
            // of whole packets leaves a transfer open until a limit ends it.
            if (r == LIBUSB_ERROR_TIMEOUT && moved > 0 && *size < wanted) continue;
            if (r == LIBUSB_ERROR_TIMEOUT && moved > 0) return kIOReturnSuccess;
            return StatusFromLibusb(r);
        }
    }

    IOReturn ClearStall(uint8_t interfaceIndex, uint8_t pipeRef) override {
        Pipe pipe;
        const IOReturn status = Lookup(interfaceIndex, pipeRef, &pipe);
        if (status != kIOReturnSuccess) return status;
        return StatusFromLibusb(libusb_clear_halt(handle_, pipe.address));
    }

  private:
    struct Claim {
        uint8_t number = 0;
        std::vector<Pipe> pipes;  // of the first alternate setting
        int count = 1;
        bool reattach = false;  // a kernel driver was detached for the claim
    };

    // The interface at this position of the active configuration, from the descriptors libusb
    // already holds: no read of the device or of sysfs.
    IOReturn Layout(uint8_t interfaceIndex, Claim* out) {
        const int value = Configuration();
        if (value <= 0) return kIOReturnNotOpen;  // unconfigured
        libusb_config_descriptor* raw = nullptr;
        const int r = libusb_get_config_descriptor_by_value(libusb_get_device(handle_),
                                                            static_cast<uint8_t>(value), &raw);
        if (r != LIBUSB_SUCCESS) return StatusFromLibusb(r);
        ConfigPtr config(raw, libusb_free_config_descriptor);
        if (interfaceIndex >= config->bNumInterfaces ||
            config->interface[interfaceIndex].num_altsetting < 1) {
            return kIOReturnBadArgument;
        }
        // Without a record of alternate settings chosen, the first one is current.
        const libusb_interface_descriptor& alt = config->interface[interfaceIndex].altsetting[0];
        out->number = alt.bInterfaceNumber;
        out->pipes.reserve(alt.bNumEndpoints);
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            out->pipes.push_back(Pipe{PipeOf(alt.endpoint[e]), alt.endpoint[e].bEndpointAddress});
        }
        return kIOReturnSuccess;
    }

    IOReturn Lookup(uint8_t interfaceIndex, uint8_t pipeRef, Pipe* pipe) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = claims_.find(interfaceIndex);
        if (found == claims_.end()) return kIOReturnNotOpen;
        if (pipeRef == 0) {
            pipe->info.direction = kUSBAnyDirn;
            pipe->info.number = 0;
            pipe->info.transferType = kUSBControl;
            pipe->info.maxPacketSize = maxPacketSize0_;
            pipe->info.interval = 0;
            pipe->address = 0;
            return kIOReturnSuccess;
        }
        const std::vector<Pipe>& pipes = found->second.pipes;
        if (pipeRef > pipes.size()) return kIOReturnBadArgument;
        *pipe = pipes[pipeRef - 1];
        return kIOReturnSuccess;
    }

    // Returns a libusb code for the caller to map. The default case does not write *moved, so
    // callers start it at 0.
    int Transfer(const Pipe& pipe, unsigned char* bytes, int length, int* moved,
                 unsigned int timeout) {
        switch (pipe.info.transferType) {
            case kUSBBulk:
                return libusb_bulk_transfer(handle_, pipe.address, bytes, length, moved, timeout);
            case kUSBInterrupt:
                return libusb_interrupt_transfer(handle_, pipe.address, bytes, length, moved,
                                                 timeout);
            default:
                // Control requests need a setup packet and isochronous transfers a schedule,
                // neither of which these pipe operations carry.
                return LIBUSB_ERROR_NOT_SUPPORTED;
        }
    }

    libusb_device_handle* const handle_;
    const uint16_t maxPacketSize0_;
    std::mutex mutex_;
    int configuration_;                // under mutex_
    std::map<uint8_t, Claim> claims_;  // by interface position, under mutex_
};

class LibusbDevice final : public BusDevice {
  public:
    // Takes its own reference, because the list that the pointer came from gives up its references
    // when Devices returns.
    explicit LibusbDevice(libusb_device* device) : device_(libusb_ref_device(device)) {
        // Zeroed so that, should the call below fill nothing in, the ids read 0 and
        // ConfigurationDescriptor refuses every index.
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(device_, &descriptor);
        bus_ = libusb_get_bus_number(device_);
        address_ = libusb_get_device_address(device_);
        vendor_ = descriptor.idVendor;
        product_ = descriptor.idProduct;
        configurations_ = descriptor.bNumConfigurations;
        maxPacketSize0_ = descriptor.bMaxPacketSize0;
        // Both numbers are at most 255, so a name has 7 characters: bus 1, address 4 gives
        // 001-004.
        char name[16];
        std::snprintf(name, sizeof name, "%03u-%03u", static_cast<unsigned>(bus_),
                      static_cast<unsigned>(address_));
        name_ = name;
    }
    ~LibusbDevice() override { libusb_unref_device(device_); }
    LibusbDevice(const LibusbDevice&) = delete;
    LibusbDevice& operator=(const LibusbDevice&) = delete;

    std::string Name() const override { return name_; }
    uint16_t Vendor() const override { return vendor_; }
    uint16_t Product() const override { return product_; }
    std::pair<uint8_t, uint8_t> Place() const { return {bus_, address_}; }

    // index is a position counted from 0, not a bConfigurationValue. *raw is replaced after the
    // bytes have been built in full, so a failure leaves it unchanged.
    IOReturn ConfigurationDescriptor(uint8_t index, std::vector<uint8_t>* raw) override {
        if (raw == nullptr || index >= configurations_) return kIOReturnBadArgument;
        libusb_config_descriptor* parsed = nullptr;
        const int r = libusb_get_config_descriptor(device_, index, &parsed);
        if (r != LIBUSB_SUCCESS) return StatusFromLibusb(r);
        ConfigPtr config(parsed, libusb_free_config_descriptor);
        try {
            *raw = Serialise(*config);
        } catch (const std::bad_alloc&) {
            return kIOReturnNoMemory;
        }
        return kIOReturnSuccess;
    }

    IOReturn InterfaceCount(uint8_t* count) override {
        if (count == nullptr) return kIOReturnBadArgument;
        libusb_config_descriptor* parsed = nullptr;
        int r;
        // While the device is open its handle knows the active configuration, which spares a
        // read of sysfs.
        if (std::shared_ptr<LibusbHandle> open = Opened()) {
            const int value = open->Configuration();
            r = value <= 0 ? LIBUSB_ERROR_NOT_FOUND
                           : libusb_get_config_descriptor_by_value(
                                 device_, static_cast<uint8_t>(value), &parsed);
        } else {
            r = libusb_get_active_config_descriptor(device_, &parsed);
        }
        if (r == LIBUSB_ERROR_NOT_FOUND) {  // unconfigured
            *count = 0;
            return kIOReturnSuccess;
        }
        if (r != LIBUSB_SUCCESS) return StatusFromLibusb(r);
        *count = parsed->bNumInterfaces;
        libusb_free_config_descriptor(parsed);
        return kIOReturnSuccess;
    }

    IOReturn Open(std::shared_ptr<BusHandle>* handle) override {
        if (handle == nullptr) return kIOReturnBadArgument;
        libusb_device_handle* opened = nullptr;
        int r = libusb_open(device_, &opened);
        if (r != LIBUSB_SUCCESS) return StatusFromLibusb(r);
        int configuration = 0;
        r = libusb_get_configuration(opened, &configuration);
        if (r != LIBUSB_SUCCESS) {
            libusb_close(opened);
            return StatusFromLibusb(r);
        }
        try {
            auto made = std::make_shared<LibusbHandle>(opened, maxPacketSize0_, configuration);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                open_ = made;
            }
            *handle = std::move(made);
        } catch (...) {
            libusb_close(opened);
            return kIOReturnNoMemory;
        }
        return kIOReturnSuccess;
    }

  private:
    libusb_device* const device_;  // one reference of ours
    uint8_t bus_ = 0;
    uint8_t address_ = 0;
    uint16_t vendor_ = 0;
    uint16_t product_ = 0;
    uint8_t configurations_ = 0;
    uint16_t maxPacketSize0_ = 0;
    std::string name_;
    std::mutex mutex_;
    std::weak_ptr<LibusbHandle> open_;  // the latest open, under mutex_

    std::shared_ptr<LibusbHandle> Opened() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_.lock();
    }
};

// Lists the devices and hands out the same object for a device on every listing while it stays.
// Finding it again by pointer works because each remembered LibusbDevice holds a libusb reference,
// which keeps that address from being freed and reused for another device.
class LibusbBus final : public Bus {
  public:
    std::vector<std::shared_ptr<BusDevice>> Devices() override {
        std::lock_guard<std::mutex> lock(mutex_);
        libusb_context* context = Context();
        if (context == nullptr) return {};
        libusb_device** raw = nullptr;
        const ssize_t n = libusb_get_device_list(context, &raw);
        if (n < 0) return {};
        std::unique_ptr<libusb_device*, void (*)(libusb_device**)> list(
            raw, [](libusb_device** l) { libusb_free_device_list(l, 1); });

        // A device keeps its object while libusb keeps listing it; one no longer listed is
        // forgotten here, and lives on only in whoever still holds it.
        std::map<libusb_device*, std::shared_ptr<LibusbDevice>> now;
        for (ssize_t i = 0; i < n; ++i) {
            auto known = known_.find(raw[i]);
            if (known != known_.end()) {
                now.emplace(known->first, known->second);
            } else {
                now.emplace(raw[i], std::make_shared<LibusbDevice>(raw[i]));
            }
        }
        // Swapped in once the new map is complete, so an exception while building it leaves known_
        // as it was.
        known_.swap(now);

        std::vector<std::shared_ptr<LibusbDevice>> sorted;
        sorted.reserve(known_.size());
        for (const auto& entry : known_) sorted.push_back(entry.second);
        // known_ is ordered by pointer, which means nothing to a caller. By place, (1, 4) comes
        // before (1, 12), and that before (2, 1).
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a->Place() < b->Place(); });
        return std::vector<std::shared_ptr<BusDevice>>(sorted.begin(), sorted.end());
    }

  private:
    // Made on first use and never ended: objects released at process exit still reach it.
    libusb_context* Context() {
        // Devices holds mutex_ around this call, which keeps two threads from each making a
        // context.
        if (context_ == nullptr) {
            libusb_context* made = nullptr;
            // A failure (no usbfs yet) is tried again on the next listing.
            if (libusb_init(&made) == LIBUSB_SUCCESS) context_ = made;
        }
        return context_;
    }

    std::mutex mutex_;
    libusb_context* context_ = nullptr;
    std::map<libusb_device*, std::shared_ptr<LibusbDevice>> known_;
};

}  // namespace

// C++ has one thread build the bus while others wait. libusb itself is not started until Devices
// is first called.
Bus& TheBus() {
    // Never destroyed, so it outlives every static object that might still use it at exit.
    static Bus* const bus = new LibusbBus;
    return *bus;
}

}  // namespace platform
