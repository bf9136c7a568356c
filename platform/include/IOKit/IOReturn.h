/* IOKit status codes, for systems without IOKit. */
#ifndef PLATFORM_IOKIT_IORETURN_H
#define PLATFORM_IOKIT_IORETURN_H

/* Signed, while the failure codes below have the top bit set, so they turn negative: 0xE00002BC
   becomes -536870212. Compare with kIOReturnSuccess; a test for values above zero would miss them. */
typedef int kern_return_t;
typedef kern_return_t IOReturn;

/* Same value as kIOReturnSuccess, so either name can test a kern_return_t or an IOReturn. */
#define KERN_SUCCESS 0
#define kIOReturnSuccess ((IOReturn)0)
#define kIOReturnError ((IOReturn)0xE00002BC)
#define kIOReturnNoMemory ((IOReturn)0xE00002BD)
#define kIOReturnNoResources ((IOReturn)0xE00002BE)
#define kIOReturnNoDevice ((IOReturn)0xE00002C0)
#define kIOReturnNotPrivileged ((IOReturn)0xE00002C1)
#define kIOReturnBadArgument ((IOReturn)0xE00002C2)
#define kIOReturnExclusiveAccess ((IOReturn)0xE00002C5)
#define kIOReturnUnsupported ((IOReturn)0xE00002C7)
#define kIOReturnIOError ((IOReturn)0xE00002CA)
#define kIOReturnNotOpen ((IOReturn)0xE00002CD)
#define kIOReturnBusy ((IOReturn)0xE00002D5)
#define kIOReturnTimeout ((IOReturn)0xE00002D6)
#define kIOReturnNotPermitted ((IOReturn)0xE00002E2)
#define kIOReturnOverrun ((IOReturn)0xE00002E8)
#define kIOReturnAborted ((IOReturn)0xE00002EB)
#define kIOReturnNotResponding ((IOReturn)0xE00002ED)

#endif
