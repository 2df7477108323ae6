// Large per-render buffers: fresh memory that is touched once, so page faults
// dominate unless the buffers sit on huge pages and are first touched by the
// threads that fill them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace brenit {

// Advice only: on huge pages the first touch of a frame buffer costs a few
// hundred faults instead of a hundred thousand.
inline void preferHugePages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::uintptr_t page = std::uintptr_t{1} << 21;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Allocates on cache-line boundaries, so threads filling neighbouring column
// blocks never share a line, and leaves new elements uninitialised, for
// buffers whose every entry is written before it is read.
template <class T> struct UninitializedAllocator {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};

    UninitializedAllocator() = default;
    template <class U> UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), alignment)); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, alignment); }
    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U> bool operator==(const UninitializedAllocator<U>&) const noexcept { return true; }
};

// Cache-line aligned doubles for FFT workspaces.
using AlignedDoubles = std::vector<double, UninitializedAllocator<double>>;

} // namespace brenit
