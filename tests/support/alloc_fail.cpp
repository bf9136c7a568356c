/*
 * Replaces the global operator new and delete so that a test can count allocations and make a
 * chosen one fail. The throwing and nothrow forms of new shown here go through Allocate, which
 * counts the call, throws if it is the armed one, and otherwise takes memory from the C heap. The
 * state is thread-local, so other threads neither advance the count nor meet the failure.
 */
#include "alloc_fail.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace alloc_fail {
namespace {

thread_local uint64_t t_count = 0;
thread_local uint64_t t_failAt = 0;  // value of t_count at which to fail; 0: never
thread_local bool t_fired = false;

void* Allocate(std::size_t size, std::size_t alignment) {
    ++t_count;
    if (t_failAt != 0 && t_count == t_failAt) {
        // Disarmed before the throw, so allocations made while the failure is handled succeed.
        t_failAt = 0;
        t_fired = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would pass for exhausted memory below.
    if (size == 0) size = 1;
    // aligned_alloc wants a multiple of the alignment, so 20 bytes at 64 become 64. The plain
    // forms pass alignment 0 and take malloc.
    void* p = alignment <= alignof(std::max_align_t)
                  ? std::malloc(size)
                  : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void FailNth(uint64_t n) {
    t_fired = false;
    // The target is an absolute count: with t_count at 5, n = 2 arms allocation 7.
    t_failAt = n == 0 ? 0 : t_count + n;
}

bool Fired() {
    return t_fired;
}
uint64_t Count() {
    return t_count;
}
// Call this before FailNth, since a reset while armed moves the failure further away.
void ResetCount() {
    t_count = 0;
}

}  // namespace alloc_fail

using alloc_fail::Allocate;

void* operator new(std::size_t size) {
    return Allocate(size, 0);
}
void* operator new[](std::size_t size) {
    return Allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a) {
    return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
// free accepts memory from both malloc and aligned_alloc, so every form of delete is the same.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
