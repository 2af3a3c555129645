#include "internal/platform/memory.h"

#include <sys/mman.h>

namespace vemo::platform {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void* AllocateBulk(size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  void* p = ::operator new(bytes, std::align_val_t{kHugePage});
  // Advice only: where the kernel has no transparent huge pages the block
  // is backed by small pages as any other.
  (void)::madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
  return p;
}

void FreeBulk(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kHugePage) {
    ::operator delete(p);
    return;
  }
  ::operator delete(p, std::align_val_t{kHugePage});
}

}  // namespace vemo::platform
