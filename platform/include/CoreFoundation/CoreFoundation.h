/* CoreFoundation names used by the device-access library, for systems without CoreFoundation.
 * Only what the library calls is declared; objects live in the platform core. */
#ifndef PLATFORM_COREFOUNDATION_COREFOUNDATION_H
#define PLATFORM_COREFOUNDATION_COREFOUNDATION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef uint64_t UInt64;
typedef int8_t SInt8;
typedef int16_t SInt16;
typedef int32_t SInt32;
typedef int64_t SInt64;
typedef unsigned char Boolean;
typedef long CFIndex;

typedef const void* CFTypeRef;
typedef const struct PlatformCFAllocator* CFAllocatorRef;
typedef const struct PlatformCFString* CFStringRef;
typedef const struct PlatformCFNumber* CFNumberRef;
typedef const struct PlatformCFDictionary* CFDictionaryRef;
typedef struct PlatformCFDictionary* CFMutableDictionaryRef;
typedef const struct PlatformCFUUID* CFUUIDRef;

extern const CFAllocatorRef kCFAllocatorDefault;

/* A constant string is its literal: nothing is made, so it cannot fail. */
#define CFSTR(text) ((CFStringRef)(const void*)("" text ""))

typedef enum { kCFNumberSInt32Type = 3 } CFNumberType;

/* A new number with one reference, or NULL when memory runs out. */
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* valuePtr);

/* The dictionary retains key and value. */
void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void* key, const void* value);

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);

typedef struct {
    UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
    UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
} CFUUIDBytes;

/* Constant UUIDs are interned per value, never released, and never allocate. */
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef alloc, UInt8 byte0, UInt8 byte1,
                                         UInt8 byte2, UInt8 byte3, UInt8 byte4, UInt8 byte5,
                                         UInt8 byte6, UInt8 byte7, UInt8 byte8, UInt8 byte9,
                                         UInt8 byte10, UInt8 byte11, UInt8 byte12, UInt8 byte13,
                                         UInt8 byte14, UInt8 byte15);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

/* The COM conventions of plug-in interfaces. */
typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void* LPVOID;
typedef CFUUIDBytes REFIID;

#define S_OK ((HRESULT)0)
#define E_NOINTERFACE ((HRESULT)0x80000004)
#define E_POINTER ((HRESULT)0x80000005)

#define IUNKNOWN_C_GUTS                                                    \
    void* _reserved;                                                       \
    HRESULT (*QueryInterface)(void* thisPointer, REFIID iid, LPVOID* ppv); \
    ULONG (*AddRef)(void* thisPointer);                                    \
    ULONG (*Release)(void* thisPointer)

#ifdef __cplusplus
}
#endif

#endif
