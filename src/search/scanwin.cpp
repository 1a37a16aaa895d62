// The window scan: every kWindow-position window scored, block by block.
//
// For a block of windows the five profile rows are formed once over the
// block and kWindow positions more. Then, in two stages:
// 1. For every window, a bound on its value that needs no box position:
//    - the -10 and -35 boxes together with their position tables: the box
//      score plus the table entry of the box offset can be no more than the
//      best over the range's offsets j of (score at j + table entry of j),
//      and no less than the best score plus the smallest entry;
//    - upstream, downstream and spacer, whose ranges move with the boxes, by
//      their maxima over blocks of kGroup positions that cover the union of
//      the ranges of a whole group of kGroup windows (or, for a negative
//      weight, by the maximum over the part common to all of one window's
//      possible ranges);
//    - the spacer-length entry by its extreme over the reachable indexes;
//    - the site sum exactly.
//    Most of the looseness of a plain box bound comes from the position
//    tables, which is why they are bounded jointly with the box scores; the
//    three range features weigh little and are bounded coarsely.
// 2. Only a window whose bound may reach the threshold is scored exactly:
//    its boxes (lowest position among equal scores), its three range maxima
//    and the discriminant.
// The bound is summed in single precision; see `cut` for why comparing it
// with the threshold this way drops no candidate.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "search/internal.h"
#include "search/search.h"

namespace quvel {

using search_detail::columns;
using search_detail::table_at;

namespace {

constexpr int64_t kBlock = 2048;  // windows per block
constexpr int64_t kGroup = 16;    // windows per group, positions per covering block
// Fewer windows than this per part cost more in handing them out than they save.
constexpr int64_t kMinWindowsPerPart = 65536;

// |value| bounds of each profile row and of the position tables.
struct Bounds {
  int64_t row[6] = {};
  int64_t tb10 = 0, tb35 = 0, tbsp = 0;
};

Bounds model_bounds(const Model& model) {
  Bounds b;
  for (int k = 1; k <= 5; ++k) {
    for (int m = 1; m <= columns(model, k); ++m) {
      int64_t widest = 0;
      for (int c = 1; c <= 4; ++c) widest = std::max<int64_t>(widest, std::llabs(model.wm[k][c][m]));
      b.row[k] += widest;
    }
  }
  auto widest = [](const std::array<int32_t, kTableSize + 1>& t) {
    int64_t w = -kUnsetTableEntry;  // an index outside the table reads as unset
    for (int j = 1; j <= kTableSize; ++j) w = std::max<int64_t>(w, std::llabs(t[j]));
    return w;
  };
  b.tb10 = widest(model.tb10);
  b.tb35 = widest(model.tb35);
  b.tbsp = widest(model.tbsp);
  return b;
}

// The same discriminant in single precision, for one feature vector.
inline float approximate_one(const float* c, int count, const float* f) {
  float d = c[count];
  for (int k = 0; k < count; ++k) d += f[k] * c[k];
  return d;
}

// The best score of row over offsets from..from + width - 1 (strictly
// greater replaces, start kNoScore) and its offset; `from` when none.
inline void box_at(const int32_t* row, int64_t from, int64_t width, int32_t& score,
                   int64_t& offset) {
  score = kNoScore;
  offset = from;
  for (int64_t u = from; u < from + width; ++u) {
    const bool better = row[u] > score;
    score = better ? row[u] : score;
    offset = better ? u : offset;
  }
}

// The greater of kNoScore and the highest value of row over offsets s..e.
inline int32_t range_max(const int32_t* row, int64_t s, int64_t e) {
  int32_t best = kNoScore;
  for (int64_t u = s; u <= e; ++u) best = std::max(best, row[u]);
  return best;
}

// The best over j < Width of (row[from + j] + add[j]); exact when T holds
// every sum exactly.
template <int Width, class T>
inline T joint_max(const T* row, int64_t from, const T (&add)[Width]) {
  T m = row[from] + add[0];
#pragma GCC unroll 16
  for (int j = 1; j < Width; ++j) m = std::max(m, row[from + j] + add[j]);
  return m;
}

// What the bound of a window is made of, for a block.
template <class T>
struct BoundTerms {
  const T* floored10;  // rows 1 and 2 raised to kNoScore
  const T* floored35;
  T add10[kBox10Starts], add35[kBox35Starts];  // the box terms' table entries
  float w0, w1, w6;          // weights of the box and site features (0 if unweighted)
  const float* group_part;   // per group of kGroup windows: the other terms
  const float* window_part;  // per window: terms of negative range weights, or null
  const float* site_sum;     // per window: the exact site sum
};

#if defined(__GNUC__) && defined(__x86_64__)
#define QUVEL_SCAN_AVX 1
// The float bound of bound_windows eight windows at a time, for processors
// with AVX (the same operations on wider registers, so the same values);
// returns the number of windows done, a multiple of 8.
__attribute__((target("avx"))) int64_t bound_windows_avx(const BoundTerms<float>& b, int64_t n,
                                                        float* __restrict approx) {
  static_assert(kGroup % 8 == 0);
  __m256 a10[kBox10Starts], a35[kBox35Starts];
#pragma GCC unroll 16
  for (int j = 0; j < kBox10Starts; ++j) a10[j] = _mm256_set1_ps(b.add10[j]);
#pragma GCC unroll 16
  for (int j = 0; j < kBox35Starts; ++j) a35[j] = _mm256_set1_ps(b.add35[j]);
  const __m256 w0 = _mm256_set1_ps(b.w0), w1 = _mm256_set1_ps(b.w1), w6 = _mm256_set1_ps(b.w6);
  int64_t t = 0;
  for (; t + 8 <= n; t += 8) {
    const float* r10 = b.floored10 + t + kBox10From;
    const float* r35 = b.floored35 + t + kBox35From;
    __m256 m10 = _mm256_add_ps(_mm256_loadu_ps(r10), a10[0]);
#pragma GCC unroll 16
    for (int j = 1; j < kBox10Starts; ++j) m10 = _mm256_max_ps(m10, _mm256_add_ps(_mm256_loadu_ps(r10 + j), a10[j]));
    __m256 m35 = _mm256_add_ps(_mm256_loadu_ps(r35), a35[0]);
#pragma GCC unroll 16
    for (int j = 1; j < kBox35Starts; ++j) m35 = _mm256_max_ps(m35, _mm256_add_ps(_mm256_loadu_ps(r35 + j), a35[j]));
    __m256 d = _mm256_set1_ps(b.group_part[t / kGroup]);
    if (b.window_part != nullptr) d = _mm256_add_ps(d, _mm256_loadu_ps(b.window_part + t));
    d = _mm256_add_ps(d, _mm256_mul_ps(m10, w0));
    d = _mm256_add_ps(d, _mm256_mul_ps(m35, w1));
    d = _mm256_add_ps(d, _mm256_mul_ps(_mm256_loadu_ps(b.site_sum + t), w6));
    _mm256_storeu_ps(approx + t, d);
  }
  return t;
}

bool has_avx() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx");
}
#endif

// approx[t] = the bound of window t in single precision, t = 0..n-1.
template <class T>
void bound_windows(const BoundTerms<T>& b, int64_t n, float* __restrict approx) {
  int64_t t = 0;
#if defined(__SSE2__)
  if constexpr (std::is_same_v<T, float>) {
#if defined(QUVEL_SCAN_AVX)
    static const bool avx = has_avx();
    if (avx) t = bound_windows_avx(b, n, approx);
#endif
    // Four windows at a time; a group holds a whole number of them.
    static_assert(kGroup % 4 == 0);
    __m128 a10[kBox10Starts], a35[kBox35Starts];
#pragma GCC unroll 16
    for (int j = 0; j < kBox10Starts; ++j) a10[j] = _mm_set1_ps(b.add10[j]);
#pragma GCC unroll 16
    for (int j = 0; j < kBox35Starts; ++j) a35[j] = _mm_set1_ps(b.add35[j]);
    const __m128 w0 = _mm_set1_ps(b.w0), w1 = _mm_set1_ps(b.w1), w6 = _mm_set1_ps(b.w6);
    for (; t + 4 <= n; t += 4) {
      const float* r10 = b.floored10 + t + kBox10From;
      const float* r35 = b.floored35 + t + kBox35From;
      __m128 m10 = _mm_add_ps(_mm_loadu_ps(r10), a10[0]);
#pragma GCC unroll 16
      for (int j = 1; j < kBox10Starts; ++j) m10 = _mm_max_ps(m10, _mm_add_ps(_mm_loadu_ps(r10 + j), a10[j]));
      __m128 m35 = _mm_add_ps(_mm_loadu_ps(r35), a35[0]);
#pragma GCC unroll 16
      for (int j = 1; j < kBox35Starts; ++j) m35 = _mm_max_ps(m35, _mm_add_ps(_mm_loadu_ps(r35 + j), a35[j]));
      __m128 d = _mm_set1_ps(b.group_part[t / kGroup]);
      if (b.window_part != nullptr) d = _mm_add_ps(d, _mm_loadu_ps(b.window_part + t));
      d = _mm_add_ps(d, _mm_mul_ps(m10, w0));
      d = _mm_add_ps(d, _mm_mul_ps(m35, w1));
      d = _mm_add_ps(d, _mm_mul_ps(_mm_loadu_ps(b.site_sum + t), w6));
      _mm_storeu_ps(approx + t, d);
    }
  }
#endif
  for (; t < n; ++t) {
    float d = b.group_part[t / kGroup];
    if (b.window_part != nullptr) d += b.window_part[t];
    d += static_cast<float>(joint_max(b.floored10, t + kBox10From, b.add10)) * b.w0;
    d += static_cast<float>(joint_max(b.floored35, t + kBox35From, b.add35)) * b.w1;
    d += b.site_sum[t] * b.w6;
    approx[t] = d;
  }
}

#if defined(QUVEL_SCAN_AVX)
// raise_to_no_score for floats, eight at a time; returns the count done.
__attribute__((target("avx"))) int64_t raise_to_no_score_avx(const int32_t* __restrict row, int64_t n,
                                                            float* __restrict out) {
  const __m256 floor = _mm256_set1_ps(static_cast<float>(kNoScore));
  int64_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
    _mm256_storeu_ps(out + x, _mm256_max_ps(_mm256_cvtepi32_ps(v), floor));
  }
  return x;
}
#endif

// out[x] = max(row[x], kNoScore) as T, x = 0..n-1.
template <class T>
void raise_to_no_score(const int32_t* __restrict row, int64_t n, T* __restrict out) {
  int64_t x = 0;
#if defined(__SSE2__)
  if constexpr (std::is_same_v<T, float>) {
#if defined(QUVEL_SCAN_AVX)
    static const bool avx = has_avx();
    if (avx) x = raise_to_no_score_avx(row, n, out);
#endif
    const __m128 floor = _mm_set1_ps(static_cast<float>(kNoScore));
    for (; x + 4 <= n; x += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      _mm_storeu_ps(out + x, _mm_max_ps(_mm_cvtepi32_ps(v), floor));
    }
  }
#endif
  for (; x < n; ++x) out[x] = static_cast<T>(std::max(row[x], kNoScore));
}

// The maximum of row over each block of kGroup positions, raised to kNoScore,
// for blocks 0..blocks-1.
template <class T>
void cover_maxima(const int32_t* __restrict row, int64_t blocks, T* __restrict out) {
  int64_t b = 0;
#if defined(__SSE2__)
  if constexpr (std::is_same_v<T, float>) {
    static_assert(kGroup == 16);
    const __m128 floor = _mm_set1_ps(static_cast<float>(kNoScore));
    for (; b < blocks; ++b) {
      const int32_t* r = row + b * kGroup;
      auto load = [r](int q) {
        return _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 4 * q)));
      };
      __m128 m = _mm_max_ps(_mm_max_ps(load(0), load(1)), _mm_max_ps(load(2), load(3)));
      m = _mm_max_ps(m, floor);
      m = _mm_max_ps(m, _mm_movehl_ps(m, m));
      m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
      out[b] = _mm_cvtss_f32(m);
    }
  }
#endif
  for (; b < blocks; ++b) {
    int32_t m = kNoScore;
    for (int64_t u = 0; u < kGroup; ++u) m = std::max(m, row[b * kGroup + u]);
    out[b] = static_cast<T>(m);
  }
}

template <class T>
std::vector<Candidate> scan(const Model& model, const Profiles& profiles,
                            const Occurrences& occurrences, float threshold, int64_t first_window,
                            int64_t last_window) {
  std::vector<Candidate> candidates;
  const int lm1 = columns(model, 1), lm2 = columns(model, 2);
  const int lm3 = columns(model, 3), lm4 = columns(model, 4);
  const search_detail::Coefficients coef = search_detail::coefficients(model);
  const int count = coef.count;
  const float* c = coef.value.data();

  if (count == 0) {
    // Every window has the constant term as its value.
    const float features[7] = {};
    const float value = df(features, c, 0);
    if (value >= threshold) {
      candidates.reserve(static_cast<std::size_t>(last_window - first_window + 1));
      for (int64_t i = first_window; i <= last_window; ++i) {
        candidates.push_back(Candidate{static_cast<int32_t>(i + kStartOffset), value});
      }
    }
    return candidates;
  }

  // Which features count, their weights (0 for the others), and the side of
  // each bound (upper for a weight of 0 or more, lower for a negative one).
  bool weighted[7] = {};
  bool upper[7] = {};
  float weight[7] = {};
  for (int k = 0; k < 7; ++k) {
    weighted[k] = k < count;
    upper[k] = k < count && c[k] >= 0;
    weight[k] = k < count ? c[k] : 0.0f;
  }

  // The box terms: the entries of tb10 and tb35 over the box offsets for an
  // upper bound, their smallest for a lower one.
  T add10[kBox10Starts], add35[kBox35Starts];
  {
    const int64_t first10 = table_index(kBox10From), first35 = table_index(kBox35From);
    int32_t low10 = model.tb10[first10], low35 = model.tb35[first35];
    for (int j = 0; j < kBox10Starts; ++j) low10 = std::min(low10, model.tb10[first10 + j]);
    for (int j = 0; j < kBox35Starts; ++j) low35 = std::min(low35, model.tb35[first35 + j]);
    for (int j = 0; j < kBox10Starts; ++j) add10[j] = static_cast<T>(upper[0] ? model.tb10[first10 + j] : low10);
    for (int j = 0; j < kBox35Starts; ++j) add35[j] = static_cast<T>(upper[1] ? model.tb35[first35 + j] : low35);
  }
  // tbsp at ip10 - ip35 - lm(2), over every pair of box offsets.
  const int spacer_from = kBox10From - kBox35To - lm2, spacer_to = kBox10To - kBox35From - lm2;
  double tbsp_bound = table_at(model.tbsp, spacer_from);
  for (int j = spacer_from; j <= spacer_to; ++j) {
    const double e = table_at(model.tbsp, j);
    tbsp_bound = upper[5] ? std::max(tbsp_bound, e) : std::min(tbsp_bound, e);
  }

  // The upstream, downstream and spacer ranges over the box starts (ip35 - i
  // in kBox35From..kBox35To, ip10 - i in kBox10From..kBox10To): the union of a window's possible ranges
  // (`long`) and the part common to all of them (`short`), as first offset
  // and width.
  struct Range {
    int k;  // feature index 2..4, profile row k + 1
    int64_t long_from, long_width, short_from, short_width;
  };
  // Upstream: starts 0 .. o35 - lm3; downstream: o10 + lm1 - 1 .. an end on
  // kDownstreamTo; spacer: o35 + lm2 - 1 .. o10 - 1 (o10, o35 the box offsets).
  auto range = [](int k, int64_t long_from, int64_t long_to, int64_t short_from, int64_t short_to) {
    return Range{k, long_from, long_to - long_from + 1, short_from, short_to - short_from + 1};
  };
  const int64_t last_downstream = kDownstreamTo + 1 - lm4;
  const Range ranges[3] = {
      range(2, 0, kBox35To - lm3, 0, kBox35From - lm3),
      range(3, kBox10From + lm1 - 1, last_downstream, kBox10To + lm1 - 1, last_downstream),
      range(4, kBox35From + lm2 - 1, kBox10To - 1, kBox35To + lm2 - 1, kBox10From - 1),
  };
  bool any_short = false;
  int first_short = 0;  // the first range feature of negative weight
  for (const Range& r : ranges) {
    if (weighted[r.k] && !upper[r.k] && !any_short) first_short = r.k;
    any_short = any_short || (weighted[r.k] && !upper[r.k]);
  }

  bool finite = true;
  for (int k = 0; k <= count; ++k) finite = finite && std::isfinite(c[k]);
  const Bounds bounds = model_bounds(model);
  const int64_t no_score = -kNoScore;
  const double feature_bound[6] = {
      static_cast<double>(std::max(bounds.row[1], no_score) + bounds.tb10),
      static_cast<double>(std::max(bounds.row[2], no_score) + bounds.tb35),
      static_cast<double>(std::max(bounds.row[3], no_score)),
      static_cast<double>(std::max(bounds.row[4], no_score)),
      static_cast<double>(std::max(bounds.row[5], no_score)),
      static_cast<double>(bounds.tbsp),
  };
  // Below this a value is provably under the threshold.
  const double below = threshold == -std::numeric_limits<float>::infinity()
                           ? -std::numeric_limits<double>::infinity()
                           : std::nextafter(threshold, -std::numeric_limits<float>::infinity());

  const int64_t block = std::min(kBlock, last_window - first_window + 1);
  // Rows are formed over whole covering blocks past the last window's end.
  const int64_t most = (block + kWindow + 2 * kGroup - 1) / kGroup * kGroup;
  const int64_t most_groups = (block + kGroup - 1) / kGroup;
  std::vector<int32_t> row_store[5];
  for (auto& r : row_store) r.assign(most, 0);
  const std::array<int32_t*, 5> rows = {row_store[0].data(), row_store[1].data(),
                                        row_store[2].data(), row_store[3].data(),
                                        row_store[4].data()};
  std::vector<T> floored10(most), floored35(most);  // rows 1 and 2 raised to kNoScore
  std::vector<T> cover_max(most / kGroup);          // a range row's covering-block maxima
  std::vector<T> group_max(most_groups);            // a range feature's bound per group
  std::vector<float> group_part(most_groups);
  // Per window: the terms of negative range weights, the site sum (kept 0
  // outside the windows a site reaches), and the bound.
  std::vector<float> window_part(any_short ? block : 0, 0.0f);
  std::vector<float> site_sum(block, 0.0f), approx(block, 0.0f);
  std::vector<int64_t> site(most, 0);  // site scores by start, 0 between blocks
  std::vector<std::pair<int64_t, int64_t>> site_spans;

  BoundTerms<T> terms{};
  terms.floored10 = floored10.data();
  terms.floored35 = floored35.data();
  for (int j = 0; j < kBox10Starts; ++j) terms.add10[j] = add10[j];
  for (int j = 0; j < kBox35Starts; ++j) terms.add35[j] = add35[j];
  terms.w0 = weight[0];
  terms.w1 = weight[1];
  terms.w6 = weight[6];
  terms.group_part = group_part.data();
  terms.window_part = any_short ? window_part.data() : nullptr;
  terms.site_sum = site_sum.data();

  const std::vector<int32_t>& matched = occurrences.positions();
  auto next_match = std::lower_bound(matched.begin(), matched.end(), first_window);

  for (int64_t i0 = first_window; i0 <= last_window; i0 += kBlock) {
    const int64_t n = std::min(kBlock, last_window - i0 + 1);
    const int64_t groups = (n + kGroup - 1) / kGroup;
    const int64_t span = (n + kWindow + 2 * kGroup - 1) / kGroup * kGroup;
    profiles.fill_rows(i0, span, rows);

    // Stage 1: the bounds of every window of the block. Rows 1 and 2 of an
    // unweighted box stay 0 and weigh nothing.
    if (weighted[0]) raise_to_no_score(rows[0], span, floored10.data());
    if (weighted[1]) raise_to_no_score(rows[1], span, floored35.data());

    // The terms common to a group: the constant, the spacer length and the
    // upper bounds of the range features, from maxima over covering blocks
    // (a range of no position gives kNoScore, as the scan does).
    const float constant_part =
        weighted[5] ? c[count] + static_cast<float>(tbsp_bound) * weight[5] : c[count];
    std::fill(group_part.begin(), group_part.begin() + groups, constant_part);
    for (const Range& r : ranges) {
      if (!weighted[r.k] || !upper[r.k]) continue;
      const int32_t* row = rows[r.k];
      if (r.long_width < 1) {
        for (int64_t g = 0; g < groups; ++g) group_part[g] += static_cast<float>(kNoScore) * weight[r.k];
        continue;
      }
      cover_maxima(row, span / kGroup, cover_max.data());
      const int64_t first = r.long_from / kGroup;
      const int64_t last = (kGroup - 1 + r.long_from + r.long_width - 1) / kGroup;
      // Block by block over all groups at once (vectorised).
      T* __restrict m = group_max.data();
      const T* __restrict cover = cover_max.data();
      for (int64_t g = 0; g < groups; ++g) m[g] = cover[g + first];
      for (int64_t b = first + 1; b <= last; ++b) {
        for (int64_t g = 0; g < groups; ++g) m[g] = std::max(m[g], cover[g + b]);
      }
      for (int64_t g = 0; g < groups; ++g) group_part[g] += static_cast<float>(m[g]) * weight[r.k];
    }
    if (any_short) {
      // Negative weights: the maximum over the offsets every possible range
      // of the window holds, a lower bound of the feature.
      for (const Range& r : ranges) {
        if (!weighted[r.k] || upper[r.k]) continue;
        const int32_t* row = rows[r.k];
        for (int64_t t = 0; t < n; ++t) {
          const int32_t m = range_max(row, t + r.short_from, t + r.short_from + r.short_width - 1);
          window_part[t] = (r.k == first_short ? 0.0f : window_part[t]) + static_cast<float>(m) * weight[r.k];
        }
      }
    }

    // Site scores by start, offsets 0 .. n + kSiteSumTo - 1 of the block; the
    // site sum of each window is exact. Windows that no site reaches keep 0;
    // the others are summed over each cluster of site starts (starts at most
    // kSiteSumTo apart).
    while (next_match != matched.end() && *next_match < i0) ++next_match;
    double site_bound = 0;  // bounds |xf(7)| in the block
    site_spans.clear();
    if (weighted[6]) {
      for (auto it = next_match; it != matched.end() && *it < i0 + n + kSiteSumTo; ++it) {
        site[*it - i0] = occurrences.score_at(*it);
        site_bound += std::fabs(static_cast<double>(site[*it - i0]));
      }
      auto it = next_match;
      while (it != matched.end() && *it < i0 + n + kSiteSumTo) {
        auto last = it;
        while (last + 1 != matched.end() && last[1] < i0 + n + kSiteSumTo && last[1] - *last <= kSiteSumTo) ++last;
        const int64_t from = std::max<int64_t>(0, *it - i0 - kSiteSumTo);
        const int64_t to = std::min<int64_t>(n - 1, *last - i0);
        // The sum only changes where a site enters a window (window t =
        // start - kSiteSumTo) or leaves it (t = start + 1): constant runs between.
        auto enter = it, leave = it;
        int64_t sum = 0;
        for (int64_t t = from; t <= to;) {
          for (; enter <= last && *enter - i0 - kSiteSumTo <= t; ++enter) sum += site[*enter - i0];
          for (; leave <= last && *leave - i0 + 1 <= t; ++leave) sum -= site[*leave - i0];
          int64_t next = to + 1;
          if (enter <= last) next = std::min<int64_t>(next, *enter - i0 - kSiteSumTo);
          if (leave <= last) next = std::min<int64_t>(next, *leave - i0 + 1);
          std::fill(site_sum.begin() + t, site_sum.begin() + next, static_cast<float>(sum));
          t = next;
        }
        site_spans.emplace_back(from, to);
        it = last + 1;
      }
    }

    bound_windows(terms, n, approx.data());

    // The single-precision bound is formed from at most 8 terms (the
    // constant and 7 weighted features) by at most 7 conversions of a term
    // to single precision, 7 products and 7 additions, each rounded to
    // nearest. Each rounding changes the result by at most 2^-24 times the
    // magnitude of what it rounds, which is at most the sum of the terms'
    // magnitudes (at most `magnitude`, to a factor 1 + 2^-20), so the
    // computed bound differs from the exact sum of its terms by less than
    // 2^-19 magnitude, plus 2^-140 for products that fall below the normal
    // range; the extended sum of a window's own terms differs from theirs by
    // far less. The bound's terms are each at least the window's own (as
    // real numbers), so a window whose bound lies below `cut` has an
    // extended value below `below`, which rounds under the threshold. The
    // margin, 2^-18 (magnitude + |below|) + 2^-140, also covers the rounding
    // of `cut`. Below 2^100 no single-precision product or sum can overflow.
    double magnitude = std::fabs(static_cast<double>(c[count]));
    for (int k = 0; k < count; ++k) {
      magnitude += (k < 6 ? feature_bound[k] : site_bound) * std::fabs(static_cast<double>(c[k]));
    }
    float cut = -std::numeric_limits<float>::infinity();
    if (finite && below > -std::numeric_limits<double>::infinity() && magnitude < 0x1p100) {
      cut = static_cast<float>(below - 0x1p-18 * (magnitude + std::fabs(below)) - 0x1p-140);
    }

    // Stage 2: the windows that may reach the threshold, scored exactly.
    for (int64_t t = 0; t < n; ++t) {
#if defined(__SSE2__)
      // Four windows at a time while all four lie below the cut (a NaN
      // bound is no proof and stops the skip).
      const __m128 below_cut = _mm_set1_ps(cut);
      while (t + 4 <= n && _mm_movemask_ps(_mm_cmpnlt_ps(_mm_loadu_ps(&approx[t]), below_cut)) == 0) {
        t += 4;
      }
      if (t >= n) break;
#endif
      if (approx[t] < cut) continue;
      int32_t v10, v35;
      int64_t u10, u35;
      box_at(rows[0], t + kBox10From, kBox10Starts, v10, u10);
      box_at(rows[1], t + kBox35From, kBox35Starts, v35, u35);
      const int64_t o10 = u10 - t, o35 = u35 - t;
      float f[7] = {};
      f[0] = static_cast<float>(int64_t{v10} + model.tb10[table_index(o10)]);
      f[1] = static_cast<float>(int64_t{v35} + model.tb35[table_index(o35)]);
      // Upstream: starts i .. ip35 - lm3; downstream: the last letter of the
      // -10 box .. an end on i + kDownstreamTo; spacer: the last letter of the -35 box
      // .. just before the -10 box.
      if (weighted[2]) f[2] = static_cast<float>(range_max(rows[2], t, u35 - lm3));
      if (weighted[3]) f[3] = static_cast<float>(range_max(rows[3], u10 + lm1 - 1, t + kDownstreamTo + 1 - lm4));
      if (weighted[4]) f[4] = static_cast<float>(range_max(rows[4], u35 + lm2 - 1, u10 - 1));
      f[5] = static_cast<float>(table_at(model.tbsp, o10 - o35 - lm2));
      f[6] = weighted[6] ? site_sum[t] : 0.0f;
      if (approximate_one(c, count, f) < cut) continue;
      const float value = df(f, c, count);
      if (value >= threshold) {
        candidates.push_back(Candidate{static_cast<int32_t>(i0 + t + kStartOffset), value});
      }
    }

    // Back to 0 for the next block.
    for (const auto& [from, to] : site_spans) std::fill(site_sum.begin() + from, site_sum.begin() + to + 1, 0.0f);
    for (auto it = next_match; it != matched.end() && *it < i0 + n + kSiteSumTo; ++it) site[*it - i0] = 0;
  }
  return candidates;
}

}  // namespace

std::vector<Candidate> scanwin(const Model& model, const Sequence& sequence,
                               const Profiles& profiles, const Occurrences& occurrences,
                               float threshold) {
  Workers one;
  return scanwin(model, sequence, profiles, occurrences, threshold, one);
}

std::vector<Candidate> scanwin(const Model& model, const Sequence& sequence,
                               const Profiles& profiles, const Occurrences& occurrences,
                               float threshold, Workers& workers) {
  const int64_t windows = static_cast<int64_t>(sequence.lseq) - (kWindow - 1);
  if (windows < 1 || std::isnan(threshold)) return {};
  // Bounds in float when every profile value and every box bound is exact
  // in it (any model whose weights and tables fit the fields of its files),
  // else in double, exact for all of them.
  const Bounds b = model_bounds(model);
  const int64_t exact = int64_t{1} << 24;
  const int64_t box10 = std::max<int64_t>(b.row[1], -kNoScore) + b.tb10;
  const int64_t box35 = std::max<int64_t>(b.row[2], -kNoScore) + b.tb35;
  bool fits_float = box10 <= exact && box35 <= exact;
  for (int k = 1; k <= 5; ++k) fits_float = fits_float && b.row[k] <= exact;
  // Stretches of whole blocks, one per part, scanned side by side; their
  // candidates in window order are the whole scan's.
  const int parts = part_count(workers, windows, kMinWindowsPerPart);
  const int64_t blocks = (windows + kBlock - 1) / kBlock;
  std::vector<std::vector<Candidate>> found(static_cast<std::size_t>(parts));
  workers.run(parts, [&](int part) {
    const int64_t first = 1 + blocks * part / parts * kBlock;
    const int64_t last = std::min(windows, blocks * (part + 1) / parts * kBlock);
    if (first > last) return;
    found[part] = fits_float ? scan<float>(model, profiles, occurrences, threshold, first, last)
                             : scan<double>(model, profiles, occurrences, threshold, first, last);
  });
  if (parts == 1) return std::move(found[0]);
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  std::vector<Candidate> candidates;
  candidates.reserve(total);
  for (const auto& f : found) candidates.insert(candidates.end(), f.begin(), f.end());
  return candidates;
}

}  // namespace quvel
