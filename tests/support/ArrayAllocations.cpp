/*
 * Routes array allocations through switches that tests set, with atomics so that threads can share
 * them.
 */
#include "tests/support/ArrayAllocations.h"

#include <atomic>
#include <cstddef>
#include <new>

namespace Tolvar::testing {

namespace {

constexpr std::size_t kHuge = std::size_t{1} << 30;

std::atomic<HugeArrays> hugeArrays{HugeArrays::real};
std::atomic<const void*> watched{nullptr};
std::atomic<bool> released{false};
alignas(std::max_align_t) char pretendedArray[16];

}  // namespace

void setHugeArrays(HugeArrays mode) { hugeArrays = mode; }

void watchRelease(const void* array) {
    watched = array;
    released = false;
}

bool watchedReleased() { return released; }

}  // namespace Tolvar::testing

using Tolvar::testing::HugeArrays;

void* operator new[](std::size_t size) {
    using namespace Tolvar::testing;
    if (size >= kHuge) {
        if (hugeArrays == HugeArrays::refused) throw std::bad_alloc();
        if (hugeArrays == HugeArrays::pretended) return pretendedArray;
    }
    return ::operator new(size);
}

// The null test matters because a null watch means no watch, and deleting null would otherwise
// match it. The pretended array is static storage, so it must return before the real delete.
void operator delete[](void* array) noexcept {
    using namespace Tolvar::testing;
    if (array && array == watched.load()) released = true;
    if (array == pretendedArray) return;
    ::operator delete(array);
}

// Forwards the sized form, so that both forms obey the watch and the pretended array.
void operator delete[](void* array, std::size_t) noexcept { operator delete[](array); }
