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
//    first its boxes (lowest position among equal scores), with which the
//    bound is formed again (the box and spacer-length terms exact); then,
//    if that may still reach it, its three range maxima and the
//    discriminant.
// The bound is summed in single precision; see `bound_cut` for why
// comparing it with the threshold this way drops no candidate. The inner
// loops are the kernels of scankern.h, chosen once for the processor.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "search/internal.h"
#include "search/scankern.h"
#include "search/search.h"

namespace quvel {

using search_detail::BoundTerms;
using search_detail::columns;
using search_detail::kGroup;
using search_detail::kSiteGroups;
using search_detail::kSiteReach;
using search_detail::ScanKernels;
using search_detail::table_at;

namespace {

constexpr int64_t kBlock = 2048;  // windows per block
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
      for (int c = 1; c <= 4; ++c)
        widest = std::max<int64_t>(widest, std::llabs(model.wm[k][c][m]));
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

// Whether every row value and every sum of a floored box score and a table
// entry stay within `most` in magnitude.
bool scores_within(const Bounds& b, int64_t most) {
  bool fits = std::max<int64_t>(b.row[1], -kNoScore) + b.tb10 <= most &&
              std::max<int64_t>(b.row[2], -kNoScore) + b.tb35 <= most;
  for (int k = 1; k <= 5; ++k) fits = fits && b.row[k] <= most;
  return fits;
}

// Whether the 16-bit scan holds the model's scores (the shipped model's
// fit, by far).
bool narrow_fits(const Bounds& b) { return scores_within(b, INT16_MAX); }

// The same discriminant in single precision, for one feature vector.
inline float approximate_one(const float* c, int count, const float* f) {
  float d = c[count];
  for (int k = 0; k < count; ++k) d += f[k] * c[k];
  return d;
}

// The greater of kNoScore and the highest value of row over offsets s..e.
template <class R>
inline int32_t range_max(const R* row, int64_t s, int64_t e) {
  int32_t best = kNoScore;
  for (int64_t u = s; u <= e; ++u) best = std::max<int32_t>(best, row[u]);
  return best;
}

// The profile rows' type for a bound type: 16-bit rows for the narrow scan.
template <class T>
using RowOf = std::conditional_t<std::is_same_v<T, int16_t>, int16_t, int32_t>;

// The kernels of the bound for T: the chosen table's for float, the plain
// ones for double.
template <class T>
struct TypedKernels;
template <>
struct TypedKernels<float> {
  const ScanKernels& k;
  void passing_windows(const BoundTerms<float>& b, int64_t n, float cut, float* approx,
                       uint64_t* passing) const {
    k.bound_windows(b, n, approx);
    k.mark_not_below(approx, n, cut, passing);
  }
  void raise_to_no_score(const int32_t* row, int64_t n, float* out) const {
    k.raise_to_no_score(row, n, out);
  }
  void cover_maxima(const int32_t* row, int64_t blocks, float* out) const {
    k.cover_maxima(row, blocks, out);
  }
};
template <>
struct TypedKernels<int16_t> {
  const ScanKernels& k;
  void passing_windows(const BoundTerms<int16_t>& b, int64_t n, float cut, float*,
                       uint64_t* passing) const {
    k.bound_windows16(b, n, cut, passing);
  }
  void cover_maxima(const int16_t* row, int64_t blocks, int16_t* out) const {
    k.cover_maxima16(row, blocks, out);
  }
};
template <>
struct TypedKernels<double> {
  const ScanKernels& k;
  void passing_windows(const BoundTerms<double>& b, int64_t n, float cut, float* approx,
                       uint64_t* passing) const {
    search_detail::bound_windows_plain(b, n, approx);
    k.mark_not_below(approx, n, cut, passing);
  }
  void raise_to_no_score(const int32_t* row, int64_t n, double* out) const {
    search_detail::raise_to_no_score_plain(row, n, out);
  }
  void cover_maxima(const int32_t* row, int64_t blocks, double* out) const {
    search_detail::cover_maxima_plain(row, blocks, out);
  }
};

// The upstream, downstream and spacer ranges over the box starts (ip35 - i
// in kBox35From..kBox35To, ip10 - i in kBox10From..kBox10To): the union of a window's possible
// ranges
// (`long`) and the part common to all of them (`short`), as first offset
// and width.
struct Range {
  int k;  // feature index 2..4, profile row k + 1
  int64_t long_from, long_width, short_from, short_width;
};

// What the scan needs of the model and the threshold, worked out once.
template <class T>
struct ScanPlan {
  search_detail::Coefficients coef;
  // Which features count, their weights (0 for the others), and the side of
  // each bound (upper for a weight of 0 or more, lower for a negative one).
  bool weighted[7] = {};
  bool upper[7] = {};
  float weight[7] = {};
  T add10[kBox10Starts], add35[kBox35Starts];  // the box terms' table entries
  double tbsp_bound = 0;                       // the spacer-length entry's extreme
  Range ranges[3];
  bool any_short = false;
  int first_short = 0;  // the first range feature of negative weight
  bool finite = true;   // every coefficient finite
  double feature_bound[6];
  double below = 0;  // below this a value is provably under the threshold
};

template <class T>
ScanPlan<T> plan_scan(const Model& model, float threshold) {
  ScanPlan<T> plan;
  plan.coef = search_detail::coefficients(model);
  const int count = plan.coef.count;
  const float* c = plan.coef.value.data();
  const int lm1 = columns(model, 1), lm2 = columns(model, 2);
  const int lm3 = columns(model, 3), lm4 = columns(model, 4);
  for (int k = 0; k < 7; ++k) {
    plan.weighted[k] = k < count;
    plan.upper[k] = k < count && c[k] >= 0;
    plan.weight[k] = k < count ? c[k] : 0.0f;
  }
  // The box terms: the entries of tb10 and tb35 over the box offsets for an
  // upper bound, their smallest for a lower one.
  const int64_t first10 = table_index(kBox10From), first35 = table_index(kBox35From);
  int32_t low10 = model.tb10[first10], low35 = model.tb35[first35];
  for (int j = 0; j < kBox10Starts; ++j) low10 = std::min(low10, model.tb10[first10 + j]);
  for (int j = 0; j < kBox35Starts; ++j) low35 = std::min(low35, model.tb35[first35 + j]);
  for (int j = 0; j < kBox10Starts; ++j) {
    plan.add10[j] = static_cast<T>(plan.upper[0] ? model.tb10[first10 + j] : low10);
  }
  for (int j = 0; j < kBox35Starts; ++j) {
    plan.add35[j] = static_cast<T>(plan.upper[1] ? model.tb35[first35 + j] : low35);
  }
  // tbsp at ip10 - ip35 - lm(2), over every pair of box offsets.
  const int spacer_from = kBox10From - kBox35To - lm2, spacer_to = kBox10To - kBox35From - lm2;
  plan.tbsp_bound = table_at(model.tbsp, spacer_from);
  for (int j = spacer_from; j <= spacer_to; ++j) {
    const double e = table_at(model.tbsp, j);
    plan.tbsp_bound = plan.upper[5] ? std::max(plan.tbsp_bound, e) : std::min(plan.tbsp_bound, e);
  }
  // Upstream: starts 0 .. o35 - lm3; downstream: o10 + lm1 - 1 .. an end on
  // kDownstreamTo; spacer: o35 + lm2 - 1 .. o10 - 1 (o10, o35 the box offsets).
  auto range = [](int k, int64_t long_from, int64_t long_to, int64_t short_from, int64_t short_to) {
    return Range{k, long_from, long_to - long_from + 1, short_from, short_to - short_from + 1};
  };
  const int64_t last_downstream = kDownstreamTo + 1 - lm4;
  plan.ranges[0] = range(2, 0, kBox35To - lm3, 0, kBox35From - lm3);
  plan.ranges[1] =
      range(3, kBox10From + lm1 - 1, last_downstream, kBox10To + lm1 - 1, last_downstream);
  plan.ranges[2] = range(4, kBox35From + lm2 - 1, kBox10To - 1, kBox35To + lm2 - 1, kBox10From - 1);
  for (const Range& r : plan.ranges) {
    const bool short_term = plan.weighted[r.k] && !plan.upper[r.k];
    if (short_term && !plan.any_short) plan.first_short = r.k;
    plan.any_short = plan.any_short || short_term;
  }
  for (int k = 0; k <= count; ++k) plan.finite = plan.finite && std::isfinite(c[k]);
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
  std::copy(feature_bound, feature_bound + 6, plan.feature_bound);
  plan.below = threshold == -std::numeric_limits<float>::infinity()
                   ? -std::numeric_limits<double>::infinity()
                   : std::nextafter(threshold, -std::numeric_limits<float>::infinity());
  return plan;
}

// The working rows of one stretch's blocks.
template <class T>
struct BlockTables {
  using R = RowOf<T>;
  BlockTables(const ScanPlan<T>& plan, int64_t block) {
    // Rows are formed over whole covering blocks past the last window's end.
    const int64_t most = (block + kWindow + 2 * kGroup - 1) / kGroup * kGroup;
    const int64_t most_groups = (block + kGroup - 1) / kGroup;
    for (int k = 0; k < 5; ++k) {
      row_store[k].assign(most, 0);
      rows[k] = row_store[k].data();
    }
    // The narrow scan's letter codes and six-letter codes: three groups of
    // six letters past the last row, and two letters more for the site codes.
    letter.assign(most + search_detail::kHexPast + 6, 0);
    hex.assign(most + search_detail::kHexPast, 0);
    site_bits.assign(most / 16, 0);
    if constexpr (!std::is_same_v<T, int16_t>) {
      floored10.resize(most);
      floored35.resize(most);
    }
    cover_max.resize(most / kGroup);
    if constexpr (std::is_same_v<T, int16_t>) {
      for (auto& c : cover16) c.resize(most / kGroup);
    }
    group_part.resize(most_groups);
    range_part.resize(most_groups);
    window_part.assign(plan.any_short ? block : 0, 0.0f);
    site_sum.assign(block, 0.0f);
    if constexpr (!std::is_same_v<T, int16_t>) approx.assign(block, 0.0f);
    passing.assign((block + 63) / 64, 0);
    site_offset.resize(block + kSiteSumTo);
    site_score.resize(block + kSiteSumTo);
    // Sixteen entries of slack for the runs' whole-chunk stores.
    prefix32.resize(block + kSiteReach + 16);
    // Entries up to 7 groups past a start's (site_terms16).
    group_site.resize(most_groups + kSiteGroups + 8);
    prefix64.resize(block + kSiteReach + 16);
  }
  std::vector<R> row_store[5];
  std::array<R*, 5> rows;
  std::vector<uint8_t> letter;
  std::vector<uint16_t> hex;
  std::vector<uint16_t> site_bits;      // the narrow scan's site starts, from the rows kernel
  std::vector<T> floored10, floored35;  // rows 1 and 2 raised to kNoScore
  std::vector<T> cover_max;             // a range row's covering-block maxima
  std::vector<int16_t> cover16[3];      // the narrow rows 3 to 5's, from the rows kernel
  std::vector<float> group_part;
  std::vector<float> range_part;  // per group: the range features' part of group_part
  // Per window: the terms of negative range weights, the site sum (kept 0
  // outside the windows a site reaches), and the bound (for the wide rows).
  std::vector<float> window_part, site_sum, approx;
  // The summed scores of the matching starts before each offset, for
  // offsets 0 .. n + kSiteSumTo: in 32 bits when the block's scores allow.
  std::vector<int32_t> prefix32;
  std::vector<int64_t> prefix64;
  std::vector<int32_t> group_site;  // per group, its windows' greatest possible site sum
  std::vector<uint64_t> passing;    // the windows whose bound reaches the cut, a bit each
  // The block's matching site starts (offsets from its first window,
  // ascending) and their summed scores.
  std::vector<int32_t> site_offset;
  std::vector<int64_t> site_score;
  int64_t sites = 0;
};

// The five rows of the narrow scan at starts i0 .. i0 + count - 1 (count a
// multiple of kGroup), floored to kNoScore, and the six-letter codes of
// those starts and kHexPast more.
void fill_rows16(const Model& model, const search_detail::RowTables& tables,
                 const Sequence& sequence, const ScanKernels& kernels, int64_t i0, int64_t count,
                 BlockTables<int16_t>& b) {
  const int64_t lseq = sequence.lseq;
  const int64_t codes = count + search_detail::kHexPast + 6;
  // The block's letter codes, from the letters and the pad; past the pad,
  // near the end, 1. Letters past lseq only reach starts that are not
  // scored, and codes past the site starts that can match.
  const int64_t real = std::max<int64_t>(0, std::min(codes, lseq + 1 + kSequencePad - i0));
  nucleotide_codes(sequence.se.data() + i0, static_cast<std::size_t>(real), b.letter.data());
  std::fill(b.letter.begin() + real, b.letter.begin() + codes, uint8_t{1});
  int16_t* const cover[3] = {b.cover16[0].data(), b.cover16[1].data(), b.cover16[2].data()};
  kernels.profile_rows16(tables, b.letter.data(), count, b.hex.data(), b.rows.data(), cover,
                         b.site_bits.data());
  // Starts after lseq - L hold 0; the covering blocks they fall in again.
  for (int k = 1; k <= 5; ++k) {
    const int64_t last = lseq - columns(model, k);
    const int64_t zero_from = std::max<int64_t>(0, last + 1 - i0);
    if (zero_from >= count) continue;
    std::fill(b.rows[k - 1] + zero_from, b.rows[k - 1] + count, int16_t{0});
    if (k >= 3) {
      const int64_t block = zero_from / kGroup;
      kernels.cover_maxima16(b.rows[k - 1] + block * kGroup, count / kGroup - block,
                             cover[k - 3] + block);
    }
  }
}

// The narrow rows of a block starting at window i0 for features_of_window,
// searched by the kernels.
struct NarrowRows {
  const ScanKernels& kernels;
  const std::array<int16_t*, 5>& rows;
  int64_t i0;
  BoxHit best(int k, int64_t from, int64_t to) const {
    BoxHit hit = kernels.best16(rows[k - 1], from - i0, to - i0);
    hit.pos += static_cast<int32_t>(i0);
    return hit;
  }
  int32_t max_over(int k, int64_t from, int64_t to) const {
    return kernels.range_max16(rows[k - 1], from - i0, to - i0);
  }
};

// The block's matching site starts, i0 .. i0 + n + kSiteSumTo - 1.
template <class T>
void find_sites(const Occurrences& occurrences, int64_t i0, int64_t n, BlockTables<T>& b,
                const ScanKernels&) {
  thread_local std::vector<int32_t> starts;
  starts.clear();
  occurrences.starts_in(i0, i0 + n + kSiteSumTo - 1, starts);
  b.sites = static_cast<int64_t>(starts.size());
  for (int64_t s = 0; s < b.sites; ++s) {
    b.site_offset[s] = static_cast<int32_t>(starts[s] - i0);
    b.site_score[s] = occurrences.score_at(starts[s]);
  }
}
// The narrow scan's site starts were found with its rows.
template <>
void find_sites(const Occurrences& occurrences, int64_t i0, int64_t n, BlockTables<int16_t>& b,
                const ScanKernels& kernels) {
  const int64_t count = std::min(n + kSiteSumTo, occurrences.last_start() - i0 + 1);
  b.sites = 0;
  if (count <= 0) return;
  const search_detail::SiteIndex index{occurrences.present_bits(), occurrences.rank_before(),
                                       occurrences.code_scores()};
  b.sites = kernels.site_starts(index, b.hex.data(), b.site_bits.data(), count,
                                b.site_offset.data(), b.site_score.data());
}

// The terms of the bound that the range features and the spacer length
// give: per group the constant, the spacer length and the upper bounds of
// the range features, from maxima over covering blocks (a range of no
// position gives kNoScore, as the exact scoring does); per window the lower
// bounds of the range features of negative weight.
template <class T>
void range_terms(const ScanPlan<T>& plan, const TypedKernels<T>& kernels, int64_t n, int64_t span,
                 BlockTables<T>& b) {
  const float* c = plan.coef.value.data();
  const int count = plan.coef.count;
  const int64_t groups = (n + kGroup - 1) / kGroup;
  const float constant_part =
      plan.weighted[5] ? c[count] + static_cast<float>(plan.tbsp_bound) * plan.weight[5] : c[count];
  std::fill(b.group_part.begin(), b.group_part.begin() + groups, constant_part);
  std::fill(b.range_part.begin(), b.range_part.begin() + groups, 0.0f);
  for (const Range& r : plan.ranges) {
    if (!plan.weighted[r.k] || !plan.upper[r.k]) continue;
    if (r.long_width < 1) {
      const float term = static_cast<float>(kNoScore) * plan.weight[r.k];
      for (int64_t g = 0; g < groups; ++g) b.group_part[g] += term;
      for (int64_t g = 0; g < groups; ++g) b.range_part[g] += term;
      continue;
    }
    const T* covering = nullptr;
    if constexpr (std::is_same_v<T, int16_t>) {
      covering = b.cover16[r.k - 2].data();  // formed with the rows
    } else {
      kernels.cover_maxima(b.rows[r.k], span / kGroup, b.cover_max.data());
      covering = b.cover_max.data();
    }
    const int64_t first = r.long_from / kGroup;
    const int64_t last = (kGroup - 1 + r.long_from + r.long_width - 1) / kGroup;
    if constexpr (std::is_same_v<T, int16_t>) {
      kernels.k.range_terms16(covering + first, static_cast<int>(last - first + 1),
                              plan.weight[r.k], groups, b.group_part.data(), b.range_part.data());
      continue;
    }
    // One pass over all groups (vectorised), with the number of covering
    // blocks known to it.
    const auto add_range = [&]<int Blocks>() {
      const T* __restrict cover = covering + first;
      float* __restrict group_part = b.group_part.data();
      float* __restrict range_part = b.range_part.data();
      const float weight = plan.weight[r.k];
      for (int64_t g = 0; g < groups; ++g) {
        T m = cover[g];
#pragma GCC unroll 8
        for (int k = 1; k < Blocks; ++k) m = std::max(m, cover[g + k]);
        const float term = static_cast<float>(m) * weight;
        group_part[g] += term;
        range_part[g] += term;
      }
    };
    static_assert(kWindow <= 5 * kGroup);  // a range spans at most 6 covering blocks
    switch (last - first + 1) {
      case 1:
        add_range.template operator()<1>();
        break;
      case 2:
        add_range.template operator()<2>();
        break;
      case 3:
        add_range.template operator()<3>();
        break;
      case 4:
        add_range.template operator()<4>();
        break;
      case 5:
        add_range.template operator()<5>();
        break;
      default:
        add_range.template operator()<6>();
        break;
    }
  }
  if (!plan.any_short) return;
  // Negative weights: the maximum over the offsets every possible range of
  // the window holds, a lower bound of the feature.
  for (const Range& r : plan.ranges) {
    if (!plan.weighted[r.k] || plan.upper[r.k]) continue;
    const RowOf<T>* row = b.rows[r.k];
    for (int64_t t = 0; t < n; ++t) {
      const int32_t m = range_max(row, t + r.short_from, t + r.short_from + r.short_width - 1);
      b.window_part[t] = (r.k == plan.first_short ? 0.0f : b.window_part[t]) +
                         static_cast<float>(m) * plan.weight[r.k];
    }
  }
}

// The summed scores of the block's matching site starts before each offset
// x = 0 .. n + kSiteSumTo into prefix (window t's site sum is
// prefix[t + kSiteReach] - prefix[t]), for P wide enough for every partial
// sum. Each run between two starts is filled sixteen entries at a time: a
// run's last chunk may pass its end, and the runs after it, in order, write
// over what it passed.
template <class P, class T>
void site_prefix(int64_t n, const BlockTables<T>& b, P* __restrict prefix) {
  const int32_t* start = b.site_offset.data();
  const int64_t* score = b.site_score.data();
  P sum = 0;
  int64_t x = 0;
  const auto run_to = [&](int64_t last) {
    for (; x <= last; x += 16) {
      for (int l = 0; l < 16; ++l) prefix[x + l] = sum;
    }
    x = last + 1;
  };
  for (int64_t s = 0; s < b.sites; ++s) {
    run_to(start[s]);
    sum += static_cast<P>(score[s]);
  }
  run_to(n + kSiteSumTo);
}

// The site terms of the block's bound per window (the narrow scan's, from
// its 32-bit prefix, are narrow_sites'). Returns a bound of |xf(7)| in the
// block.
template <class T>
double site_sums(int64_t n, BlockTables<T>& b, BoundTerms<T>& terms) {
  double site_bound = 0;
  for (int64_t s = 0; s < b.sites; ++s)
    site_bound += std::fabs(static_cast<double>(b.site_score[s]));
  const auto per_window = [&](const auto* prefix) {
    for (int64_t t = 0; t < n; ++t)
      b.site_sum[t] = static_cast<float>(prefix[t + kSiteReach] - prefix[t]);
    terms.site_sum = b.site_sum.data();
    terms.site_prefix = nullptr;
  };
  terms.group_site = nullptr;
  if (std::is_same_v<T, int16_t> && b.sites == 0) {
    // No site in the block: no site term.
    terms.site_prefix = nullptr;
    terms.site_sum = nullptr;
  } else if (site_bound < 0x1p31) {
    site_prefix(n, b, b.prefix32.data());
    per_window(b.prefix32.data());
  } else {
    site_prefix(n, b, b.prefix64.data());
    per_window(b.prefix64.data());
  }
  return site_bound;
}

// The narrow scan's site terms of the block, found with its rows: the
// sums as the narrow kernel reads them (from the 32-bit prefix), and per
// group a bound of its windows' sums. A group's windows take the starts at
// offsets 16 g .. 16 g + 15 + kSiteSumTo, so the positive scores of its
// groups g = at / 16 - kSiteGroups + 1 .. at / 16 (one more group, at most,
// than reach) bound their sums; the table starts kSiteGroups - 1 groups
// early. Returns a bound of |xf(7)| in the block, or nothing for scores
// whose sums may not fit in 32 bits.
std::optional<double> narrow_sites(const Occurrences& occurrences, int64_t i0, int64_t n,
                                   BlockTables<int16_t>& b, BoundTerms<int16_t>& terms,
                                   const ScanKernels& kernels) {
  const int64_t count = std::min(n + kSiteSumTo, occurrences.last_start() - i0 + 1);
  b.sites = 0;
  double magnitude = 0;
  if (count > 0) {
    const int64_t groups = (n + kGroup - 1) / kGroup;
    int32_t* const table = b.group_site.data();
    std::fill(table, table + groups + 2 * kSiteGroups, 0);
    const search_detail::SiteIndex index{occurrences.present_bits(), occurrences.rank_before(),
                                         occurrences.code_scores()};
    b.sites = kernels.sites16(index, b.hex.data(), b.site_bits.data(), count, n + kSiteSumTo,
                              b.prefix32.data(), table, &magnitude);
  }
  if (!(magnitude < 0x1p31)) return std::nullopt;
  terms.group_site = nullptr;
  terms.site_sum = nullptr;
  // No site in the block: no site term.
  terms.site_prefix = b.sites == 0 ? nullptr : b.prefix32.data();
  if (b.sites > 0) terms.group_site = b.group_site.data() + kSiteGroups - 1;
  return magnitude;
}

// The single-precision bound is formed from at most 8 terms (the constant
// and 7 weighted features) by at most 7 conversions of a term to single
// precision, 7 products and 7 additions, each rounded to nearest. Each
// rounding changes the result by at most 2^-24 times the magnitude of what
// it rounds, which is at most the sum of the terms' magnitudes (at most
// `magnitude`, to a factor 1 + 2^-20), so the computed bound differs from
// the exact sum of its terms by less than 2^-19 magnitude, plus 2^-140 for
// products that fall below the normal range; the extended sum of a window's
// own terms differs from theirs by far less. The bound's terms are each at
// least the window's own (as real numbers), so a window whose bound lies
// below the cut has an extended value below `below`, which rounds under the
// threshold. The margin, 2^-18 (magnitude + |below|) + 2^-140, also covers
// the rounding of the cut. Below 2^100 no single-precision product or sum
// can overflow.
template <class T>
float bound_cut(const ScanPlan<T>& plan, double below, double site_bound) {
  const float* c = plan.coef.value.data();
  const int count = plan.coef.count;
  double magnitude = std::fabs(static_cast<double>(c[count]));
  for (int k = 0; k < count; ++k) {
    magnitude +=
        (k < 6 ? plan.feature_bound[k] : site_bound) * std::fabs(static_cast<double>(c[k]));
  }
  if (plan.finite && below > -std::numeric_limits<double>::infinity() && magnitude < 0x1p100) {
    return static_cast<float>(below - 0x1p-18 * (magnitude + std::fabs(below)) - 0x1p-140);
  }
  return -std::numeric_limits<float>::infinity();
}

// The cut of the plan's threshold.
template <class T>
float bound_cut(const ScanPlan<T>& plan, double site_bound) {
  return bound_cut(plan, plan.below, site_bound);
}

// What the bound of a block's windows is made of, in the tables of `b`.
template <class T>
BoundTerms<T> block_terms(const ScanPlan<T>& plan, BlockTables<T>& b) {
  BoundTerms<T> terms{};
  terms.floored10 = b.floored10.data();
  terms.floored35 = b.floored35.data();
  if constexpr (std::is_same_v<T, int16_t>) {
    // The narrow rows are floored as they are formed.
    terms.floored10 = b.rows[0];
    terms.floored35 = b.rows[1];
  }
  for (int j = 0; j < kBox10Starts; ++j) terms.add10[j] = plan.add10[j];
  for (int j = 0; j < kBox35Starts; ++j) terms.add35[j] = plan.add35[j];
  terms.w0 = plan.weight[0];
  terms.w1 = plan.weight[1];
  terms.w6 = plan.weight[6];
  terms.group_part = b.group_part.data();
  terms.window_part = plan.any_short ? b.window_part.data() : nullptr;
  // Without weighted sites (or, per block, without sites) the narrow bound
  // has no site term; the others keep site sums of 0.
  terms.site_sum = std::is_same_v<T, int16_t> ? nullptr : b.site_sum.data();
  terms.site_prefix = nullptr;
  return terms;
}

// The rows of the block of n windows from i0 and the terms of their bounds
// (stage 1 up to the cut); returns a bound of |xf(7)| in the block.
template <class T>
double prepare_block(const Model& model, const Sequence& sequence, const Profiles& profiles,
                     const search_detail::RowTables& tables, const Occurrences& occurrences,
                     const ScanPlan<T>& plan, const TypedKernels<T>& kernels,
                     const ScanKernels& chosen, int64_t i0, int64_t n, BlockTables<T>& b,
                     BoundTerms<T>& terms) {
  const int64_t span = (n + kWindow + 2 * kGroup - 1) / kGroup * kGroup;
  if constexpr (std::is_same_v<T, int16_t>) {
    fill_rows16(model, tables, sequence, chosen, i0, span, b);
  } else {
    profiles.fill_rows(i0, span, b.rows);
    // Rows 1 and 2 of an unweighted box stay 0 and weigh nothing.
    if (plan.weighted[0]) kernels.raise_to_no_score(b.rows[0], span, b.floored10.data());
    if (plan.weighted[1]) kernels.raise_to_no_score(b.rows[1], span, b.floored35.data());
  }
  range_terms(plan, kernels, n, span, b);
  if (!plan.weighted[6]) return 0;
  if constexpr (std::is_same_v<T, int16_t>) {
    if (const std::optional<double> bound = narrow_sites(occurrences, i0, n, b, terms, chosen)) {
      return *bound;
    }
  }
  find_sites(occurrences, i0, n, b, chosen);
  return site_sums(n, b, terms);
}

// Window t of the block at i0: its boxes into f, and the bound they give
// with the block's group terms for the range features (not yet searched).
// The scan's first cut of a passing window and the best-window search's
// order of windows both come from it. Written into f in place: a copy read
// back at once stalls the search.
template <class T, class Rows>
[[gnu::always_inline]] inline float boxed_bound(const Model& model, const ScanPlan<T>& plan,
                                                const ScanKernels& chosen, const BlockTables<T>& b,
                                                const BoundTerms<T>& terms, const Rows& rows,
                                                int64_t i0, int64_t t, WindowFeatures& f) {
  if constexpr (std::is_same_v<T, int16_t>) {
    // Both boxes by one kernel, from their first starts.
    BoxHit hits[2];
    chosen.boxes16(b.rows[0] + t + kBox10From, b.rows[1] + t + kBox35From, hits);
    hits[0].pos += static_cast<int32_t>(i0 + t + kBox10From);
    hits[1].pos += static_cast<int32_t>(i0 + t + kBox35From);
    search_detail::window_boxes_into(model, i0 + t, hits[0], hits[1], f);
  } else {
    f = search_detail::window_boxes(model, rows, i0 + t);
  }
  f.xf[6] = terms.site_prefix != nullptr
                ? static_cast<float>(terms.site_prefix[t + kSiteReach] - terms.site_prefix[t])
            : terms.site_sum != nullptr ? terms.site_sum[t]
                                        : 0.0f;
  const float* w = plan.weight;
  float boxed =
      plan.coef.value[static_cast<std::size_t>(plan.coef.count)] + b.range_part[t / kGroup];
  if (plan.any_short) boxed += b.window_part[t];
  boxed += f.xf[0] * w[0];
  boxed += f.xf[1] * w[1];
  boxed += f.xf[5] * w[5];
  boxed += f.xf[6] * w[6];
  return boxed;
}

template <class T>
std::vector<Candidate> scan(const Model& model, const Sequence& sequence, const Profiles& profiles,
                            const search_detail::RowTables& tables, const Occurrences& occurrences,
                            float threshold, int64_t first_window, int64_t last_window,
                            const ScanKernels& chosen) {
  std::vector<Candidate> candidates;
  const ScanPlan<T> plan = plan_scan<T>(model, threshold);
  const int count = plan.coef.count;
  const float* c = plan.coef.value.data();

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

  const TypedKernels<T> kernels{chosen};
  BlockTables<T> b(plan, std::min(kBlock, last_window - first_window + 1));
  BoundTerms<T> terms = block_terms(plan, b);

  for (int64_t i0 = first_window; i0 <= last_window; i0 += kBlock) {
    const int64_t n = std::min(kBlock, last_window - i0 + 1);
    // Stage 1: the bounds of every window of the block.
    const double site_bound = prepare_block(model, sequence, profiles, tables, occurrences, plan,
                                            kernels, chosen, i0, n, b, terms);
    const float cut = bound_cut(plan, site_bound);
    kernels.passing_windows(terms, n, cut, b.approx.data(), b.passing.data());

    // Stage 2: the windows that may reach the threshold, scored exactly.
    const auto row = [&b, i0](int k, int64_t p) { return b.rows[k - 1][p - i0]; };
    const auto rows = [&] {
      if constexpr (std::is_same_v<T, int16_t>) {
        return NarrowRows{chosen, b.rows, i0};
      } else {
        return search_detail::RowReader{row};
      }
    }();
    // The boxes first: with them exact (and the spacer length they fix),
    // the same bound again, the range features still by their group terms,
    // drops most windows before their ranges are searched. It is formed
    // from the same terms or smaller ones, so `cut` holds for it too.
    const auto score_window = [&](int64_t t) {
      WindowFeatures f;
      if (boxed_bound(model, plan, chosen, b, terms, rows, i0, t, f) < cut) return;
      search_detail::window_ranges(model, rows, i0 + t, f);
      if (approximate_one(c, count, f.xf.data()) < cut) return;
      const float value = df(f.xf.data(), c, count);
      if (value >= threshold) {
        candidates.push_back(Candidate{static_cast<int32_t>(i0 + t + kStartOffset), value});
      }
    };
    for (int64_t word = 0; word < (n + 63) / 64; ++word) {
      for (uint64_t bits = b.passing[word]; bits != 0; bits &= bits - 1) {
        score_window(word * 64 + std::countr_zero(bits));
      }
    }
  }
  return candidates;
}

// ------------------------------------------------- the best window of ranges

// Fewer ranges than this per part cost more in handing them out than they save.
constexpr int64_t kMinRangesPerPart = 4;
// Ranges whose windows lie this close are scanned in one stretch: the rows
// of a few windows between them cost less than a block of its own.
constexpr int64_t kJoinedWindows = 2 * kWindow;

// A range of window starts in the order of the ranges given (`index`).
struct IndexedRange {
  int64_t first = 0;
  int64_t last = 0;
  std::size_t index = 0;
};

// The best window of each range (clipped to first_window..last_window and
// sorted by first) into best[range.index], as best_windows describes it.
// Block by block over the stretches the ranges cover, each range's part in
// the block is answered at the thresholds of `tries` in turn: the windows
// whose bound reaches a threshold are scored exactly, and once some window
// has a value v, the windows whose bound reaches v are all the windows that
// can beat it. A part's best is exact, so is the best of its parts.
template <class T>
void best_in_ranges(const Model& model, const Sequence& sequence, const Profiles& profiles,
                    const search_detail::RowTables& tables, const Occurrences& occurrences,
                    std::span<const IndexedRange> ranges, std::span<const float> tries,
                    const ScanKernels& chosen, Candidate* best) {
  if (ranges.empty()) return;
  // The thresholds: those of the plan, then every window.
  const ScanPlan<T> plan = plan_scan<T>(model, -std::numeric_limits<float>::infinity());
  const int count = plan.coef.count;
  const float* c = plan.coef.value.data();
  if (count == 0) {
    // Every window has the constant term as its value: each range's first.
    const float features[7] = {};
    const float value = df(features, c, 0);
    if (std::isnan(value)) return;
    for (const IndexedRange& r : ranges) {
      best[r.index] = Candidate{static_cast<int32_t>(r.first + kStartOffset), value};
    }
    return;
  }
  const auto below = [](float threshold) -> double {
    return threshold == -std::numeric_limits<float>::infinity()
               ? -std::numeric_limits<double>::infinity()
               : std::nextafter(threshold, -std::numeric_limits<float>::infinity());
  };

  const TypedKernels<T> kernels{chosen};
  // A group more than a block, so that the bound of a range's windows is
  // formed in whole groups (those past the range are left out).
  BlockTables<T> b(plan, kBlock + kGroup);
  BoundTerms<T> terms = block_terms(plan, b);
  // Per window of the block: its value, once scored (bit set in `scored`);
  // before, its boxes and the bound they give, once found (`boxes_found`).
  std::vector<float> value(kBlock);
  std::vector<uint64_t> scored(kBlock / 64);
  std::vector<WindowFeatures> features(kBlock);
  std::vector<float> bound(kBlock);
  std::vector<uint64_t> boxes_found(kBlock / 64);
  std::vector<int64_t> waiting;  // windows to score, highest bound first
  std::vector<uint64_t> passing(kBlock / 64 + 1);

  std::size_t next = 0;  // the first range not yet in a stretch
  while (next < ranges.size()) {
    // A stretch: ranges that overlap or lie close, in order of their first window.
    const std::size_t from = next;
    int64_t stretch_last = ranges[next].last;
    for (++next; next < ranges.size() && ranges[next].first <= stretch_last + kJoinedWindows;
         ++next) {
      stretch_last = std::max(stretch_last, ranges[next].last);
    }
    const std::span<const IndexedRange> here = ranges.subspan(from, next - from);
    for (int64_t i0 = here.front().first; i0 <= stretch_last; i0 += kBlock) {
      const int64_t n = std::min(kBlock, stretch_last - i0 + 1);
      const double site_bound = prepare_block(model, sequence, profiles, tables, occurrences, plan,
                                              kernels, chosen, i0, n, b, terms);
      std::fill(scored.begin(), scored.end(), uint64_t{0});
      std::fill(boxes_found.begin(), boxes_found.end(), uint64_t{0});
      const auto row = [&b, i0](int k, int64_t p) { return b.rows[k - 1][p - i0]; };
      const auto rows = [&] {
        if constexpr (std::is_same_v<T, int16_t>) {
          return NarrowRows{chosen, b.rows, i0};
        } else {
          return search_detail::RowReader{row};
        }
      }();
      // Window t's boxes and the bound they give, as in the scan's stage 2,
      // into features[t] and boxed[t].
      const auto box = [&](int64_t t) {
        bound[static_cast<std::size_t>(t)] = boxed_bound(model, plan, chosen, b, terms, rows, i0, t,
                                                         features[static_cast<std::size_t>(t)]);
        boxes_found[t / 64] |= uint64_t{1} << (t % 64);
      };
      // Window t's value into value[t] unless its value in single precision
      // lies below the cut.
      const auto finish = [&](int64_t t, float cut) {
        WindowFeatures& f = features[static_cast<std::size_t>(t)];
        search_detail::window_ranges(model, rows, i0 + t, f);
        if (approximate_one(c, count, f.xf.data()) < cut) return;
        value[t] = df(f.xf.data(), c, count);
        scored[t / 64] |= uint64_t{1} << (t % 64);
      };
      // Every window of lo..hi (block offsets) whose value may reach the
      // cut, or the best value of lo..hi, scored (those scored before left
      // as they are): the windows whose bound reaches the cut have their
      // boxes found, and those whose bound with their boxes reaches it are
      // scored from the highest such bound down, until the bound lies below
      // the best value scored so far. `best`: that value before, or -inf.
      const auto score_reaching = [&](int64_t lo, int64_t hi, float cut, float best) {
        const int64_t t0 = lo / kGroup * kGroup;  // the bound's groups start on a group
        BoundTerms<T> part = terms;
        part.floored10 += t0;
        part.floored35 += t0;
        part.group_part += t0 / kGroup;
        if (part.window_part != nullptr) part.window_part += t0;
        if (part.site_sum != nullptr) part.site_sum += t0;
        if (part.site_prefix != nullptr) part.site_prefix += t0;
        if (part.group_site != nullptr) part.group_site += t0 / kGroup;
        const int64_t groups = (hi - t0 + kGroup) / kGroup;
        kernels.passing_windows(part, groups * kGroup, cut, b.approx.data(), passing.data());
        waiting.clear();
        for (int64_t word = 0; word * 64 <= hi - t0; ++word) {
          for (uint64_t bits = passing[word]; bits != 0; bits &= bits - 1) {
            const int64_t t = t0 + word * 64 + std::countr_zero(bits);
            if (t < lo || t > hi || ((scored[t / 64] >> (t % 64)) & 1u)) continue;
            if (!((boxes_found[t / 64] >> (t % 64)) & 1u)) box(t);
            if (!(bound[static_cast<std::size_t>(t)] < cut)) waiting.push_back(t);
          }
        }
        std::sort(waiting.begin(), waiting.end(), [&](int64_t x, int64_t y) {
          const float bx = bound[static_cast<std::size_t>(x)];
          const float by = bound[static_cast<std::size_t>(y)];
          return bx != by ? bx > by : x < y;
        });
        float best_cut = cut;
        if (best > -std::numeric_limits<float>::infinity()) {
          best_cut = std::max(cut, bound_cut(plan, below(best), site_bound));
        }
        for (const int64_t t : waiting) {
          if (bound[static_cast<std::size_t>(t)] < best_cut) break;
          finish(t, best_cut);
          if (((scored[t / 64] >> (t % 64)) & 1u) && value[t] > best) {
            best = value[t];
            best_cut = std::max(cut, bound_cut(plan, below(best), site_bound));
          }
        }
      };
      // The best scored window of lo..hi, the first of equal values, NaN
      // never; -1 for none.
      const auto best_scored = [&](int64_t lo, int64_t hi) {
        int64_t at = -1;
        for (int64_t word = lo / 64; word <= hi / 64; ++word) {
          for (uint64_t bits = scored[word]; bits != 0; bits &= bits - 1) {
            const int64_t t = word * 64 + std::countr_zero(bits);
            if (t < lo || t > hi || std::isnan(value[t])) continue;
            if (at < 0 || value[t] > value[at]) at = t;
          }
        }
        return at;
      };
      for (const IndexedRange& r : here) {
        if (r.first > i0 + n - 1) break;
        if (r.last < i0) continue;
        const int64_t lo = std::max(r.first, i0) - i0, hi = std::min(r.last, i0 + n - 1) - i0;
        // At each threshold in turn (or at the best value found so far,
        // where that is higher) every window that may reach it is scored:
        // once the best scored reaches it, no other window can beat it.
        int64_t at = best_scored(lo, hi);
        for (std::size_t k = 0; k <= tries.size(); ++k) {
          float level = k < tries.size() ? tries[k] : -std::numeric_limits<float>::infinity();
          if (at >= 0 && value[at] > level) level = value[at];
          score_reaching(lo, hi, bound_cut(plan, below(level), site_bound),
                         at >= 0 ? value[at] : -std::numeric_limits<float>::infinity());
          at = best_scored(lo, hi);
          if (at >= 0 && value[at] >= level) break;
        }
        if (at < 0) continue;
        Candidate& kept = best[r.index];
        if (kept.idp == 0 || value[at] > kept.dfn) {
          kept = Candidate{static_cast<int32_t>(i0 + at + kStartOffset), value[at]};
        }
      }
    }
  }
}

}  // namespace

std::vector<Candidate> scanwin(const Model& model, const Sequence& sequence,
                               const Profiles& profiles, const Occurrences& occurrences,
                               float threshold, Workers& workers,
                               const std::vector<int16_t>* narrow_table) {
  search_detail::require_limits(model);
  return search_detail::scanwin_with(search_detail::scan_kernels(), model, sequence, profiles,
                                     occurrences, threshold, workers, narrow_table);
}

std::vector<int16_t> narrow_scan_table(const Model& model, const ProfileTables& profiles,
                                       const SiteIndex& sites) {
  search_detail::require_limits(model);
  if (!narrow_fits(model_bounds(model))) return {};
  const search_detail::RowTables tables{profiles.hex1.data(), profiles.hex25.data(),
                                        Profiles::row1_groups(profiles),
                                        Profiles::row25_groups(profiles)};
  return search_detail::narrow_row_table(tables, sites.present.data());
}

std::vector<Candidate> search_detail::scanwin_with(const ScanKernels& kernels, const Model& model,
                                                   const Sequence& sequence,
                                                   const Profiles& profiles,
                                                   const Occurrences& occurrences, float threshold,
                                                   Workers& workers,
                                                   const std::vector<int16_t>* narrow_table) {
  const int64_t windows = static_cast<int64_t>(sequence.lseq) - (kWindow - 1);
  if (windows < 1 || std::isnan(threshold)) return {};
  // Bounds in float when every profile value and every box bound is exact
  // in it (any model whose weights and tables fit the fields of its files),
  // else in double, exact for all of them; 16-bit rows and box terms when
  // they fit those.
  const Bounds b = model_bounds(model);
  const bool fits_float = scores_within(b, int64_t{1} << 24);
  const bool fits_narrow = profiles.row25_table() != nullptr && narrow_fits(b);
  // The profiles' tables, and for the narrow scan the same in 16 bits.
  search_detail::RowTables tables{profiles.row1_table(), profiles.row25_table(),
                                  profiles.row1_groups(), profiles.row25_groups()};
  std::vector<int16_t> own_narrow;
  if (fits_narrow) {
    if (narrow_table == nullptr || narrow_table->empty()) {
      own_narrow = search_detail::narrow_row_table(tables, occurrences.present_bits());
      narrow_table = &own_narrow;
    }
    tables.narrow = narrow_table->data();
  }
  // Stretches of whole blocks, one per part, scanned side by side; their
  // candidates in window order are the whole scan's.
  const int parts = part_count(workers, windows, kMinWindowsPerPart);
  const int64_t blocks = (windows + kBlock - 1) / kBlock;
  std::vector<std::vector<Candidate>> found(static_cast<std::size_t>(parts));
  workers.run(parts, [&](int part) {
    const int64_t first = 1 + blocks * part / parts * kBlock;
    const int64_t last = std::min(windows, blocks * (part + 1) / parts * kBlock);
    if (first > last) return;
    const auto stretch = [&]<class T>() {
      return scan<T>(model, sequence, profiles, tables, occurrences, threshold, first, last,
                     kernels);
    };
    found[part] = fits_narrow  ? stretch.template operator()<int16_t>()
                  : fits_float ? stretch.template operator()<float>()
                               : stretch.template operator()<double>();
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

namespace quvel {

std::vector<Candidate> best_windows(const Model& model, const Sequence& sequence,
                                    const Profiles& profiles, const Occurrences& occurrences,
                                    std::span<const WindowRange> ranges,
                                    std::span<const float> tries, Workers& workers,
                                    const std::vector<int16_t>* narrow_table) {
  search_detail::require_limits(model);
  return search_detail::best_windows_with(search_detail::scan_kernels(), model, sequence, profiles,
                                          occurrences, ranges, tries, workers, narrow_table);
}

std::vector<Candidate> search_detail::best_windows_with(
    const ScanKernels& kernels, const Model& model, const Sequence& sequence,
    const Profiles& profiles, const Occurrences& occurrences, std::span<const WindowRange> ranges,
    std::span<const float> tries, Workers& workers, const std::vector<int16_t>* narrow_table) {
  std::vector<Candidate> best(ranges.size());
  const int64_t windows = static_cast<int64_t>(sequence.lseq) - (kWindow - 1);
  std::vector<IndexedRange> sorted;
  sorted.reserve(ranges.size());
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const int64_t first = std::max<int64_t>(ranges[k].first, 1);
    const int64_t last = std::min(ranges[k].last, windows);
    if (first <= last) sorted.push_back({first, last, k});
  }
  if (sorted.empty()) return best;
  std::sort(sorted.begin(), sorted.end(), [](const IndexedRange& a, const IndexedRange& b) {
    return a.first != b.first ? a.first < b.first : a.index < b.index;
  });
  // The same choice of rows and bound type as the scan's.
  const Bounds b = model_bounds(model);
  const bool fits_float = scores_within(b, int64_t{1} << 24);
  const bool fits_narrow = profiles.row25_table() != nullptr && narrow_fits(b);
  search_detail::RowTables tables{profiles.row1_table(), profiles.row25_table(),
                                  profiles.row1_groups(), profiles.row25_groups()};
  std::vector<int16_t> own_narrow;
  if (fits_narrow) {
    if (narrow_table == nullptr || narrow_table->empty()) {
      own_narrow = search_detail::narrow_row_table(tables, occurrences.present_bits());
      narrow_table = &own_narrow;
    }
    tables.narrow = narrow_table->data();
  }
  // Parts of the sorted ranges, cut where a range starts past every window
  // of those before it, so that no stretch is shared.
  std::vector<std::size_t> cuts = {0};
  int64_t reach = sorted.front().last;
  for (std::size_t k = 1; k < sorted.size(); ++k) {
    if (sorted[k].first > reach) cuts.push_back(k);
    reach = std::max(reach, sorted[k].last);
  }
  cuts.push_back(sorted.size());
  const int64_t pieces = static_cast<int64_t>(cuts.size()) - 1;
  const int parts = part_count(workers, pieces, kMinRangesPerPart);
  workers.run(parts, [&](int part) {
    const std::size_t from = cuts[static_cast<std::size_t>(pieces * part / parts)];
    const std::size_t to = cuts[static_cast<std::size_t>(pieces * (part + 1) / parts)];
    if (from == to) return;
    const std::span<const IndexedRange> mine(sorted.data() + from, to - from);
    const auto stretch = [&]<class T>() {
      best_in_ranges<T>(model, sequence, profiles, tables, occurrences, mine, tries, kernels,
                        best.data());
    };
    if (fits_narrow) {
      stretch.template operator()<int16_t>();
    } else if (fits_float) {
      stretch.template operator()<float>();
    } else {
      stretch.template operator()<double>();
    }
  });
  return best;
}

}  // namespace quvel
