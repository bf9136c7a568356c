/* Uses the installed library through its public header, compiled as plain C. Runs with or
 * without USB devices attached: it checks only what holds either way. */
#define _GNU_SOURCE
#include <IOKitExt.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

/* Counts a failure and carries on, so one run reports every broken check. */
static void expect(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "consumer: %s\n", what);
        ++failures;
    }
}

int main(void) {
    static const char* const exported[] = {
        "IOKitExtEnumDeviceBegin",   "IOKitExtEnumDeviceGetNext", "IOKitExtEnumItemRelease",
        "IOKitExtEnumDeviceCleanup", "IOKitExtEnumGetInfo",       "IOKitExtSend",
        "IOKitExtSendAndRead",
    };
    size_t i;
    for (i = 0; i < sizeof exported / sizeof exported[0]; ++i) {
        expect(dlsym(RTLD_DEFAULT, exported[i]) != NULL, exported[i]);
    }
    /* An internal function must stay hidden from programs that load the library. */
    expect(dlsym(RTLD_DEFAULT, "IOKitExtCharsResultFree") == NULL,
           "IOKitExtCharsResultFree is reachable");

    /* Must be the first enumeration in the process, since tokens count up from 0. */
    const int32_t first = IOKitExtEnumDeviceBegin(0, 0);
    const int32_t second = IOKitExtEnumDeviceBegin(0xfffe, 0xfffe);
    expect(first == 0, "the first token is not 0");
    expect(second == first + 1, "tokens do not count up");

    IOKitExtDeviceRef device;
    /* May run zero times. Each device belongs to the caller, who reads its description before
       releasing it. */
    while ((device = IOKitExtEnumDeviceGetNext(first)) != NULL) {
        const char* info = IOKitExtEnumGetInfo(device);
        expect(info != NULL && strncmp(info, "VID;", 4) == 0, "a description is malformed");
        IOKitExtEnumItemRelease(device);
    }
    expect(IOKitExtEnumDeviceGetNext(first) == NULL, "an ended enumeration yields a device");
    IOKitExtEnumDeviceCleanup(first);
    /* Closing a token twice must do no harm. */
    IOKitExtEnumDeviceCleanup(first);
    expect(IOKitExtEnumDeviceGetNext(first) == NULL, "a closed token yields a device");
    /* Only tokens 0 and 1 were handed out, so 101 is unknown. */
    expect(IOKitExtEnumDeviceGetNext(second + 100) == NULL, "an unissued token yields a device");
    IOKitExtEnumDeviceCleanup(second);

    char answer[8];
    expect(IOKitExtEnumGetInfo(NULL) == NULL, "a null device has a description");
    /* The two calls differ for a null device: -2 here, -1 for the exchange below. */
    expect(IOKitExtSend(NULL, "x", 1) == -2, "sending to a null device is not -2");
    expect(IOKitExtSendAndRead(NULL, "x", 1, answer, sizeof answer) == -1,
           "an exchange with a null device is not -1");
    /* Nothing to compare: the check is that the program survives it. */
    IOKitExtEnumItemRelease(NULL);

    if (failures == 0) printf("consumer: ok\n");
    /* Returns 1 rather than the count, because an exit status keeps only eight bits and 256
       failures would look like success. */
    return failures == 0 ? 0 : 1;
}
