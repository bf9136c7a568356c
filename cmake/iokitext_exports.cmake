# The shared library's whole dynamic surface: the functions of include/IOKitExt.h that the
# application calls by name. The linker's version script and exported-symbols list are written
# from it at configure time, and the export check holds the library and the header to it.
set(IOKITEXT_EXPORTS
  IOKitExtEnumDeviceBegin
  IOKitExtEnumDeviceGetNext
  IOKitExtEnumItemRelease
  IOKitExtEnumDeviceCleanup
  IOKitExtEnumGetInfo
  IOKitExtSend
  IOKitExtSendAndRead
)
