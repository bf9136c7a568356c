// Allocation failure on demand, for test binaries that link alloc_fail.cpp (it replaces the
// global operator new). Counting and failing apply to the calling thread only.
#ifndef TESTS_SUPPORT_ALLOC_FAIL_H
#define TESTS_SUPPORT_ALLOC_FAIL_H

#include <cstdint>

namespace alloc_fail {

// The nth allocation from now on this thread (1: the next one) throws std::bad_alloc, once.
// 0 disarms.
void FailNth(uint64_t n);

// Whether the armed failure has happened since FailNth.
bool Fired();

// Allocations made by this thread since the last ResetCount().
uint64_t Count();
void ResetCount();

// Arms a failure for the scope's length and disarms it at the end.
class Scoped {
  public:
    explicit Scoped(uint64_t n) { FailNth(n); }
    ~Scoped() { FailNth(0); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
};

}  // namespace alloc_fail

#endif
