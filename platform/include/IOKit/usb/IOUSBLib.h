/* IOKit USB family names used by the device-access library, for systems without IOKit.
 * The tables hold the operations the library calls (and USBInterfaceClose, which it must not). */
#ifndef PLATFORM_IOKIT_USB_IOUSBLIB_H
#define PLATFORM_IOKIT_USB_IOUSBLIB_H

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/IOCFPlugIn.h>

#ifdef __cplusplus
extern "C" {
#endif

#define kIOUSBDeviceClassName "IOUSBDevice"
/* These names must stay string literals, because CFSTR pastes its argument between two literals
   and would not compile with a pointer variable. */
#define kUSBVendorID "idVendor"
#define kUSBProductID "idProduct"

#define kIOUSBPipeStalled ((IOReturn)0xE000404F)
/* Distinct from kIOReturnTimeout (0xE00002D6), so code that handles timeouts has to test for both
   values. */
#define kIOUSBTransactionTimeout ((IOReturn)0xE0004051)

/* Wider than a byte on purpose: USB class, subclass and protocol codes end at 0xFF, so this
   wildcard can't be mistaken for a real code such as 0xFF, vendor specific. */
#define kIOUSBFindInterfaceDontCare 0xFFFF

/* Not the direction bit of an endpoint address: endpoint 0x81 is direction kUSBIn (1) with number
   1, not 0x80. */
enum { kUSBOut = 0, kUSBIn = 1, kUSBNone = 2, kUSBAnyDirn = 3 };
/* The first four values equal the low two bits of bmAttributes in an endpoint descriptor, so 0x02
   there means kUSBBulk. */
enum { kUSBControl = 0, kUSBIsoc = 1, kUSBBulk = 2, kUSBInterrupt = 3, kUSBAnyType = 0xFF };

/* 9DC7B780-9EC0-11D4-A54F-000A27052861 */
#define kIOUSBDeviceUserClientTypeID                                                           \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0x9D, 0xC7, 0xB7, 0x80, 0x9E, 0xC0, 0x11, 0xD4, 0xA5, \
                                   0x4F, 0x00, 0x0A, 0x27, 0x05, 0x28, 0x61)
/* 2D9786C6-9EF3-11D4-AD51-000A27052861 */
#define kIOUSBInterfaceUserClientTypeID                                                        \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0x2D, 0x97, 0x86, 0xC6, 0x9E, 0xF3, 0x11, 0xD4, 0xAD, \
                                   0x51, 0x00, 0x0A, 0x27, 0x05, 0x28, 0x61)
/* 396104F7-943D-4893-90F1-69BD6CF5C2EB */
#define kIOUSBDeviceInterfaceID300                                                             \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0x39, 0x61, 0x04, 0xF7, 0x94, 0x3D, 0x48, 0x93, 0x90, \
                                   0xF1, 0x69, 0xBD, 0x6C, 0xF5, 0xC2, 0xEB)
/* BCEAADDC-884D-4F27-8340-36D69FAB90F6 */
#define kIOUSBInterfaceInterfaceID300                                                          \
    CFUUIDGetConstantUUIDWithBytes(NULL, 0xBC, 0xEA, 0xAD, 0xDC, 0x88, 0x4D, 0x4F, 0x27, 0x83, \
                                   0x40, 0x36, 0xD6, 0x9F, 0xAB, 0x90, 0xF6)

/* Fields are 16 bits wide so that kIOUSBFindInterfaceDontCare fits; setting all four to it asks
   for every interface. */
typedef struct {
    UInt16 bInterfaceClass;
    UInt16 bInterfaceSubClass;
    UInt16 bInterfaceProtocol;
    UInt16 bAlternateSetting;
} IOUSBFindInterfaceRequest;

/* The standard USB configuration descriptor, as the device sends it. */
typedef struct __attribute__((packed)) {
    /* Packing keeps the struct at the descriptor's 9 bytes; without it, the alignment of
       wTotalLength would pad sizeof to 10. */
    UInt8 bLength;
    UInt8 bDescriptorType;
    /* Counts this descriptor and those that follow it: one interface with two plain endpoints
       gives 9 + 9 + 7 + 7 = 32. USB sends it low byte first. */
    UInt16 wTotalLength;
    UInt8 bNumInterfaces;
    /* The number SetConfiguration takes, which need not equal the index given to
       GetConfigurationDescriptorPtr. */
    UInt8 bConfigurationValue;
    UInt8 iConfiguration;
    UInt8 bmAttributes;
    UInt8 MaxPower;
} IOUSBConfigurationDescriptor;
typedef IOUSBConfigurationDescriptor* IOUSBConfigurationDescriptorPtr;

/* Callers reach functions by their offset in this table, so member order is part of the contract.
   The IUNKNOWN_C_GUTS members come first in the plug-in, device and interface tables alike, which
   puts Release at the same place in each. */
typedef struct IOUSBDeviceStruct300 {
    IUNKNOWN_C_GUTS;
    IOReturn (*USBDeviceOpen)(void* self);
    IOReturn (*USBDeviceClose)(void* self);
    IOReturn (*GetDeviceVendor)(void* self, UInt16* devVendor);
    IOReturn (*GetDeviceProduct)(void* self, UInt16* devProduct);
    /* The descriptor stays the platform's and valid while the device interface lives. */
    IOReturn (*GetConfigurationDescriptorPtr)(void* self, UInt8 configIndex,
                                              IOUSBConfigurationDescriptorPtr* desc);
    IOReturn (*SetConfiguration)(void* self, UInt8 configNum);
    /* The iterator is an object of its own, walked with IOIteratorNext and given back with
       IOObjectRelease. */
    IOReturn (*CreateInterfaceIterator)(void* self, IOUSBFindInterfaceRequest* req,
                                        io_iterator_t* iter);
} IOUSBDeviceStruct300;
typedef IOUSBDeviceStruct300 IOUSBDeviceInterface300;

typedef struct IOUSBInterfaceStruct300 {
    IUNKNOWN_C_GUTS;
    IOReturn (*USBInterfaceOpen)(void* self);
    IOReturn (*USBInterfaceClose)(void* self);
    /* pipeRef is the pipe's position within the interface, counted from 1, not its endpoint
       address; number and direction together give that address. */
    IOReturn (*GetPipeProperties)(void* self, UInt8 pipeRef, UInt8* direction, UInt8* number,
                                  UInt8* transferType, UInt16* maxPacketSize, UInt8* interval);
    IOReturn (*ClearPipeStall)(void* self, UInt8 pipeRef);
    /* Both timeouts are in milliseconds. Unlike ReadPipeTO, size goes in by value, so no count of
       bytes sent comes back through it. */
    IOReturn (*WritePipeTO)(void* self, UInt8 pipeRef, void* buf, UInt32 size, UInt32 noDataTimeout,
                            UInt32 completionTimeout);
    /* size: the room at buf on the way in, the bytes placed there on the way out. */
    IOReturn (*ReadPipeTO)(void* self, UInt8 pipeRef, void* buf, UInt32* size, UInt32 noDataTimeout,
                           UInt32 completionTimeout);
} IOUSBInterfaceStruct300;
typedef IOUSBInterfaceStruct300 IOUSBInterfaceInterface300;

#ifdef __cplusplus
}
#endif

#endif
