// Seams for the library's own tests. Hidden in the shared library like everything else that is
// not one of the seven functions.
#ifndef DEVICE_ACCESS_TESTING_H
#define DEVICE_ACCESS_TESTING_H

#include <cstdint>

namespace IOKitExtensions {

// Sets the value the next IOKitExtEnumDeviceBegin takes as its token.
void SetEnumeratorTokenForTesting(int32_t next);

}  // namespace IOKitExtensions

#endif
