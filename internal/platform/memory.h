// Memory for large arrays filled in bulk (a start that loads tens of
// megabytes of vectors at once). Fresh memory costs a page fault per 4 KiB
// the first time it is touched, and on a busy computer those faults cost
// more than the copying; a block of 2 MiB or more is therefore aligned to
// 2 MiB and marked for transparent huge pages (madvise MADV_HUGEPAGE, which
// the kernel honours where it is enabled or set to "madvise", and ignores
// otherwise), so that the kernel backs it with a few large pages. Smaller
// blocks are ordinary allocations.
//
// Safe from any thread; a block is freed with the size it was allocated
// with.
#pragma once

#include <cstddef>
#include <new>

namespace vemo::platform {

// A block of at least bytes bytes (alignment at least that of
// std::max_align_t); throws std::bad_alloc as operator new does.
void* AllocateBulk(size_t bytes);
// Frees a block of AllocateBulk with the same bytes.
void FreeBulk(void* p, size_t bytes) noexcept;

// An allocator of such blocks, for std::vector and its kin.
template <class T>
struct BulkAllocator {
  using value_type = T;
  BulkAllocator() = default;
  template <class U>
  BulkAllocator(const BulkAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(AllocateBulk(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { FreeBulk(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BulkAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vemo::platform
