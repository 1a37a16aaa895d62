// Ranking and suppression.
//
// The order of the exchange sort (for i, for j > i: exchange when value(j) >
// value(i)) without its n^2/2 comparisons. Pass i moves the left-to-right
// maxima of positions i..n one step along their chain and puts the highest
// at i. Restricted to the candidates of value v or more, a pass acts as a
// pass of the same sort over that sub-list alone, and within it a candidate
// of value v only moves when it heads the list: it then takes the place of
// the first greater candidate, whatever the greater values are. Following
// the sub-list in window order, the candidates of value v seen so far form a
// queue, and every greater candidate rotates it by one (front to back). So
// each group of equal values is placed by counting the greater candidates
// between its members, group by group from the highest value down.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "search/search.h"

namespace quvel {

namespace {

// Prefix counts over 0..n-1 with single-point additions.
class Fenwick {
 public:
  explicit Fenwick(std::size_t n) : tree_(n + 1, 0) {}
  void fill_ones(std::size_t n) {  // all of 0..n-1 set to 1
    tree_.assign(n + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) tree_[i] = static_cast<int32_t>(i & (~i + 1));
  }
  void add(std::size_t i, int32_t delta) {
    for (++i; i < tree_.size(); i += i & (~i + 1)) tree_[i] += delta;
  }
  int64_t prefix(std::size_t count) const {  // sum over 0..count-1
    int64_t sum = 0;
    for (; count > 0; count &= count - 1) sum += tree_[count];
    return sum;
  }
  // The index holding the (r + 1)-th unit (r 0-based) when all counts are 0 or 1.
  std::size_t find(int64_t r) const {
    std::size_t pos = 0;
    std::size_t step = 1;
    while (step * 2 < tree_.size()) step *= 2;
    for (; step > 0; step /= 2) {
      if (pos + step < tree_.size() && tree_[pos + step] <= r) {
        pos += step;
        r -= tree_[pos];
      }
    }
    return pos;  // 0-based index of the unit
  }

 private:
  std::vector<int32_t> tree_;
};

// Sorts keys whose low 32 bits rise along the table (a candidate's index):
// a stable radix sort of the high 32 bits, a byte at a time from the
// lowest, gives the order of the whole keys without comparing any. A byte
// that all keys share takes no pass.
void sort_indexed_keys(std::vector<uint64_t>& keys) {
  std::vector<uint64_t> sorted(keys.size());
  for (int shift = 32; shift < 64; shift += 8) {
    std::array<std::size_t, 257> next{};  // where each byte's keys go
    for (const uint64_t key : keys) ++next[((key >> shift) & 0xFF) + 1];
    if (std::find(next.begin(), next.end(), keys.size()) != next.end()) continue;
    for (int byte = 0; byte < 256; ++byte) next[byte + 1] += next[byte];
    for (const uint64_t key : keys) sorted[next[(key >> shift) & 0xFF]++] = key;
    keys.swap(sorted);
  }
}

// The plain exchange sort, for values a faster order cannot handle (NaN).
void exchange_sort(std::vector<Candidate>& c) {
  for (std::size_t i = 0; i < c.size(); ++i) {
    for (std::size_t j = i + 1; j < c.size(); ++j) {
      if (c[j].dfn > c[i].dfn) std::swap(c[i], c[j]);
    }
  }
}

}  // namespace

std::vector<Candidate> exchange_order(std::vector<Candidate> candidates) {
  const std::size_t n = candidates.size();
  if (n <= 1) return candidates;
  for (const Candidate& c : candidates) {
    if (std::isnan(c.dfn)) {
      exchange_sort(candidates);
      return candidates;
    }
  }

  // Window order indices, by value from the highest down, then by index:
  // sorted as 64-bit keys, the value's bits in an order that falls as the
  // value rises (-0 taken as 0, with which it ties) above the index, so that
  // the sort reads keys only and never reaches back into the candidates.
  std::vector<uint64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float value = candidates[i].dfn == 0 ? 0.0f : candidates[i].dfn;
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint32_t rising = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    keys[i] = (uint64_t{~rising} << 32) | i;
  }
  sort_indexed_keys(keys);
  std::vector<int32_t> by_value(n);
  for (std::size_t i = 0; i < n; ++i) by_value[i] = static_cast<int32_t>(keys[i] & 0xFFFFFFFFu);

  std::vector<Candidate> sorted;
  sorted.reserve(n);
  Fenwick greater(n);  // candidates of a higher value than the current group
  Fenwick free_slots(1);
  std::vector<int64_t> insert_at;
  std::vector<int32_t> placed;
  for (std::size_t g0 = 0; g0 < n;) {
    std::size_t g1 = g0 + 1;
    while (g1 < n && candidates[by_value[g1]].dfn == candidates[by_value[g0]].dfn) ++g1;
    const std::size_t s = g1 - g0;
    if (s == 1) {
      sorted.push_back(candidates[by_value[g0]]);
    } else {
      // The queue as a list read cyclically from `head`: a rotation moves
      // the head, a new member goes in just before the head.
      insert_at.resize(s);
      int64_t head = 0;
      int64_t seen = 0;  // greater candidates before the previous member
      for (std::size_t m = 0; m < s; ++m) {
        const int64_t before = greater.prefix(static_cast<std::size_t>(by_value[g0 + m]));
        if (m > 0) head = (head + (before - seen)) % static_cast<int64_t>(m);
        seen = before;
        insert_at[m] = head;
        head = (head + 1) % static_cast<int64_t>(m + 1);
      }
      const int64_t after = static_cast<int64_t>(greater.prefix(n)) - seen;
      head = (head + after) % static_cast<int64_t>(s);
      // Final places of the inserted members, the last inserted first.
      placed.assign(s, 0);
      free_slots.fill_ones(s);
      for (std::size_t m = s; m-- > 0;) {
        const std::size_t slot = free_slots.find(insert_at[m]);
        placed[slot] = by_value[g0 + m];
        free_slots.add(slot, -1);
      }
      for (std::size_t r = 0; r < s; ++r) {
        sorted.push_back(candidates[placed[(static_cast<std::size_t>(head) + r) % s]]);
      }
    }
    for (std::size_t m = g0; m < g1; ++m) greater.add(static_cast<std::size_t>(by_value[m]), 1);
    g0 = g1;
  }
  return sorted;
}

std::vector<Candidate> ranksup(std::vector<Candidate> candidates, int32_t min_distance) {
  if (candidates.size() <= 1) return candidates;
  std::vector<Candidate> sorted = exchange_order(std::move(candidates));
  if (min_distance <= 0) return sorted;  // no position lies within a distance of 0 or less

  // Retained candidates lie min_distance or more apart, so a bucket of that
  // width holds at most one, and any retained candidate closer than
  // min_distance to p sits in p's bucket or a neighbouring one.
  const int64_t d = min_distance;
  int64_t low = sorted[0].idp, high = sorted[0].idp;
  for (const Candidate& c : sorted)
    low = std::min<int64_t>(low, c.idp), high = std::max<int64_t>(high, c.idp);
  const int64_t buckets = (high - low) / d + 1;
  const bool dense = buckets <= static_cast<int64_t>(4 * sorted.size() + 1024);
  std::vector<int64_t> dense_slot(dense ? static_cast<std::size_t>(buckets) : 0, INT64_MIN);
  std::unordered_map<int64_t, int64_t> sparse_slot;
  auto retained_in = [&](int64_t b) -> int64_t {
    if (b < 0 || b >= buckets) return INT64_MIN;
    if (dense) return dense_slot[static_cast<std::size_t>(b)];
    const auto it = sparse_slot.find(b);
    return it == sparse_slot.end() ? INT64_MIN : it->second;
  };

  std::size_t npred = 0;
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    const int64_t p = sorted[k].idp;
    const int64_t b = (p - low) / d;
    bool near = false;
    for (int64_t nb = b - 1; nb <= b + 1 && !near; ++nb) {
      const int64_t m = retained_in(nb);
      near = m != INT64_MIN && m - d < p && p < m + d;
    }
    if (near) continue;
    if (dense) {
      dense_slot[static_cast<std::size_t>(b)] = p;
    } else {
      sparse_slot[b] = p;
    }
    sorted[npred++] = sorted[k];
  }
  sorted.resize(npred);
  return sorted;
}

}  // namespace quvel
