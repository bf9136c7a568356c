// A short walk through the C interface on a simulated echo device.
#include "IOKitExt.h"
#include "sim/sim_bus.h"

#include <cstdio>

// Adds an echoing device to the simulated bus, finds it by its numbers, exchanges a short text and
// sends a block, then releases device and enumeration; the exit code is 0 only if an answer came.
int main() {
    sim::TheSimBus().Add(sim::BulkPair("echo", 0x04d8, 0x00ab))->SetEcho(true);

    int32_t token = IOKitExtEnumDeviceBegin(0x04d8, 0x00ab);
    IOKitExtDeviceRef device = IOKitExtEnumDeviceGetNext(token);
    if (device == nullptr) {
        std::printf("no device\n");
        return 1;
    }
    std::printf("found: %s\n", IOKitExtEnumGetInfo(device));

    char answer[64] = {};
    // Offers 63 of the 64 bytes, so the zeroed last one still ends the text.
    int32_t n = IOKitExtSendAndRead(device, "hello", 5, answer, sizeof answer - 1);
    std::printf("exchange: %d bytes: %.*s\n", n, n > 0 ? n : 0, answer);
    std::printf("send: %d\n", IOKitExtSend(device, "block", 5));

    IOKitExtEnumItemRelease(device);
    IOKitExtEnumDeviceCleanup(token);
    return n > 0 ? 0 : 1;
}
