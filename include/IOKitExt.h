/* USB device access: find devices by vendor and product number, describe them, send blocks to
 * them and exchange requests and answers over the bulk pipes of their first interface.
 *
 * Every function may be called from any thread. None of them throws or aborts on a device
 * failure; failures come back as null, a negative result, and one diagnostic line on stderr
 * for each failed platform status check. */
#ifndef IOKITEXT_H
#define IOKITEXT_H

#include <stdint.h>

#if defined(__GNUC__)
#define IOKITEXT_API __attribute__((visibility("default")))
#else
#define IOKITEXT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A device reference. Each one carries one reference, owned by the caller until it is given
 * back with IOKitExtEnumItemRelease; it stays valid after its enumeration has ended. */
typedef struct IOKitExtDevice* IOKitExtDeviceRef;

/* Begins an enumeration of the attached USB devices with this vendor and product number. An id
 * outside 1..65535 (0, say) matches any. Returns the enumeration's token; a token is returned
 * even when the lookup fails (the enumeration then yields nothing). */
IOKITEXT_API int32_t IOKitExtEnumDeviceBegin(int32_t vendorId, int32_t productId);

/* The next matching device as a new reference for the caller, or NULL at the end, for a token
 * that names no open enumeration, or for one whose lookup failed. */
IOKITEXT_API IOKitExtDeviceRef IOKitExtEnumDeviceGetNext(int32_t token);

/* Gives back a reference from IOKitExtEnumDeviceGetNext, once. NULL does nothing. */
IOKITEXT_API void IOKitExtEnumItemRelease(IOKitExtDeviceRef device);

/* Ends the enumeration; a token that names none is ignored. References stay valid. */
IOKITEXT_API void IOKitExtEnumDeviceCleanup(int32_t token);

/* The device's numbers as "VID;<vendor>;PID;<product>;" in lower-case hexadecimal without
 * leading zeros, e.g. "VID;4d8;PID;ab;". The library owns the text and keeps it until the
 * process ends; the caller only reads it. NULL for a NULL device or when memory runs out. */
IOKITEXT_API const char* IOKitExtEnumGetInfo(IOKitExtDeviceRef device);

/* Sends length bytes to the device's bulk-out pipe in pieces of at most 1024 bytes.
 * Returns 0 when every piece was written, -2 on any failure (also for a NULL device). */
IOKITEXT_API int32_t IOKitExtSend(IOKitExtDeviceRef device, const char* block, uint32_t length);

/* Writes the request (none when it is NULL or its length 0) to the bulk-out pipe, then reads the
 * answer from the bulk-in pipe: up to five tries of 500 ms for its start, 200 ms apart, then
 * short reads until the buffer is full or the device goes quiet. At most 2147483647 bytes are
 * read. Returns the number of answer bytes (1 or more), -1 for a failure while opening the
 * device or finding its pipes (or a NULL device), -2 when the request could not be written,
 * -3 when no answer came or opening the device timed out. */
IOKITEXT_API int32_t IOKitExtSendAndRead(IOKitExtDeviceRef device, const char* request,
                                         uint32_t requestLength, char* answer, uint32_t answerSize);

#ifdef __cplusplus
}
#endif

#endif
