// Memory of large position tables.
#include "sequence/position_table.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace quvel {

namespace {
std::atomic<bool> huge_tables_on{true};
}  // namespace

void use_huge_tables(bool on) { huge_tables_on.store(on, std::memory_order_relaxed); }

namespace sequence_detail {

bool huge_tables() { return huge_tables_on.load(std::memory_order_relaxed); }

void* allocate_huge_table(std::size_t n) {
  const std::size_t rounded = (n + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p == nullptr) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
  // Only a request: without transparent huge pages the table keeps small ones.
  ::madvise(p, rounded, MADV_HUGEPAGE);
#endif
  return p;
}

}  // namespace sequence_detail
}  // namespace quvel
