// The window scan: every 80-position window scored, block by block.
//
// For a block of windows the five profile rows are formed once over the
// block and 80 positions more. Then, in two stages:
// 1. For every window, a bound on its value that needs no box position:
//    the -10 and -35 box scores are maxima over fixed ranges; upstream,
//    downstream and spacer are bounded by their maxima over the union of
//    their possible ranges (or, for a negative weight, over the part common
//    to all of them); the table entries by their extremes over the reachable
//    indexes; the site sum is exact. All of these are maxima over fixed
//    widths, formed for the whole block from maxima over 2^j positions.
// 2. Only a window whose bound may reach the threshold is scored exactly:
//    its boxes (lowest position among equal scores), its three range maxima
//    (two look-ups in the 2^j maxima) and the discriminant.
// The bound is summed in single precision; see `cut` for why comparing it
// with the threshold this way drops no candidate.
#include <cmath>
#include <cstdlib>
#include <limits>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "search/internal.h"
#include "search/search.h"

namespace quvel {

using search_detail::columns;
using search_detail::table_at;

namespace {

constexpr int64_t kBlock = 2048;

// floor(log2(len)) for len = 1..63.
constexpr std::array<int8_t, 64> kLog2 = [] {
  std::array<int8_t, 64> lg{};
  for (int len = 2; len < 64; ++len) lg[len] = static_cast<int8_t>(lg[len / 2] + 1);
  return lg;
}();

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
    int64_t w = 100;  // an index outside the table reads -100
    for (int j = 1; j <= kTableSize; ++j) w = std::max<int64_t>(w, std::llabs(t[j]));
    return w;
  };
  b.tb10 = widest(model.tb10);
  b.tb35 = widest(model.tb35);
  b.tbsp = widest(model.tbsp);
  return b;
}

// Maxima of one profile row over 2^j offsets, all raised to kNoScore (the
// start of every running maximum).
template <class T>
class Levels {
 public:
  Levels(int top, int64_t span) : level_(top + 1, std::vector<T>(span, T{})) {}

  void build(const int32_t* row, int64_t span) {
    T* base = level_[0].data();
    const T floor = static_cast<T>(kNoScore);
    for (int64_t x = 0; x < span; ++x) base[x] = std::max(static_cast<T>(row[x]), floor);
    for (std::size_t j = 1; j < level_.size(); ++j) {
      const T* in = level_[j - 1].data();
      T* out = level_[j].data();
      const int64_t half = int64_t{1} << (j - 1);
      const int64_t valid = span - (int64_t{1} << j) + 1;
      for (int64_t x = 0; x < valid; ++x) out[x] = std::max(in[x], in[x + half]);
    }
  }

  // out[t] = the maximum over offsets t + from .. t + from + width - 1 plus
  // `add`, for t = 0..n-1 (width 1..2^(top + 1)); kNoScore for width < 1.
  // The sum is an integer that T holds exactly.
  void window_max(int64_t from, int64_t width, T add, int64_t n, float* __restrict out) const {
    if (width < 1) {
      std::fill(out, out + n, static_cast<float>(kNoScore));
      return;
    }
    const int j = kLog2[width];
    const T* a = level_[j].data() + from;
    const T* b = a + (width - (int64_t{1} << j));
    for (int64_t t = 0; t < n; ++t) out[t] = static_cast<float>(std::max(a[t], b[t]) + add);
  }

  // The maximum over offsets s..e (at least kNoScore; kNoScore when empty).
  T range_max(int64_t s, int64_t e) const {
    const int64_t len = e - s + 1;
    if (len < 1) return static_cast<T>(kNoScore);
    const int j = kLog2[len];
    return std::max(level_[j][s], level_[j][e - (int64_t{1} << j) + 1]);
  }

  const T* base() const { return level_[0].data(); }

 private:
  std::vector<std::vector<T>> level_;
};

int floor_log2(int64_t v) { return v < 1 ? 0 : kLog2[std::min<int64_t>(v, 63)]; }

// approx[t] = the discriminant of the feature vectors x[.][t] in single
// precision, summed in the order of df (vectorised over t).
template <int Count>
void approximate(const search_detail::Coefficients& coef, const float* const (&x)[7], int64_t n,
                 float* __restrict approx) {
  const float c0 = coef.value[0], c1 = coef.value[1], c2 = coef.value[2], c3 = coef.value[3];
  const float c4 = coef.value[4], c5 = coef.value[5], c6 = coef.value[6];
  const float constant = coef.value[Count];
  const float* __restrict x0 = x[0];
  const float* __restrict x1 = x[1];
  const float* __restrict x2 = x[2];
  const float* __restrict x3 = x[3];
  const float* __restrict x4 = x[4];
  const float* __restrict x5 = x[5];
  const float* __restrict x6 = x[6];
  for (int64_t t = 0; t < n; ++t) {
    float d = constant;
    if constexpr (Count > 0) d += x0[t] * c0;
    if constexpr (Count > 1) d += x1[t] * c1;
    if constexpr (Count > 2) d += x2[t] * c2;
    if constexpr (Count > 3) d += x3[t] * c3;
    if constexpr (Count > 4) d += x4[t] * c4;
    if constexpr (Count > 5) d += x5[t] * c5;
    if constexpr (Count > 6) d += x6[t] * c6;
    approx[t] = d;
  }
}

using Approximate = void (*)(const search_detail::Coefficients&, const float* const (&)[7],
                             int64_t, float*);
constexpr Approximate kApproximate[8] = {approximate<0>, approximate<1>, approximate<2>,
                                         approximate<3>, approximate<4>, approximate<5>,
                                         approximate<6>, approximate<7>};

// The same for one feature vector.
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

template <class T>
std::vector<Candidate> scan(const Model& model, const Profiles& profiles,
                            const Occurrences& occurrences, float threshold, int64_t windows) {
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
      candidates.reserve(static_cast<std::size_t>(windows));
      for (int64_t i = 1; i <= windows; ++i) {
        candidates.push_back(Candidate{static_cast<int32_t>(i + 60), value});
      }
    }
    return candidates;
  }

  // Which features count, and the side of each bound (upper for a weight
  // of 0 or more, lower for a negative one).
  bool weighted[7] = {};
  bool upper[7] = {};
  for (int k = 0; k < 7; ++k) weighted[k] = k < count, upper[k] = k < count && c[k] >= 0;

  // Extremes of the table entries the boxes can reach: tb10 at 40..49, tb35
  // at 21..29, tbsp at ip10 - ip35 - lm(2) = 11 - lm(2) .. 28 - lm(2).
  auto extreme = [](const std::array<int32_t, kTableSize + 1>& t, int from, int to, bool top) {
    int64_t e = table_at(t, from);
    for (int j = from; j <= to; ++j) {
      e = top ? std::max<int64_t>(e, table_at(t, j)) : std::min<int64_t>(e, table_at(t, j));
    }
    return static_cast<double>(e);
  };
  const double tb10_bound = extreme(model.tb10, 40, 49, upper[0]);
  const double tb35_bound = extreme(model.tb35, 21, 29, upper[1]);
  const float tbsp_bound = static_cast<float>(extreme(model.tbsp, 11 - lm2, 28 - lm2, upper[5]));

  // Longest upstream, downstream and spacer ranges (box starts ip35 - i in
  // 20..28, ip10 - i in 39..48); the bounds use these widths and those of
  // the shortest ranges.
  const int64_t up_long = 29 - lm3, up_short = 21 - lm3;
  const int64_t down_long = 42 - lm1 - lm4, down_short = 33 - lm1 - lm4;
  const int64_t spacer_long = 29 - lm2, spacer_short = 12 - lm2;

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

  const int64_t block = std::min(kBlock, windows);
  const int64_t most = block + kWindow;  // the largest span of a block
  std::vector<int32_t> row_store[5];
  for (auto& r : row_store) r.assign(most, 0);
  const std::array<int32_t*, 5> rows = {row_store[0].data(), row_store[1].data(),
                                        row_store[2].data(), row_store[3].data(),
                                        row_store[4].data()};
  Levels<T> box10(3, most), box35(3, most);  // widths 10 and 9
  Levels<T> up(floor_log2(up_long), most), down(floor_log2(down_long), most);
  Levels<T> spa(floor_log2(spacer_long), most);
  std::vector<int64_t> site(most, 0);
  std::vector<float> bound_store[7];
  for (auto& b : bound_store) b.assign(block, 0.0f);
  float* const bound[7] = {bound_store[0].data(), bound_store[1].data(), bound_store[2].data(),
                           bound_store[3].data(), bound_store[4].data(), bound_store[5].data(),
                           bound_store[6].data()};
  std::vector<float> approx(block, 0.0f);

  const std::vector<int32_t>& matched = occurrences.positions();
  auto next_match = matched.begin();

  for (int64_t i0 = 1; i0 <= windows; i0 += kBlock) {
    const int64_t n = std::min(kBlock, windows - i0 + 1);
    const int64_t span = n + kWindow;
    profiles.fill_rows(i0, span, rows);

    // Stage 1: the bounds of every window of the block.
    if (weighted[0]) {
      box10.build(rows[0], span);
      box10.window_max(39, 10, static_cast<T>(tb10_bound), n, bound[0]);
    }
    if (weighted[1]) {
      box35.build(rows[1], span);
      box35.window_max(20, 9, static_cast<T>(tb35_bound), n, bound[1]);
    }
    struct Range {
      int k;
      Levels<T>* levels;
      const int32_t* row;
      int64_t long_from, long_width, short_from, short_width;
    };
    const Range ranges[3] = {
        {2, &up, rows[2], 0, up_long, 0, up_short},
        {3, &down, rows[3], 38 + lm1, down_long, 47 + lm1, down_short},
        {4, &spa, rows[4], 19 + lm2, spacer_long, 27 + lm2, spacer_short},
    };
    for (const Range& r : ranges) {
      if (!weighted[r.k]) continue;
      r.levels->build(r.row, span);
      if (upper[r.k]) {
        r.levels->window_max(r.long_from, r.long_width, T{0}, n, bound[r.k]);
      } else {
        r.levels->window_max(r.short_from, r.short_width, T{0}, n, bound[r.k]);
      }
    }
    if (weighted[5]) std::fill(bound[5], bound[5] + n, tbsp_bound);

    // Site scores by start, offsets 0 .. n + 70 of the block; the site sum
    // of each window is exact.
    std::fill(site.begin(), site.begin() + n + 71, 0);
    while (next_match != matched.end() && *next_match < i0) ++next_match;
    double site_bound = 0;  // bounds |xf(7)| in the block
    for (auto it = next_match; it != matched.end() && *it < i0 + n + 71; ++it) {
      site[*it - i0] = occurrences.score_at(*it);
      site_bound += std::fabs(static_cast<double>(site[*it - i0]));
    }
    if (weighted[6]) {
      // Windows that no site reaches keep 0; the others are summed over
      // each cluster of site starts (starts at most 71 apart).
      std::fill(bound[6], bound[6] + n, 0.0f);
      auto it = next_match;
      while (it != matched.end() && *it < i0 + n + 71) {
        auto last = it;
        while (last + 1 != matched.end() && last[1] < i0 + n + 71 && last[1] - *last <= 71) ++last;
        const int64_t from = std::max<int64_t>(0, *it - i0 - 71);
        const int64_t to = std::min<int64_t>(n - 1, *last - i0);
        int64_t site_sum = 0;
        for (int64_t u = from; u < from + 71; ++u) site_sum += site[u];
        for (int64_t t = from; t <= to; ++t) {
          site_sum += site[t + 71];
          bound[6][t] = static_cast<float>(site_sum);
          site_sum -= site[t];
        }
        it = last + 1;
      }
    }

    // The single-precision sum of the bound's terms differs from their
    // exact sum by at most 8 * 2^-24 (count <= 7 products and additions)
    // times the sum of the terms' magnitudes (at most `magnitude`), plus
    // 2^-140 for products that fall below the normal range; the extended
    // sum of a window's own terms differs from theirs by far less. The
    // bound's terms are each at least the window's own (as real numbers),
    // so a window whose bound lies below `cut` has an extended value below
    // `below`, which rounds under the threshold. The margin, 2^-19
    // (magnitude + |below|) + 2^-140, also covers the rounding of `cut`.
    // Below 2^100 no single-precision product or sum can overflow.
    kApproximate[count](coef, bound, n, approx.data());
    double magnitude = std::fabs(static_cast<double>(c[count]));
    for (int k = 0; k < count; ++k) {
      magnitude += (k < 6 ? feature_bound[k] : site_bound) * std::fabs(static_cast<double>(c[k]));
    }
    float cut = -std::numeric_limits<float>::infinity();
    if (finite && below > -std::numeric_limits<double>::infinity() && magnitude < 0x1p100) {
      cut = static_cast<float>(below - 0x1p-19 * (magnitude + std::fabs(below)) - 0x1p-140);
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
      box_at(rows[0], t + 39, 10, v10, u10);
      box_at(rows[1], t + 20, 9, v35, u35);
      const int64_t o10 = u10 - t, o35 = u35 - t;
      float f[7] = {};
      f[0] = static_cast<float>(int64_t{v10} + model.tb10[o10 + 1]);
      f[1] = static_cast<float>(int64_t{v35} + model.tb35[o35 + 1]);
      // Upstream: starts i .. ip35 - lm3; downstream: the last letter of the
      // -10 box .. an end on i + 78; spacer: the last letter of the -35 box
      // .. just before the -10 box.
      if (weighted[2]) f[2] = static_cast<float>(up.range_max(t, u35 - lm3));
      if (weighted[3]) f[3] = static_cast<float>(down.range_max(u10 + lm1 - 1, t + 79 - lm4));
      if (weighted[4]) f[4] = static_cast<float>(spa.range_max(u35 + lm2 - 1, u10 - 1));
      f[5] = static_cast<float>(table_at(model.tbsp, o10 - o35 - lm2));
      f[6] = weighted[6] ? bound[6][t] : 0.0f;
      if (approximate_one(c, count, f) < cut) continue;
      const float value = df(f, c, count);
      if (value >= threshold) {
        candidates.push_back(Candidate{static_cast<int32_t>(i0 + t + 60), value});
      }
    }
  }
  return candidates;
}

}  // namespace

std::vector<Candidate> scanwin(const Model& model, const Sequence& sequence,
                               const Profiles& profiles, const Occurrences& occurrences,
                               float threshold) {
  const int64_t windows = static_cast<int64_t>(sequence.lseq) - (kWindow - 1);
  if (windows < 1 || std::isnan(threshold)) return {};
  // Maxima in float when every profile value and every box bound is exact
  // in it (any model whose weights and tables fit the fields of its files),
  // else in double, exact for all of them.
  const Bounds b = model_bounds(model);
  const int64_t exact = int64_t{1} << 24;
  const int64_t box10 = std::max<int64_t>(b.row[1], -kNoScore) + b.tb10;
  const int64_t box35 = std::max<int64_t>(b.row[2], -kNoScore) + b.tb35;
  bool fits_float = box10 <= exact && box35 <= exact;
  for (int k = 1; k <= 5; ++k) fits_float = fits_float && b.row[k] <= exact;
  return fits_float ? scan<float>(model, profiles, occurrences, threshold, windows)
                    : scan<double>(model, profiles, occurrences, threshold, windows);
}

}  // namespace quvel
