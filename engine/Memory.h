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

constexpr std::size_t hugePageBytes = std::size_t{1} << 21;

// Advice only: on huge pages the first touch of a frame buffer costs a few
// hundred faults instead of a hundred thousand.
inline void preferHugePages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::uintptr_t page = hugePageBytes;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// FFT workspaces of several huge pages start on a huge-page boundary and fill
// whole huge pages, so that none of their pages is left to 4 KiB faults at
// the ends. (Frame buffers keep the allocator's own placement: planes just
// under its mapping threshold are reused from its heap without any fault.)
inline bool largeBuffer(std::size_t bytes) { return bytes >= 2 * hugePageBytes; }

// Allocates on cache-line boundaries, so threads filling neighbouring column
// blocks never share a line, and leaves new elements uninitialised, for
// buffers whose every entry is written before it is read.
template <class T> struct UninitializedAllocator {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};

    UninitializedAllocator() = default;
    template <class U> UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (!largeBuffer(bytes)) return static_cast<T*>(::operator new(bytes, alignment));
        const std::size_t whole = (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
        T* p = static_cast<T*>(::operator new (whole, std::align_val_t{hugePageBytes}));
        preferHugePages(p, whole);
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (largeBuffer(n * sizeof(T)))
            ::operator delete (p, std::align_val_t{hugePageBytes});
        else
            ::operator delete(p, alignment);
    }
    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U> bool operator==(const UninitializedAllocator<U>&) const noexcept { return true; }
};

// Cache-line aligned doubles for FFT workspaces.
using AlignedDoubles = std::vector<double, UninitializedAllocator<double>>;

} // namespace brenit
