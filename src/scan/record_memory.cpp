#include "scan/record_memory.h"

#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "scan/significance.h"

namespace quvel::scan {

namespace {

// Room for a record's letters mapped ahead of its reading: at most this,
// and none for less than kMappedFrom, whose pages cost less than waking the
// threads to map them.
constexpr std::size_t kMappedAhead = std::size_t{256} << 20;
constexpr std::size_t kMappedFrom = std::size_t{1} << 20;

// Maps the pages of tables ahead of the thread that fills them: each helper
// takes the next stretch of pages until all are done or the filling stops.
// Mapping neither reads nor writes the tables' bytes, so it is safe beside
// the filling, and harmless on a table that the filling has moved.
class PageMapper {
 public:
  void add(const void* data, std::size_t size) {
#if defined(MADV_POPULATE_WRITE)
    constexpr uintptr_t kStretch = uintptr_t{1} << 18;  // a multiple of any page size
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<uintptr_t>(data);
    const uintptr_t end = (base + size) / page * page;
    for (uintptr_t at = (base + page - 1) / page * page; at < end; at += kStretch) {
      stretches_.push_back({at, std::min(end, at + kStretch)});
    }
#else
    (void)data;
    (void)size;
#endif
  }

  void map() {
#if defined(MADV_POPULATE_WRITE)
    while (!stopped_.load()) {
      const std::size_t k = next_.fetch_add(1);
      if (k >= stretches_.size()) return;
      // A refusal (an older system) leaves the pages to be mapped as written.
      ::madvise(reinterpret_cast<void*>(stretches_[k].first),
                stretches_[k].second - stretches_[k].first, MADV_POPULATE_WRITE);
    }
#endif
  }

  void stop() { stopped_.store(true); }

 private:
  std::vector<std::pair<uintptr_t, uintptr_t>> stretches_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace

void keep_freed_tables() {
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  constexpr int kMappedFrom = 32 << 20;  // the allocator's own upper bound for the threshold
  constexpr int kTrimmedFrom = 64 << 20;
  mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  mallopt(M_TRIM_THRESHOLD, kTrimmedFrom);
#endif
}

std::size_t RecordMemory::mapped_ahead(std::size_t letters_bound) const {
  if (workers_.threads() == 1) return 0;
  const std::size_t room = std::min(letters_bound, kMappedAhead);
  // The first long record is mapped as far as its room.
  const std::size_t mapped = last_long_ > 0 ? std::min(room, 2 * last_long_) : room;
  return mapped < kMappedFrom ? 0 : mapped;
}

bool RecordMemory::read_into_room(std::string& letters, std::size_t letters_bound,
                                  const std::function<bool()>& read) {
  const std::size_t mapped = mapped_ahead(letters_bound);
  if (mapped == 0) return read();
  // The null likely to follow: the tables its parts scan chunks in.
  const bool new_null_rooms = null_rooms_.empty() && reserve_null_rooms();
  try {
    letters.reserve(std::min(letters_bound, kMappedAhead));
  } catch (const std::bad_alloc&) {
    return read();  // no room at once: the letters grow as usual
  }
  PageMapper pages;
  pages.add(letters.data(), mapped);
  if (new_null_rooms) {
    for (const Sequence& r : null_rooms_) pages.add(r.se.data(), r.se.capacity());
  }
  bool found = false;
  workers_.run(workers_.threads(), [&](int part) {
    if (part > 0) return pages.map();
    struct Stop {
      PageMapper& pages;
      ~Stop() { pages.stop(); }
    } stop{pages};
    found = read();
  });
  return found;
}

std::span<Sequence> RecordMemory::take_null_rooms() {
  if (null_rooms_.empty() && workers_.threads() > 1) reserve_null_rooms();
  return null_rooms_;
}

bool RecordMemory::reserve_null_rooms() {
  try {
    const std::size_t chunk = static_cast<std::size_t>(kNullChunkLetters) + 1 + kSequencePad;
    null_rooms_.resize(static_cast<std::size_t>(std::min(workers_.threads(), kNullChunks)));
    for (Sequence& r : null_rooms_) r.se.reserve(chunk);
    return true;
  } catch (const std::bad_alloc&) {
    null_rooms_.clear();
    return false;
  }
}

}  // namespace quvel::scan
