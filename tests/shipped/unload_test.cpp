// The shipped library loaded and closed at run time, as a managed runtime does with the
// libraries its application calls: closing it must not pull its code, or libusb's, from under
// the thread that libusb keeps running.
#include "usb_emulator.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace {

struct Functions {
    int32_t (*begin)(int32_t, int32_t) = nullptr;
    void* (*next)(int32_t) = nullptr;
    const char* (*info)(void*) = nullptr;
    void (*release)(void*) = nullptr;
    void (*cleanup)(int32_t) = nullptr;
};

template <typename F>
void Bind(void* library, const char* name, F* into) {
    *into = reinterpret_cast<F>(dlsym(library, name));
    ASSERT_NE(*into, nullptr) << name;
}

TEST(Unload, ClosingTheLibraryKeepsItLoadedWhileDevicesComeAndGo) {
    e2e::StartEmulation();
    auto device = e2e::Plug(e2e::BulkDevice(0x04d8, 0x00ab));

    void* library = dlopen(LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    Functions f;
    Bind(library, "IOKitExtEnumDeviceBegin", &f.begin);
    Bind(library, "IOKitExtEnumDeviceGetNext", &f.next);
    Bind(library, "IOKitExtEnumGetInfo", &f.info);
    Bind(library, "IOKitExtEnumItemRelease", &f.release);
    Bind(library, "IOKitExtEnumDeviceCleanup", &f.cleanup);
    if (HasFatalFailure()) return;

    const int32_t token = f.begin(0x04d8, 0x00ab);
    void* found = f.next(token);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(f.info(found), "VID;4d8;PID;ab;");
    f.release(found);
    f.cleanup(token);

    ASSERT_EQ(dlclose(library), 0) << dlerror();
    EXPECT_NE(dlopen(LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the library was unloaded with libusb's thread still running";
    // Wakes libusb's event thread: in unloaded code this ends the process.
    device->Unplug();
    auto another = e2e::Plug(e2e::BulkDevice(0x04d8, 0x00ac));
    another->Unplug();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace
