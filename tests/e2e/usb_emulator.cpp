#include "usb_emulator.h"

#include <umockdev.h>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace e2e {

using Clock = std::chrono::steady_clock;

// On an IN endpoint the delay runs from the call to Script; on an OUT endpoint it runs from the
// submission of the write, and the bytes are not used.
Step Step::Data(std::vector<uint8_t> bytes, milliseconds delay) {
    Step step;
    step.bytes = std::move(bytes);
    step.delay = delay;
    return step;
}

// An IN transfer that meets this step completes with status 0 and no bytes.
Step Step::ZeroLength() {
    return Data({});
}

// Same value as ZeroLength: with no delay, SubmitOut takes the write at once and in full.
Step Step::Accept() {
    return Data({});
}

// The transfer fails with -EPIPE and the endpoint stays halted until USBDEVFS_CLEAR_HALT or a new
// configuration.
Step Step::Stall() {
    Step step;
    step.kind = Kind::Stall;
    return step;
}

// The transfer hangs until it is discarded or the device goes. For a write, taken is how much the
// device got first: Silence(100) against 512 bytes records 100 bytes, and a discard then reports
// an actual length of 100. Reads ignore it.
Step Step::Silence(size_t taken) {
    Step step;
    step.kind = Kind::Silence;
    step.taken = taken;
    return step;
}

// The status goes into the URB unchanged, so it must be a negative errno as the kernel would
// report it. Unlike Stall, this does not halt the endpoint.
Step Step::Fail(int urbStatus) {
    Step step;
    step.kind = Kind::Fail;
    step.status = urbStatus;
    return step;
}

// The transfer that meets this step stays pending, and the unplug that follows ends it with
// -ESHUTDOWN.
Step Step::Vanish() {
    Step step;
    step.kind = Kind::Vanish;
    return step;
}

// One configuration, already active, with one interface that has OUT endpoint 0x01 and IN endpoint
// 0x81; bit 0x80 of an address marks the direction to the host.
DeviceSpec BulkDevice(uint16_t vendor, uint16_t product) {
    DeviceSpec spec;
    spec.vendor = vendor;
    spec.product = product;
    ConfigurationSpec config;
    config.value = 1;
    config.interfaces.push_back(InterfaceSpec({EndpointSpec(0x01), EndpointSpec(0x81)}));
    spec.configurations.push_back(config);
    spec.activeConfiguration = 1;
    return spec;
}

namespace {

// USB descriptors are little-endian: 0x1234 is stored as 34 12.
void Put16(std::vector<uint8_t>* out, uint16_t value) {
    out->push_back(static_cast<uint8_t>(value & 0xff));
    out->push_back(static_cast<uint8_t>(value >> 8));
}

// The parts add up to the 18 bytes declared in the first one: 8 in the initializer, three 16-bit
// values, then 4 more that end with the number of configurations.
std::vector<uint8_t> DeviceDescriptor(const DeviceSpec& spec) {
    std::vector<uint8_t> out = {18, 1, 0x00, 0x02, 0, 0, 0, spec.maxPacketSize0};
    Put16(&out, spec.vendor);
    Put16(&out, spec.product);
    Put16(&out, 0x0100);
    out.insert(out.end(), {0, 0, 0, static_cast<uint8_t>(spec.configurations.size())});
    return out;
}

// Two lower-case digits per byte without separators, the form umockdev takes for binary
// attributes: {9, 2} becomes "0902".
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

// An ioctl argument's memory in the handler; umockdev copies it back when the call completes.
class Data {
  public:
    // Holds one GObject reference and can be moved but not copied, so the reference is dropped
    // once.
    Data() = default;
    explicit Data(UMockdevIoctlData* data) : data_(data) {}
    Data(Data&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    Data& operator=(Data&& other) noexcept {
        // The reference held before ends up in other and is released when other is destroyed.
        std::swap(data_, other.data_);
        return *this;
    }
    ~Data() {
        if (data_ != nullptr) g_object_unref(data_);
    }
    UMockdevIoctlData* get() const { return data_; }
    uint8_t* bytes() const { return data_ == nullptr ? nullptr : data_->data; }
    explicit operator bool() const { return data_ != nullptr; }

  private:
    UMockdevIoctlData* data_ = nullptr;
};

// Follows the pointer stored at offset inside parent and maps length bytes of the client's memory
// there. The result is empty when the address cannot be read.
Data Resolve(UMockdevIoctlData* parent, size_t offset, size_t length) {
    return Data(umockdev_ioctl_data_resolve(parent, offset, length, nullptr));
}

// Copies the value an ioctl argument points to. On false, *value is left as it was and the callers
// answer EFAULT.
template <typename T>
bool ReadArg(UMockdevIoctlData* arg, T* value) {
    Data data = Resolve(arg, 0, sizeof(T));
    if (!data) return false;
    std::memcpy(value, data.bytes(), sizeof(T));
    return true;
}

// The FIFO is filled, drained and refilled in blocks of this size. It equals PIPE_BUF on Linux, so
// a non-blocking write of one block goes in whole or not at all.
constexpr size_t kSlot = 4096;

// usbfs_memory_mb's default.
constexpr size_t kUsbfsMemory = size_t{16} << 20;

}  // namespace

struct Emulation;
Emulation& TheEmulation();

class DeviceState {
  public:
    DeviceState(const DeviceSpec& spec, uint8_t bus, uint8_t address)
        : spec_(spec), bus_(bus), address_(address), active_(spec.activeConfiguration) {
        char text[64];
        std::snprintf(text, sizeof text, "%03u-%03u", bus, address);
        name_ = text;
        std::snprintf(text, sizeof text, "/dev/bus/usb/%03u/%03u", bus, address);
        devnode_ = text;
        std::snprintf(text, sizeof text, "/sys/devices/platform/e2e/%u-%u", bus, address);
        syspath_ = text;
        for (const ConfigurationSpec& config : spec.configurations) {
            configurations_.push_back(usb::ConfigurationDescriptor(config));
        }
    }

    // These three take the emulation's lock themselves, and the mutex is not recursive, so they
    // must be called without it.
    void Attach();
    void Detach();
    void Unplug();

    // Everything below runs with the emulation's lock held.
    bool Handle(UMockdevIoctlClient* client, bool* announceRemoval);
    void Advance(Clock::time_point now, bool* announceRemoval);
    void Signal();
    bool NextDeadline(Clock::time_point* when) const;
    void ClientGone(UMockdevIoctlClient* client);

    const DeviceSpec spec_;
    const uint8_t bus_;
    const uint8_t address_;
    std::string name_;
    std::string devnode_;
    std::string syspath_;
    std::vector<std::vector<uint8_t>> configurations_;

    struct Timed {
        Step step;
        Clock::time_point ready;
    };
    struct Endpoint {
        std::deque<Timed> steps;
        bool halted = false;
        int echoTo = -1;
        milliseconds echoDelay{0};
        int transfers = 0;
        int cleared = 0;
        int largest = 0;  // the longest transfer submitted, in bytes
    };
    // A transfer in flight. It keeps the client's URB and buffer mapped from submission until the
    // reap, because the results are written into that memory in between.
    struct Urb {
        Data urb;
        Data buffer;
        uint8_t endpoint = 0;
        int length = 0;
        bool silenced = false;  // completes only when discarded
        size_t taken = 0;
        Clock::time_point due = Clock::time_point::max();  // a slow write
        usbdevfs_urb* get() const { return reinterpret_cast<usbdevfs_urb*>(urb.bytes()); }
    };

    std::map<uint8_t, Endpoint> endpoints_;
    std::list<Urb> pending_;
    std::deque<Urb> done_;
    std::vector<Write> writes_;
    uint8_t active_;
    int configurationsSet_ = 0;
    std::map<uint8_t, UMockdevIoctlClient*> claimed_;  // interface number -> claiming descriptor
    int claims_ = 0;
    int releases_ = 0;
    std::set<UMockdevIoctlClient*> clients_;
    std::vector<unsigned long> unknown_;
    std::map<unsigned long, int> requests_;  // by request code
    std::map<uint8_t, bool> kernelDrivers_;  // interface number -> a driver is bound
    int driversDetached_ = 0;
    int driversAttached_ = 0;
    // True from Attach until the first Unplug, which makes further unplugs harmless. gone_ is the
    // lasting mark that makes ioctls fail, and attached_ tracks the ioctl handler alone.
    bool plugged_ = false;
    bool gone_ = false;
    bool attached_ = false;
    UMockdevIoctlBase* handler_ = nullptr;
    int fifo_ = -1;
    // True while one block has been read out of the FIFO, which is what makes the node writable.
    bool slotFree_ = false;

  private:
    void Finish(Urb urb, int status, int actual);
    void Accept(Urb urb);
    void SubmitOut(Urb urb, bool* announceRemoval);
    bool HasInterface(uint8_t number) const;
    size_t PacketSize(uint8_t endpoint) const;
    size_t InFlight() const;
    void GoneLocked();
};

// State shared by the tests' threads, umockdev's callbacks and the clock. Both the clock and
// waiting tests sleep on the one condition variable, so changes are announced with notify_all.
struct Emulation {
    std::mutex mutex;
    std::condition_variable changed;  // device state, for the clock and for waiting tests
    UMockdevTestbed* testbed = nullptr;
    std::vector<std::shared_ptr<DeviceState>> devices;  // kept for the life of the process
    unsigned nextAddress = 2;
    std::thread clock;
};

Emulation& TheEmulation() {
    // Never destroyed: umockdev's thread may still call in while the process exits.
    static Emulation* const emulation = new Emulation;
    return *emulation;
}

namespace {

// Entry point for ioctls on a device's node. Signal runs under the same lock as Handle, so the
// FIFO matches done_ before another thread can change it.
gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* state = static_cast<DeviceState*>(user);
    Emulation& emulation = TheEmulation();
    bool announceRemoval = false;
    gboolean handled;
    {
        std::lock_guard<std::mutex> lock(emulation.mutex);
        handled = state->Handle(client, &announceRemoval) ? TRUE : FALSE;
        state->Signal();
    }
    emulation.changed.notify_all();
    // Must come after the lock is released, because Unplug locks the same mutex.
    if (announceRemoval) state->Unplug();
    return handled;
}

// Called through the weak reference that Handle takes, when the client object goes away. The
// pointer serves as a lookup key and is not dereferenced.
void OnClientGone(gpointer user, GObject* client) {
    auto* state = static_cast<DeviceState*>(user);
    Emulation& emulation = TheEmulation();
    {
        std::lock_guard<std::mutex> lock(emulation.mutex);
        state->ClientGone(reinterpret_cast<UMockdevIoctlClient*>(client));
    }
    emulation.changed.notify_all();
}

// Delayed answers and slow writes come due here; libusb then learns of them through the node.
void RunClock() {
    Emulation& emulation = TheEmulation();
    std::unique_lock<std::mutex> lock(emulation.mutex);
    for (;;) {
        // The deadlines are worked out afresh under the lock in each round, so a notification sent
        // while this thread was busy unplugging is not missed.
        Clock::time_point next = Clock::time_point::max();
        for (const auto& device : emulation.devices) {
            Clock::time_point when;
            if (device->NextDeadline(&when)) next = std::min(next, when);
        }
        // max() stands for no deadline at all, so the thread sleeps until something changes.
        if (next == Clock::time_point::max()) {
            emulation.changed.wait(lock);
        } else {
            emulation.changed.wait_until(lock, next);
        }
        // Holds its own references, because the lock is dropped for Unplug below and the device
        // list may grow meanwhile.
        std::vector<std::shared_ptr<DeviceState>> removed;
        for (const auto& device : emulation.devices) {
            bool announceRemoval = false;
            // A wake-up without cause does no harm: Advance leaves alone whatever is not yet due.
            device->Advance(Clock::now(), &announceRemoval);
            device->Signal();
            if (announceRemoval) removed.push_back(device);
        }
        if (!removed.empty()) {
            lock.unlock();
            for (const auto& device : removed) device->Unplug();
            lock.lock();
        }
    }
}

// The node as a FIFO kept full: libusb polls it for writability and sees an event only while
// a transfer can be reaped, instead of spinning on a regular file that is always writable.
int MakeSignalNode(const std::string& path) {
    // mkfifo fails on a name that exists, so any node already at the path has to go first.
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0666) != 0) return -1;
    // Opening for both directions succeeds without another process at the far end and lets Signal
    // read as well as write. O_NONBLOCK is what ends the loop below: once the FIFO is full, write
    // fails instead of waiting.
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    char fill[kSlot] = {};
    while (write(fd, fill, sizeof fill) == static_cast<ssize_t>(sizeof fill)) {
    }
    return fd;
}

// The testbed's directory goes with it. libusb's context lives on, so devices go first.
void EndEmulation() {
    Emulation& emulation = TheEmulation();
    std::vector<std::shared_ptr<DeviceState>> devices;
    {
        std::lock_guard<std::mutex> lock(emulation.mutex);
        devices = emulation.devices;
    }
    for (const auto& device : devices) device->Unplug();
    UMockdevTestbed* testbed = nullptr;
    {
        std::lock_guard<std::mutex> lock(emulation.mutex);
        testbed = std::exchange(emulation.testbed, nullptr);
    }
    if (testbed != nullptr) g_object_unref(testbed);
}

}  // namespace

// Makes the device visible to libusb: first the ioctl handler, then the sysfs entry, then the FIFO
// in place of the node. Throws if any of these fails.
void DeviceState::Attach() {
    Emulation& emulation = TheEmulation();
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), this);
    // The handler must be in place before the device appears, or libusb could open it first.
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(emulation.testbed, devnode_.c_str(), handler_, &error)) {
        // Copied before g_clear_error, which frees the message.
        const std::string message = error != nullptr ? error->message : "attach_ioctl failed";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    attached_ = true;

    // The sysfs descriptors file holds the device descriptor and then the configurations in order,
    // and libusb parses it in that form.
    std::vector<uint8_t> descriptors = DeviceDescriptor(spec_);
    for (const auto& config : configurations_) {
        descriptors.insert(descriptors.end(), config.begin(), config.end());
    }
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, "%03u", bus_);
    const std::string busText = numbers;
    std::snprintf(numbers, sizeof numbers, "%03u", address_);
    const std::string addressText = numbers;
    // The text gets a backslash and an n, not a line break; umockdev turns that escape into the
    // newline a sysfs attribute ends with. An unconfigured device has an empty attribute.
    const std::string active = active_ == 0 ? std::string() : std::to_string(active_) + "\\n";
    // umockdev's device format. P: wants the path without "/sys" (4 characters) and N: the node
    // without "/dev/" (5 characters), so /dev/bus/usb/001/002 becomes bus/usb/001/002.
    const std::string text = "P: " + syspath_.substr(4) + "\n" +  //
                             "N: " + devnode_.substr(5) + "\n" +  //
                             "E: SUBSYSTEM=usb\n"
                             "E: DEVTYPE=usb_device\n"
                             "E: DEVNAME=" +
                             devnode_ + "\n" +                    //
                             "E: BUSNUM=" + busText + "\n" +      //
                             "E: DEVNUM=" + addressText + "\n" +  //
                             "A: busnum=" + std::to_string(bus_) + "\\n\n" +
                             "A: devnum=" + std::to_string(address_) + "\\n\n" +
                             "A: speed=480\\n\n" + "A: bConfigurationValue=" + active + "\n" +
                             "H: descriptors=" + Hex(descriptors) + "\n";
    {
        // Set before the device is added, since libusb may react to it at once and Unplug does
        // nothing while this is false.
        std::lock_guard<std::mutex> lock(emulation.mutex);
        plugged_ = true;
    }
    if (!umockdev_testbed_add_from_string(emulation.testbed, text.c_str(), &error)) {
        const std::string message = error != nullptr ? error->message : "add_from_string failed";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    gchar* root = umockdev_testbed_get_root_dir(emulation.testbed);
    const std::string node = std::string(root) + devnode_;
    g_free(root);
    const int fd = MakeSignalNode(node);
    if (fd < 0) throw std::runtime_error("cannot make the FIFO at " + node);
    // Other threads read fifo_ in Signal, hence the lock. The FIFO starts full, so no slot is
    // free.
    std::lock_guard<std::mutex> lock(emulation.mutex);
    fifo_ = fd;
    slotFree_ = false;
}

// Takes the device away once. Clearing plugged_ under the lock means that of several callers, such
// as a test, the clock and the exit handler, a single one announces the removal.
void DeviceState::Unplug() {
    Emulation& emulation = TheEmulation();
    {
        std::lock_guard<std::mutex> lock(emulation.mutex);
        if (!plugged_) return;
        plugged_ = false;
        // Ends the pending transfers, and Signal then wakes libusb so that it can reap them.
        GoneLocked();
        Signal();
    }
    emulation.changed.notify_all();
    // The uevent carries DEVNAME, which libusb needs to find the device: before the removal.
    umockdev_testbed_uevent(emulation.testbed, syspath_.c_str(), "remove");
    umockdev_testbed_remove_device(emulation.testbed, syspath_.c_str());
}

// Removes the ioctl handler, and does nothing while a client is still known or when the handler is
// already gone.
void DeviceState::Detach() {
    Emulation& emulation = TheEmulation();
    {
        std::lock_guard<std::mutex> lock(emulation.mutex);
        // A descriptor still open keeps its handler, so that it sees ENODEV and not a dead socket.
        if (!attached_ || !clients_.empty()) return;
        attached_ = false;
    }
    umockdev_testbed_detach_ioctl(emulation.testbed, devnode_.c_str(), nullptr);
}

// Needs the lock. Silenced transfers and slow writes end here too, and a slow write cut off this
// way is not recorded in writes_. Finished transfers stay in done_ for reaping.
void DeviceState::GoneLocked() {
    gone_ = true;
    // The kernel ends what is in flight when a device goes.
    while (!pending_.empty()) {
        Urb urb = std::move(pending_.front());
        pending_.pop_front();
        Finish(std::move(urb), -ESHUTDOWN, 0);
    }
}

// The one way into done_. The URB must already be out of pending_, and the caller has to see that
// Signal runs before the lock is released.
void DeviceState::Finish(Urb urb, int status, int actual) {
    urb.get()->status = status;
    urb.get()->actual_length = actual;
    done_.push_back(std::move(urb));
}

// Takes a write in full: records it, queues the echo if one is set, and completes the URB with its
// whole length.
void DeviceState::Accept(Urb urb) {
    Write write;
    write.endpoint = urb.endpoint;
    // A zero-length write has no buffer and is recorded with no bytes.
    if (urb.buffer) write.bytes.assign(urb.buffer.bytes(), urb.buffer.bytes() + urb.length);
    Endpoint& ep = endpoints_[urb.endpoint];
    if (ep.echoTo >= 0) {
        // Queues a copy, since write is moved below. This leaves waiting reads alone; the next
        // Advance, from the clock or a reap, hands them the data.
        endpoints_[static_cast<uint8_t>(ep.echoTo)].steps.push_back(
            Timed{Step::Data(write.bytes), Clock::now() + ep.echoDelay});
    }
    writes_.push_back(std::move(write));
    // Read first, because urb is moved from in the call below and the order in which arguments are
    // evaluated is not fixed.
    const int length = urb.length;
    Finish(std::move(urb), 0, length);
}

// Uses up one step per write. With no script left the default step applies, whose kind is the one
// Step::Data uses. Handle has already turned away writes to a halted endpoint.
void DeviceState::SubmitOut(Urb urb, bool* announceRemoval) {
    Endpoint& ep = endpoints_[urb.endpoint];
    Step step;
    if (!ep.steps.empty()) {
        step = std::move(ep.steps.front().step);
        ep.steps.pop_front();
    }
    switch (step.kind) {
        case Step::Kind::Data:
            if (step.delay.count() > 0) {
                // Advance accepts the write once this time has passed.
                urb.due = Clock::now() + step.delay;
                pending_.push_back(std::move(urb));
            } else {
                Accept(std::move(urb));
            }
            return;
        case Step::Kind::Stall:
            ep.halted = true;
            Finish(std::move(urb), -EPIPE, 0);
            return;
        case Step::Kind::Silence: {
            urb.silenced = true;
            // The device cannot have taken more than was sent: Silence(1000) against 512 bytes
            // gives 512.
            urb.taken = std::min<size_t>(step.taken, static_cast<size_t>(urb.length));
            Write write;
            write.endpoint = urb.endpoint;
            if (urb.buffer) write.bytes.assign(urb.buffer.bytes(), urb.buffer.bytes() + urb.taken);
            writes_.push_back(std::move(write));
            pending_.push_back(std::move(urb));
            return;
        }
        case Step::Kind::Fail:
            Finish(std::move(urb), step.status, 0);
            return;
        case Step::Kind::Vanish:
            // due stays at max(), so the clock does not complete this write; the unplug does.
            pending_.push_back(std::move(urb));
            *announceRemoval = true;
            return;
    }
}

void DeviceState::Advance(Clock::time_point now, bool* announceRemoval) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        Urb& urb = *it;
        if (urb.silenced) {
            ++it;
            continue;
        }
        if ((urb.endpoint & 0x80) == 0) {
            if (urb.due <= now) {
                Urb taken = std::move(urb);
                it = pending_.erase(it);
                Accept(std::move(taken));
            } else {
                ++it;
            }
            continue;
        }
        Endpoint& ep = endpoints_[urb.endpoint];
        int status = 0;
        bool ended = false;
        bool waiting = false;
        // As usbfs does, an in transfer ends only on a short packet (a zero-length one too), a
        // full buffer, a stall or a failure; whole packets leave it in flight for more.
        while (!ended && !waiting) {
            if (ep.halted) {
                status = -EPIPE;
                ended = true;
                break;
            }
            if (ep.steps.empty() || ep.steps.front().ready > now) {
                waiting = true;
                break;
            }
            Step& step = ep.steps.front().step;
            switch (step.kind) {
                case Step::Kind::Data: {
                    const size_t room = static_cast<size_t>(urb.length) - urb.taken;
                    const size_t n = std::min(step.bytes.size(), room);
                    if (n > 0) std::memcpy(urb.buffer.bytes() + urb.taken, step.bytes.data(), n);
                    urb.taken += n;
                    if (n < step.bytes.size()) {
                        step.bytes.erase(step.bytes.begin(),
                                         step.bytes.begin() + static_cast<std::ptrdiff_t>(n));
                    } else {
                        ep.steps.pop_front();
                    }
                    ended = n == 0 || n % PacketSize(urb.endpoint) != 0 ||
                            urb.taken == static_cast<size_t>(urb.length);
                    break;
                }
                case Step::Kind::Stall:
                    ep.steps.pop_front();
                    ep.halted = true;
                    status = -EPIPE;
                    ended = true;
                    break;
                case Step::Kind::Silence:
                    ep.steps.pop_front();
                    urb.silenced = true;
                    waiting = true;
                    break;
                case Step::Kind::Fail:
                    status = step.status;
                    ep.steps.pop_front();
                    ended = true;
                    break;
                case Step::Kind::Vanish:
                    ep.steps.pop_front();
                    *announceRemoval = true;
                    waiting = true;
                    break;
            }
        }
        if (!ended) {
            ++it;
            continue;
        }
        Urb taken = std::move(urb);
        it = pending_.erase(it);
        const int actual = static_cast<int>(taken.taken);
        Finish(std::move(taken), status, actual);
    }
}

// Finds the earliest time at which Advance has something to do. Returns false, with *when
// untouched, if nothing pending has a time.
bool DeviceState::NextDeadline(Clock::time_point* when) const {
    bool any = false;
    for (const Urb& urb : pending_) {
        if (urb.silenced) continue;
        Clock::time_point due = urb.due;
        // A read depends on the front step of its endpoint; with no step queued, only new events
        // can help it, and they wake the clock.
        if (urb.endpoint & 0x80) {
            auto ep = endpoints_.find(urb.endpoint);
            if (ep == endpoints_.end() || ep->second.steps.empty()) continue;
            due = ep->second.steps.front().ready;
        }
        // A write that met Vanish has no due time.
        if (due == Clock::time_point::max()) continue;
        *when = any ? std::min(*when, due) : due;
        any = true;
    }
    return any;
}

// Keeps the node writable exactly while done_ has something to reap. One block is read to open a
// slot and written back to close it. slotFree_ changes only when a whole block has moved, so a
// failed attempt is repeated at the next call. Needs the lock.
void DeviceState::Signal() {
    if (fifo_ < 0) return;
    char slot[kSlot] = {};
    const bool reapable = !done_.empty();
    if (reapable && !slotFree_) {
        if (read(fifo_, slot, sizeof slot) == static_cast<ssize_t>(sizeof slot)) slotFree_ = true;
    } else if (!reapable && slotFree_) {
        if (write(fifo_, slot, sizeof slot) == static_cast<ssize_t>(sizeof slot)) slotFree_ = false;
    }
}

bool DeviceState::HasInterface(uint8_t number) const {
    for (const ConfigurationSpec& config : spec_.configurations) {
        if (config.value != active_) continue;
        for (size_t i = 0; i < config.interfaces.size(); ++i) {
            if (config.interfaces[i].Number(i) == number) return true;
        }
    }
    return false;
}

size_t DeviceState::PacketSize(uint8_t endpoint) const {
    for (const ConfigurationSpec& config : spec_.configurations) {
        if (config.value != active_) continue;
        for (const InterfaceSpec& interface : config.interfaces) {
            for (const EndpointSpec& ep : interface.endpoints) {
                // Bits 11-12 count extra transactions per microframe, not bytes.
                const size_t size = ep.maxPacketSize & 0x07ff;
                if (ep.address == endpoint && size > 0) return size;
            }
        }
    }
    return 64;
}

size_t DeviceState::InFlight() const {
    size_t bytes = 0;
    for (const Urb& urb : pending_) bytes += static_cast<size_t>(urb.length);
    return bytes;
}

// Interfaces let go this way do not count in releases_, which tallies explicit release requests.
void DeviceState::ClientGone(UMockdevIoctlClient* client) {
    clients_.erase(client);
    // Closing a descriptor lets go of its interfaces.
    for (auto it = claimed_.begin(); it != claimed_.end();) {
        it = it->second == client ? claimed_.erase(it) : std::next(it);
    }
}

bool DeviceState::Handle(UMockdevIoctlClient* client, bool* announceRemoval) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (clients_.insert(client).second) {
        g_object_weak_ref(G_OBJECT(client), OnClientGone, this);
    }
    auto complete = [client](long result, int error) {
        umockdev_ioctl_client_complete(client, result, error);
        return true;
    };
    ++requests_[request];
    const bool reap = request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB;
    if (gone_ && !reap) return complete(-1, ENODEV);

    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            Data caps = Resolve(arg, 0, sizeof(uint32_t));
            const uint32_t value = USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
            std::memcpy(caps.bytes(), &value, sizeof value);
            return complete(0, 0);
        }
        case USBDEVFS_SETCONFIGURATION: {
            int value = 0;
            if (!ReadArg(arg, &value)) return complete(-1, EFAULT);
            bool known = value <= 0;
            for (const ConfigurationSpec& config : spec_.configurations) {
                known = known || config.value == value;
            }
            if (!known) return complete(-1, EINVAL);
            ++configurationsSet_;
            active_ = value <= 0 ? 0 : static_cast<uint8_t>(value);
            for (auto& entry : endpoints_) entry.second.halted = false;
            // libusb reads the active configuration from sysfs.
            const std::string attribute = active_ == 0 ? "" : std::to_string(active_) + "\n";
            umockdev_testbed_set_attribute(TheEmulation().testbed, syspath_.c_str(),
                                           "bConfigurationValue", attribute.c_str());
            return complete(0, 0);
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM: {
            unsigned int number = 0;
            if (!ReadArg(arg, &number)) return complete(-1, EFAULT);
            if (number > 0xff || !HasInterface(static_cast<uint8_t>(number))) {
                return complete(-1, ENOENT);
            }
            bool& driver = kernelDrivers_[static_cast<uint8_t>(number)];
            if (driver) {
                // A kernel driver holds it: a plain claim is refused, as the kernel does.
                if (request == USBDEVFS_CLAIMINTERFACE) return complete(-1, EBUSY);
                driver = false;
                ++driversDetached_;
            }
            auto owner = claimed_.find(static_cast<uint8_t>(number));
            if (owner != claimed_.end() && owner->second != client) return complete(-1, EBUSY);
            claimed_[static_cast<uint8_t>(number)] = client;
            ++claims_;
            return complete(0, 0);
        }
        case USBDEVFS_RELEASEINTERFACE: {
            unsigned int number = 0;
            if (!ReadArg(arg, &number)) return complete(-1, EFAULT);
            auto owner = claimed_.find(static_cast<uint8_t>(number));
            if (owner == claimed_.end() || owner->second != client) return complete(-1, EINVAL);
            claimed_.erase(owner);
            ++releases_;
            return complete(0, 0);
        }
        case USBDEVFS_IOCTL: {  // detaching or attaching a kernel driver
            usbdevfs_ioctl command{};
            if (!ReadArg(arg, &command)) return complete(-1, EFAULT);
            if (command.ifno < 0 || command.ifno > 0xff) return complete(-1, EINVAL);
            const auto number = static_cast<uint8_t>(command.ifno);
            bool& driver = kernelDrivers_[number];
            if (command.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                if (!driver) return complete(-1, ENODATA);
                driver = false;
                ++driversDetached_;
                return complete(0, 0);
            }
            if (command.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
                if (claimed_.count(number)) return complete(-1, EBUSY);
                driver = true;
                ++driversAttached_;
                return complete(1, 0);
            }
            unknown_.push_back(request);
            return complete(-1, ENOTTY);
        }
        case USBDEVFS_GETDRIVER: {
            Data query = Resolve(arg, 0, sizeof(usbdevfs_getdriver));
            if (!query) return complete(-1, EFAULT);
            auto* getdriver = reinterpret_cast<usbdevfs_getdriver*>(query.bytes());
            const auto found = kernelDrivers_.find(static_cast<uint8_t>(getdriver->interface));
            if (found == kernelDrivers_.end() || !found->second) return complete(-1, ENODATA);
            std::snprintf(getdriver->driver, sizeof getdriver->driver, "%s", "usbhid");
            return complete(0, 0);
        }
        case USBDEVFS_CLEAR_HALT: {
            unsigned int address = 0;
            if (!ReadArg(arg, &address)) return complete(-1, EFAULT);
            Endpoint& ep = endpoints_[static_cast<uint8_t>(address)];
            ep.halted = false;
            ++ep.cleared;
            return complete(0, 0);
        }
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
            return complete(0, 0);
        case USBDEVFS_SUBMITURB: {
            Urb urb;
            urb.urb = Resolve(arg, 0, sizeof(usbdevfs_urb));
            if (!urb.urb) return complete(-1, EFAULT);
            urb.endpoint = urb.get()->endpoint;
            urb.length = urb.get()->buffer_length;
            if (urb.length > 0) {
                urb.buffer = Resolve(urb.urb.get(), offsetof(usbdevfs_urb, buffer),
                                     static_cast<size_t>(urb.length));
                if (!urb.buffer) return complete(-1, EFAULT);
            }
            // usbfs refuses what would take its transfers in flight past its memory limit.
            if (InFlight() + static_cast<size_t>(std::max(urb.length, 0)) > kUsbfsMemory) {
                return complete(-1, ENOMEM);
            }
            const unsigned char type = urb.get()->type;
            Endpoint& ep = endpoints_[urb.endpoint];
            ++ep.transfers;
            ep.largest = std::max(ep.largest, urb.length);
            if (type == USBDEVFS_URB_TYPE_CONTROL || type == USBDEVFS_URB_TYPE_ISO) {
                // Requests this device does not know are stalled, as real devices do.
                Finish(std::move(urb), -EPIPE, 0);
            } else if (ep.halted) {
                Finish(std::move(urb), -EPIPE, 0);
            } else if (urb.endpoint & 0x80) {
                pending_.push_back(std::move(urb));
                Advance(Clock::now(), announceRemoval);
            } else {
                SubmitOut(std::move(urb), announceRemoval);
            }
            return complete(0, 0);
        }
        case USBDEVFS_DISCARDURB: {
            unsigned long address = 0;
            std::memcpy(&address, arg->data, sizeof address);
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (it->urb.get()->client_addr != address) continue;
                Urb urb = std::move(*it);
                pending_.erase(it);
                const int actual = static_cast<int>(urb.taken);
                Finish(std::move(urb), -ENOENT, actual);
                return complete(0, 0);
            }
            return complete(-1, EINVAL);
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            Advance(Clock::now(), announceRemoval);
            if (done_.empty()) return complete(-1, gone_ ? ENODEV : EAGAIN);
            Data where = Resolve(arg, 0, sizeof(void*));
            if (!where) return complete(-1, EFAULT);
            Urb urb = std::move(done_.front());
            done_.pop_front();
            umockdev_ioctl_data_set_ptr(where.get(), 0, urb.urb.get());
            return complete(0, 0);
        }
        default:
            unknown_.push_back(request);
            return complete(-1, ENOTTY);
    }
}

EmulatedDevice::EmulatedDevice(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}

// Unplug comes first, so that clients still open see ENODEV. Detach then removes the handler if no
// client is left.
EmulatedDevice::~EmulatedDevice() {
    state_->Unplug();
    state_->Detach();
}

std::string EmulatedDevice::Name() const {
    return state_->name_;
}
uint8_t EmulatedDevice::BusNumber() const {
    return state_->bus_;
}
uint8_t EmulatedDevice::Address() const {
    return state_->address_;
}

// The index is the position in the spec, not the configuration's value. Out of range gives an
// empty vector.
std::vector<uint8_t> EmulatedDevice::ConfigurationBytes(uint8_t index) const {
    return index < state_->configurations_.size() ? state_->configurations_[index]
                                                  : std::vector<uint8_t>();
}

// Appends steps to what the endpoint still has queued, then lets waiting reads use those that are
// ready.
void EmulatedDevice::Script(uint8_t endpoint, std::vector<Step> steps) {
    Emulation& emulation = TheEmulation();
    bool announceRemoval = false;
    {
        std::lock_guard<std::mutex> lock(emulation.mutex);
        DeviceState::Endpoint& ep = state_->endpoints_[endpoint];
        const Clock::time_point now = Clock::now();
        for (Step& step : steps) {
            // All steps count from the same moment, so delays do not add up: 10 ms and 30 ms come
            // due 10 and 30 ms from now. The time is taken before step is moved.
            const Clock::time_point ready = now + step.delay;
            ep.steps.push_back({std::move(step), ready});
        }
        state_->Advance(now, &announceRemoval);
        state_->Signal();
    }
    emulation.changed.notify_all();
    if (announceRemoval) state_->Unplug();
}

// Applies to writes accepted from now on; earlier ones are not echoed.
void EmulatedDevice::Echo(uint8_t out, uint8_t in, milliseconds delay) {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    DeviceState::Endpoint& ep = state_->endpoints_[out];
    ep.echoTo = in;
    ep.echoDelay = delay;
}

void EmulatedDevice::Unplug() {
    state_->Unplug();
}

// Returns a copy, because callbacks may add writes as soon as the lock is released.
std::vector<Write> EmulatedDevice::Writes() const {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    return state_->writes_;
}

// Sizes as the device took them: a silenced write counts with its taken bytes, and a delayed one
// appears once it is due.
std::vector<size_t> EmulatedDevice::WriteSizes(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    std::vector<size_t> sizes;
    for (const Write& write : state_->writes_) {
        if (write.endpoint == endpoint) sizes.push_back(write.bytes.size());
    }
    return sizes;
}

// Looks up with find, so that asking about an unused endpoint does not create an entry for it.
int EmulatedDevice::Transfers(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    auto ep = state_->endpoints_.find(endpoint);
    return ep == state_->endpoints_.end() ? 0 : ep->second.transfers;
}

int EmulatedDevice::LargestTransfer(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    auto ep = state_->endpoints_.find(endpoint);
    return ep == state_->endpoints_.end() ? 0 : ep->second.largest;
}

int EmulatedDevice::Requests(unsigned long request) const {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    auto found = state_->requests_.find(request);
    return found == state_->requests_.end() ? 0 : found->second;
}

void EmulatedDevice::BindKernelDriver(uint8_t interfaceNumber) {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    state_->kernelDrivers_[interfaceNumber] = true;
}

bool EmulatedDevice::KernelDriverBound(uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    auto found = state_->kernelDrivers_.find(interfaceNumber);
    return found != state_->kernelDrivers_.end() && found->second;
}

std::pair<int, int> EmulatedDevice::KernelDriverMoves() const {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    return {state_->driversDetached_, state_->driversAttached_};
}

int EmulatedDevice::HaltsCleared(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    auto ep = state_->endpoints_.find(endpoint);
    return ep == state_->endpoints_.end() ? 0 : ep->second.cleared;
}

bool EmulatedDevice::Halted(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    auto ep = state_->endpoints_.find(endpoint);
    return ep != state_->endpoints_.end() && ep->second.halted;
}

int EmulatedDevice::ConfigurationsSet() const {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    return state_->configurationsSet_;
}

uint8_t EmulatedDevice::ActiveConfiguration() const {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    return state_->active_;
}

// In ascending order, as the map is sorted by interface number.
std::vector<uint8_t> EmulatedDevice::ClaimedInterfaces() const {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    std::vector<uint8_t> numbers;
    for (const auto& entry : state_->claimed_) numbers.push_back(entry.first);
    return numbers;
}

int EmulatedDevice::Claims() const {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    return state_->claims_;
}

int EmulatedDevice::Releases() const {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    return state_->releases_;
}

std::vector<unsigned long> EmulatedDevice::UnknownRequests() const {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    return state_->unknown_;
}

int EmulatedDevice::OpenDescriptors() const {
    std::lock_guard<std::mutex> lock(TheEmulation().mutex);
    return static_cast<int>(state_->clients_.size());
}

// A close is noticed when OnClientGone runs, so tests wait for it here instead of reading the
// count once. Returns false if the count is not reached within the limit.
bool EmulatedDevice::WaitForOpenDescriptors(int count, milliseconds limit) const {
    Emulation& emulation = TheEmulation();
    std::unique_lock<std::mutex> lock(emulation.mutex);
    return emulation.changed.wait_for(
        lock, limit, [&] { return static_cast<int>(state_->clients_.size()) == count; });
}

// The first call sets everything up, and later calls return early while the testbed exists.
void StartEmulation() {
    Emulation& emulation = TheEmulation();
    std::lock_guard<std::mutex> lock(emulation.mutex);
    if (emulation.testbed != nullptr) return;
    // libusb's own log would land on the standard error stream that tests compare.
    unsetenv("LIBUSB_DEBUG");
    emulation.testbed = umockdev_testbed_new();
    if (emulation.testbed == nullptr) throw std::runtime_error("no umockdev testbed");
    // The clock blocks on the mutex held here until setup is done. It is detached because its loop
    // has no end.
    emulation.clock = std::thread(RunClock);
    emulation.clock.detach();
    std::atexit(EndEmulation);
}

std::unique_ptr<EmulatedDevice> Plug(const DeviceSpec& spec) {
    StartEmulation();
    Emulation& emulation = TheEmulation();
    std::shared_ptr<DeviceState> state;
    {
        std::lock_guard<std::mutex> lock(emulation.mutex);
        // Addresses are never reused, so a device never meets what libusb remembers of another.
        const unsigned number = emulation.nextAddress++;
        // USB addresses end at 127, so each bus takes 126 devices from address 2 up: number 127 is
        // bus 1 address 127, and number 128 is bus 2 address 2.
        const auto bus = static_cast<uint8_t>(1 + (number - 2) / 126);
        const auto address = static_cast<uint8_t>(2 + (number - 2) % 126);
        state = std::make_shared<DeviceState>(spec, bus, address);
        emulation.devices.push_back(state);
    }
    // Attach locks the mutex itself, so the block above has to end first.
    state->Attach();
    return std::make_unique<EmulatedDevice>(state);
}

}  // namespace e2e
