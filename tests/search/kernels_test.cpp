// Every kernel table the processor runs against the plain kernels, bit for
// bit, on random inputs; and the whole scan with each table against the
// direct scan.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "oracle.h"
#include "search/scankern.h"

namespace quvel {
namespace {

using search_detail::BoundTerms;
using search_detail::kGroup;
using search_detail::kHexCodes;
using search_detail::kPlainKernels;
using search_detail::kSiteGroups;
using search_detail::ScanKernels;
using search_detail::supported_kernels;

// Leaves out the first table, which TablesForThisProcessor asserts is the plain one, so the loops
// below don't compare plain with itself. With plain as the sole table the list is empty and those
// loops do nothing, while the checks of plain against direct calculations still run.
std::vector<const ScanKernels*> faster_kernels() {
  const auto& all = supported_kernels();
  return {all.begin() + 1, all.end()};
}

// Compares bytes, not values: two NaNs of the same pattern are equal and 0.0 differs from -0.0,
// the reverse of what == says. Sizes come first so memcmp stays in bounds, and empty vectors skip
// it because their data() may be null.
bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// The windows whose bound is not below the cut, a bit each.
std::vector<uint64_t> passing_bits(const std::vector<float>& bound, float cut) {
  // One word for each 64 windows, rounded up: 64 windows take one word, 65 take two. Bits past the
  // last window stay 0, so a kernel has to clear its tail to compare equal.
  std::vector<uint64_t> bits((bound.size() + 63) / 64, 0);
  for (std::size_t t = 0; t < bound.size(); ++t) {
    // The negated test lets a NaN bound pass, since NaN < cut is false; bound[t] >= cut would drop
    // it. Window 70 sets bit 6 of word 1.
    if (!(bound[t] < cut)) bits[t / 64] |= uint64_t{1} << (t % 64);
  }
  return bits;
}

// The narrow bound of window t, term by term in the documented order.
float direct_bound16(const BoundTerms<int16_t>& b, int64_t t) {
  int32_t m10 = INT32_MIN, m35 = INT32_MIN;
  for (int j = 0; j < kBox10Starts; ++j)
    m10 = std::max(m10, b.floored10[t + kBox10From + j] + b.add10[j]);
  for (int j = 0; j < kBox35Starts; ++j)
    m35 = std::max(m35, b.floored35[t + kBox35From + j] + b.add35[j]);
  float d = b.group_part[t / kGroup];
  if (b.window_part != nullptr) d = d + b.window_part[t];
  d = d + static_cast<float>(m10) * b.w0;
  d = d + static_cast<float>(m35) * b.w1;
  if (b.site_prefix != nullptr) {
    return d + static_cast<float>(b.site_prefix[t + 72] - b.site_prefix[t]) * b.w6;
  }
  return b.site_sum != nullptr ? d + b.site_sum[t] * b.w6 : d;
}

TEST(Kernels, TablesForThisProcessor) {
  std::vector<std::string> names;
  for (const ScanKernels* k : supported_kernels()) names.push_back(k->name);
  ASSERT_EQ(names.front(), "plain");
  EXPECT_EQ(std::string(search_detail::scan_kernels().name), names.back());
#if defined(__x86_64__)
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[1], "sse2");
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    ASSERT_EQ(names.size(), 3u) << "the AVX2 kernels were not built";
    EXPECT_EQ(names[2], "avx2");
  }
#endif
  for (const ScanKernels* k : supported_kernels()) {
    EXPECT_TRUE(k->bound_windows && k->raise_to_no_score && k->cover_maxima && k->mark_not_below &&
                k->sum_rows25 && k->profile_rows16 && k->site_starts && k->bound_windows16 &&
                k->cover_maxima16 && k->best16 && k->range_max16 && k->boxes16 && k->sites16 &&
                k->range_terms16)
        << k->name << " has an empty entry";
  }
}

TEST(Kernels, BoundAndRowKernelsMatchPlain) {
  std::mt19937_64 rng(71);
  auto pick = [&rng](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  auto weight = [&rng]() {
    const float m = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    return std::ldexp(m, std::uniform_int_distribution<int>(-24, 8)(rng));
  };
  for (int iteration = 0; iteration < 3000; ++iteration) {
    const int64_t n = pick(0, 300);
    const int64_t span = (n + 80 + 2 * kGroup - 1) / kGroup * kGroup;
    const int64_t scale = pick(0, 1) ? 3 : 1 << 23;  // ties, or the widest float-exact rows
    std::vector<int32_t> row10(span), row35(span);
    for (auto& v : row10) v = static_cast<int32_t>(pick(-scale, scale));
    for (auto& v : row35) v = static_cast<int32_t>(pick(-scale, scale));
    std::vector<float> site(n), window(n), group((n + kGroup - 1) / kGroup + 1);
    for (auto& v : site) v = static_cast<float>(pick(-5000, 5000));
    for (auto& v : window) v = weight() * static_cast<float>(pick(-10000, 10000));
    for (auto& v : group) v = weight() * 1000;
    const ScanKernels& plain = kPlainKernels;
    std::vector<float> f10(span), f35(span);
    plain.raise_to_no_score(row10.data(), span, f10.data());
    plain.raise_to_no_score(row35.data(), span, f35.data());
    BoundTerms<float> terms{};
    terms.floored10 = f10.data();
    terms.floored35 = f35.data();
    for (auto& a : terms.add10) a = static_cast<float>(pick(-100, 100) * 37);
    for (auto& a : terms.add35) a = static_cast<float>(pick(-100, 100) * 37);
    terms.w0 = pick(0, 3) ? weight() : 0.0f;
    terms.w1 = weight();
    terms.w6 = weight();
    terms.group_part = group.data();
    terms.window_part = pick(0, 1) ? window.data() : nullptr;
    terms.site_sum = site.data();
    std::vector<float> want(n), want_cover(span / kGroup);
    plain.bound_windows(terms, n, want.data());
    plain.cover_maxima(row10.data(), span / kGroup, want_cover.data());
    // A cut that some bounds meet exactly, and a NaN bound now and then.
    std::vector<float> approx = want;
    if (n > 0 && pick(0, 3) == 0) approx[pick(0, n - 1)] = std::numeric_limits<float>::quiet_NaN();
    const float cut = n > 0 && pick(0, 1) ? approx[pick(0, n - 1)] : weight() * 1000;
    std::vector<uint64_t> want_passing((n + 63) / 64, ~uint64_t{0});
    plain.mark_not_below(approx.data(), n, cut, want_passing.data());
    ASSERT_EQ(want_passing, passing_bits(approx, cut)) << "plain, iteration " << iteration;
    // Rows 2 to 5 from random tables of 1 to 3 groups.
    const int groups = static_cast<int>(pick(1, 3));
    std::vector<int32_t> table(static_cast<std::size_t>(groups) * kHexCodes * 4);
    for (auto& v : table) v = static_cast<int32_t>(pick(-(1 << 26), 1 << 26));
    std::vector<uint16_t> hex(n + 12);
    for (auto& h : hex) h = static_cast<uint16_t>(pick(0, kHexCodes - 1));
    std::vector<int32_t> want_rows[4], got_rows[4];
    int32_t* want_out[4];
    int32_t* got_out[4];
    for (int r = 0; r < 4; ++r) {
      want_rows[r].assign(n, 0);
      want_out[r] = want_rows[r].data();
    }
    plain.sum_rows25(groups, table.data(), hex.data(), n, want_out);

    for (const ScanKernels* k : faster_kernels()) {
      const std::string what = std::string(k->name) + " iteration " + std::to_string(iteration);
      std::vector<float> g10(span), g35(span);
      k->raise_to_no_score(row10.data(), span, g10.data());
      k->raise_to_no_score(row35.data(), span, g35.data());
      ASSERT_TRUE(same_floats(g10, f10) && same_floats(g35, f35)) << what;
      std::vector<float> got(n), got_cover(span / kGroup);
      k->bound_windows(terms, n, got.data());
      ASSERT_TRUE(same_floats(got, want)) << what;
      k->cover_maxima(row10.data(), span / kGroup, got_cover.data());
      ASSERT_TRUE(same_floats(got_cover, want_cover)) << what;
      std::vector<uint64_t> got_passing(want_passing.size(), ~uint64_t{0});
      k->mark_not_below(approx.data(), n, cut, got_passing.data());
      ASSERT_EQ(got_passing, want_passing) << what;
      for (int r = 0; r < 4; ++r) {
        got_rows[r].assign(n, 7);
        got_out[r] = got_rows[r].data();
      }
      k->sum_rows25(groups, table.data(), hex.data(), n, got_out);
      for (int r = 0; r < 4; ++r) ASSERT_EQ(got_rows[r], want_rows[r]) << what << " row " << r + 2;
    }
  }
}

TEST(Kernels, NarrowKernelsMatchPlain) {
  std::mt19937_64 rng(73);
  auto pick = [&rng](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  auto weight = [&rng]() {
    const float m = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    return std::ldexp(m, std::uniform_int_distribution<int>(-24, 8)(rng));
  };
  const ScanKernels& plain = kPlainKernels;
  for (int iteration = 0; iteration < 2000; ++iteration) {
    // Now and then more starts than a kernel takes in one chunk (the
    // narrow bound takes 2048 windows).
    const int64_t n = iteration % 16 == 0 ? pick(401, 2300) : pick(0, 400);
    // Rows: tables whose sums over the groups stay in 16 bits, some below
    // kNoScore; letter codes 1..4, and 0 as past the sequence's end.
    search_detail::RowTables tables{};
    tables.groups1 = static_cast<int>(pick(0, 3));
    tables.groups25 = static_cast<int>(pick(1, 3));
    const int64_t widest = pick(0, 1) ? 4 : 10900;
    std::vector<int32_t> row1(static_cast<std::size_t>(std::max(1, tables.groups1)) * kHexCodes);
    std::vector<int32_t> row25(static_cast<std::size_t>(tables.groups25) * kHexCodes * 4);
    for (auto& v : row1) v = static_cast<int32_t>(pick(-widest, widest));
    for (auto& v : row25) v = static_cast<int32_t>(pick(-widest, widest));
    tables.row1 = row1.data();
    tables.row25 = row25.data();
    // The site index: a random bitmap, dense or sparse, with its ranks.
    std::vector<uint64_t> present(1 << 10);
    const int density = static_cast<int>(pick(0, 3));
    for (auto& w : present) {
      w = rng();
      for (int d = 0; d < density; ++d) w &= rng();
    }
    std::vector<int32_t> rank_before(present.size(), 0);
    for (std::size_t w = 1; w < present.size(); ++w) {
      rank_before[w] = rank_before[w - 1] + std::popcount(present[w - 1]);
    }
    std::vector<int64_t> code_score(rank_before.back() + std::popcount(present.back()));
    // Scores whose sums over the starts may pass 32 bits, or may not.
    const int64_t most_score = pick(0, 1) ? 2000000000 : 2000000000 / (n + 100);
    for (auto& v : code_score) v = pick(-most_score, most_score);
    const search_detail::SiteIndex index{present.data(), rank_before.data(), code_score.data()};
    const std::vector<int16_t> narrow = search_detail::narrow_row_table(tables, present.data());
    tables.narrow = narrow.data();
    std::vector<uint8_t> codes(n + 20);
    for (auto& c : codes) c = static_cast<uint8_t>(pick(0, 9) == 0 ? 0 : pick(1, 4));
    std::vector<uint16_t> want_hex(n + search_detail::kHexPast), got_hex(want_hex.size());
    std::vector<int16_t> want_store[5], got_store[5];
    int16_t* want_rows[5];
    int16_t* got_rows[5];
    for (int k = 0; k < 5; ++k) {
      want_store[k].assign(n, 7);
      got_store[k].assign(n, 7);
      want_rows[k] = want_store[k].data();
      got_rows[k] = got_store[k].data();
    }
    std::vector<int16_t> want_cover_store[3], got_cover_store[3];
    int16_t* want_covers[3];
    int16_t* got_covers[3];
    for (int r = 0; r < 3; ++r) {
      want_cover_store[r].assign(n / kGroup, 7);
      got_cover_store[r].assign(n / kGroup, 7);
      want_covers[r] = want_cover_store[r].data();
      got_covers[r] = got_cover_store[r].data();
    }
    std::vector<uint16_t> want_bits((n + 15) / 16, 0xA5A5), got_bits(want_bits.size());
    plain.profile_rows16(tables, codes.data(), n, want_hex.data(), want_rows, want_covers,
                         want_bits.data());

    // The site starts against the bitmap itself, up to a count of starts
    // that may stop short of the rows' (the bits past it are not starts).
    const int64_t count = pick(0, 1) ? n : pick(0, n);
    std::vector<int32_t> want_offset;
    std::vector<int64_t> want_score;
    for (int64_t x = 0; x < n; ++x) {
      const uint32_t code = search_detail::site_code(want_hex.data(), x);
      const bool site = (present[code >> 6] >> (code & 63)) & 1u;
      ASSERT_EQ((want_bits[x / 16] >> (x % 16)) & 1u, site ? 1u : 0u)
          << "iteration " << iteration << " start " << x;
      if (site && x < count) {
        want_offset.push_back(static_cast<int32_t>(x));
        const uint64_t below = present[code >> 6] & ((uint64_t{1} << (code & 63)) - 1);
        want_score.push_back(code_score[rank_before[code >> 6] + std::popcount(below)]);
      }
    }
    if (n % 16 != 0) {
      ASSERT_EQ(want_bits.back() >> (n % 16), 0u) << "iteration " << iteration;
    }
    std::vector<int32_t> got_offset(count);
    std::vector<int64_t> got_score(count);
    got_offset.resize(plain.site_starts(index, want_hex.data(), want_bits.data(), count,
                                        got_offset.data(), got_score.data()));
    got_score.resize(got_offset.size());
    ASSERT_EQ(got_offset, want_offset) << "iteration " << iteration;
    ASSERT_EQ(got_score, want_score) << "iteration " << iteration;
    // The same starts' terms of the narrow bound, from those starts and
    // scores: the prefix of the scores, the positive ones added to the
    // groups the starts reach, the sum of the magnitudes.
    const int64_t prefix_count = count + pick(0, 80);
    double want_magnitude = 0;
    std::vector<int64_t> want_prefix(prefix_count + 1), want_group_site(prefix_count / kGroup + 8);
    for (std::size_t s = 0; s < want_offset.size(); ++s) {
      want_magnitude += std::fabs(static_cast<double>(want_score[s]));
      for (int64_t x = want_offset[s] + 1; x <= prefix_count; ++x) want_prefix[x] += want_score[s];
      for (int k = 0; k < kSiteGroups; ++k)
        want_group_site[want_offset[s] / kGroup + k] += std::max<int64_t>(want_score[s], 0);
    }
    const auto sites16_check = [&](const ScanKernels& k, const std::string& what) {
      std::vector<int32_t> prefix(prefix_count + 16, 0x5A5A5A5A);
      std::vector<int32_t> group_site(want_group_site.size(), 0);
      double magnitude = -1;
      const int64_t sites = k.sites16(index, want_hex.data(), want_bits.data(), count, prefix_count,
                                      prefix.data(), group_site.data(), &magnitude);
      ASSERT_EQ(sites, static_cast<int64_t>(want_offset.size())) << what;
      ASSERT_EQ(magnitude, want_magnitude) << what;
      if (magnitude < 0x1p31) {
        prefix.resize(prefix_count + 1);
        ASSERT_EQ(std::vector<int64_t>(prefix.begin(), prefix.end()), want_prefix)
            << what << " site prefix";
        ASSERT_EQ(std::vector<int64_t>(group_site.begin(), group_site.end()), want_group_site)
            << what << " group site terms";
      }
    };
    sites16_check(plain, "plain, iteration " + std::to_string(iteration));

    // A range feature's group terms over covering maxima of any value,
    // added to terms of any value, bit for bit.
    const int64_t term_groups = pick(0, 300);
    const int cover_blocks = static_cast<int>(pick(1, 6));
    std::vector<int16_t> range_cover(term_groups + cover_blocks);
    for (auto& v : range_cover) v = static_cast<int16_t>(pick(INT16_MIN, INT16_MAX));
    const float range_weight = std::fabs(weight());
    std::vector<float> start_part(term_groups), start_range(term_groups);
    for (auto& v : start_part) v = weight() * 1000;
    for (auto& v : start_range) v = pick(0, 3) ? weight() * 1000 : 0.0f;
    const auto range_terms = [&](const ScanKernels& k) {
      std::vector<float> part = start_part, range = start_range;
      k.range_terms16(range_cover.data(), cover_blocks, range_weight, term_groups, part.data(),
                      range.data());
      std::vector<uint32_t> bits;
      for (const float v : part) bits.push_back(std::bit_cast<uint32_t>(v));
      for (const float v : range) bits.push_back(std::bit_cast<uint32_t>(v));
      return bits;
    };
    const std::vector<uint32_t> want_range_terms = range_terms(plain);

    // The bound over rows raised to kNoScore, with box terms whose sums fit.
    const int64_t windows = std::max<int64_t>(0, n - 80);
    // Rows of scattered peaks now and then, so that whole groups lie
    // below the cut.
    std::vector<int16_t> f10(n), f35(n);
    const bool peaks = pick(0, 2) == 0;
    const auto row_value = [&] {
      return static_cast<int16_t>(peaks && pick(0, 15) ? kNoScore + pick(0, 50)
                                                       : pick(kNoScore, 22000));
    };
    for (int64_t x = 0; x < n; ++x) {
      f10[x] = row_value();
      f35[x] = pick(0, 3) ? row_value() : kNoScore;
    }
    std::vector<float> site(windows), window(windows), group(windows / kGroup + 1);
    for (auto& v : site) v = static_cast<float>(pick(-5000, 5000));
    // Site sums per window, or as differences of a prefix (up to 2^31 - 1,
    // and sums that round in single precision), or none.
    std::vector<int32_t> prefix(windows + 72);
    for (auto& v : prefix)
      v = static_cast<int32_t>(pick(0, 1) ? pick(-5000, 5000) : pick(-(1 << 30), 1 << 30));
    const int sites = static_cast<int>(pick(0, 2));
    for (auto& v : window) v = weight() * static_cast<float>(pick(-10000, 10000));
    for (auto& v : group) v = weight() * 1000;
    BoundTerms<int16_t> terms{};
    terms.floored10 = f10.data();
    terms.floored35 = f35.data();
    for (auto& a : terms.add10) a = static_cast<int16_t>(pick(-10000, 10000));
    for (auto& a : terms.add35) a = static_cast<int16_t>(pick(-10000, 10000));
    // Weights of either sign, or all of 0 or more.
    const bool positive = pick(0, 1);
    const auto term_weight = [&] { return positive ? std::fabs(weight()) : weight(); };
    terms.w0 = term_weight();
    terms.w1 = pick(0, 3) ? term_weight() : 0.0f;
    terms.w6 = term_weight();
    terms.group_part = group.data();
    terms.window_part = pick(0, 1) ? window.data() : nullptr;
    terms.site_sum = sites == 0 ? site.data() : nullptr;
    terms.site_prefix = sites == 1 ? prefix.data() : nullptr;
    // With the prefix, each group's greatest site sum, or more, or nothing.
    std::vector<int32_t> group_site((windows + kGroup - 1) / kGroup);
    for (std::size_t g = 0; g < group_site.size(); ++g) {
      int64_t most = INT32_MIN;
      for (int64_t t = g * kGroup; t < std::min<int64_t>(windows, (g + 1) * kGroup); ++t) {
        most = std::max<int64_t>(most, prefix[t + 72] - prefix[t]);
      }
      group_site[g] = static_cast<int32_t>(
          std::min<int64_t>(INT32_MAX, most + (pick(0, 1) ? 0 : pick(0, 1000))));
    }
    terms.group_site = sites == 1 && pick(0, 3) ? group_site.data() : nullptr;
    // The cut at one of the bounds now and then, so that some lie on it.
    std::vector<float> bounds(windows);
    for (int64_t t = 0; t < windows; ++t) bounds[t] = direct_bound16(terms, t);
    const int cut_kind = windows > 0 ? static_cast<int>(pick(0, 2)) : 0;
    const float cut = cut_kind == 0   ? weight() * 1000
                      : cut_kind == 1 ? bounds[pick(0, windows - 1)]
                                      : *std::max_element(bounds.begin(), bounds.end());
    std::vector<uint64_t> want((windows + 63) / 64, ~uint64_t{0});
    plain.bound_windows16(terms, windows, cut, want.data());
    ASSERT_EQ(want, passing_bits(bounds, cut)) << "plain, iteration " << iteration;
    std::vector<int16_t> want_cover(n / kGroup), got_cover(n / kGroup);
    plain.cover_maxima16(f35.data(), n / kGroup, want_cover.data());

    for (const ScanKernels* k : faster_kernels()) {
      const std::string what = std::string(k->name) + " iteration " + std::to_string(iteration);
      got_bits.assign(want_bits.size(), 0x5A5A);
      k->profile_rows16(tables, codes.data(), n, got_hex.data(), got_rows, got_covers,
                        got_bits.data());
      ASSERT_EQ(got_hex, want_hex) << what;
      for (int r = 0; r < 5; ++r)
        ASSERT_EQ(got_store[r], want_store[r]) << what << " row " << r + 1;
      for (int r = 0; r < 3; ++r)
        ASSERT_EQ(got_cover_store[r], want_cover_store[r]) << what << " cover " << r + 3;
      ASSERT_EQ(got_bits, want_bits) << what;
      got_offset.assign(count, -1);
      got_score.assign(count, 0);
      const int64_t got_sites = k->site_starts(index, want_hex.data(), want_bits.data(), count,
                                               got_offset.data(), got_score.data());
      got_offset.resize(got_sites);
      got_score.resize(got_sites);
      ASSERT_EQ(got_offset, want_offset) << what;
      ASSERT_EQ(got_score, want_score) << what;
      std::vector<uint64_t> got(want.size(), ~uint64_t{0});
      k->bound_windows16(terms, windows, cut, got.data());
      ASSERT_EQ(got, want) << what;
      k->cover_maxima16(f35.data(), n / kGroup, got_cover.data());
      ASSERT_EQ(got_cover, want_cover) << what;
      ASSERT_EQ(range_terms(*k), want_range_terms) << what << " range terms";
      sites16_check(*k, what);
      // Box and range searches over empty, short and long ranges (the rows
      // are read up to 15 past `to`), in rows that are mostly kNoScore or not.
      for (int q = 0; q < 20 && n >= 16; ++q) {
        const int64_t from = pick(0, n - 16);
        const int64_t to = std::min(n - 16, from + pick(-2, 40));
        for (const std::vector<int16_t>* row : {&f10, &f35, &want_store[0]}) {
          const BoxHit want_hit = plain.best16(row->data(), from, to);
          const BoxHit got_hit = k->best16(row->data(), from, to);
          ASSERT_TRUE(got_hit.pos == want_hit.pos && got_hit.score == want_hit.score)
              << what << " best over " << from << ".." << to;
          ASSERT_EQ(k->range_max16(row->data(), from, to), plain.range_max16(row->data(), from, to))
              << what << " maximum over " << from << ".." << to;
        }
        // A window's two boxes, as the box searches over their starts give them.
        const int64_t other = pick(0, n - 16);
        BoxHit hits[2];
        k->boxes16(f10.data() + from, f35.data() + other, hits);
        const BoxHit want10 = plain.best16(f10.data(), from, from + kBox10Starts - 1);
        const BoxHit want35 = plain.best16(f35.data(), other, other + kBox35Starts - 1);
        ASSERT_TRUE(hits[0].pos == want10.pos - from && hits[0].score == want10.score &&
                    hits[1].pos == want35.pos - other && hits[1].score == want35.score)
            << what << " boxes from " << from << " and " << other;
      }
    }
  }
}

// Profiles and occurrences are made once for each case and shared by all tables, plain included,
// while the direct scan works out its own from the model and sequence. A difference can therefore
// come from those two steps as well as from a kernel.
TEST(Kernels, EveryTableScansAsTheDirectScan) {
  std::mt19937_64 rng(72);
  Workers one;
  for (int iteration = 0; iteration < 600; ++iteration) {
    const testing::RandomCase rc = testing::random_case(rng, iteration % 10 == 0 ? 6000 : 600);
    const Profiles profiles = boxprof(rc.model, rc.sequence);
    const Occurrences occ = findocc(rc.model, rc.sequence);
    const std::vector<Candidate> want = testing::direct_scanwin(rc.model, rc.sequence);
    for (const ScanKernels* k : supported_kernels()) {
      const std::vector<Candidate> got =
          search_detail::scanwin_with(*k, rc.model, rc.sequence, profiles, occ, kThreshold, one);
      // The sizes must match before the loop, which indexes `want` by the positions of `got`.
      ASSERT_EQ(got.size(), want.size()) << k->name << " iteration " << iteration;
      for (std::size_t p = 0; p < got.size(); ++p) {
        ASSERT_TRUE(got[p].idp == want[p].idp && testing::same_bits(got[p].dfn, want[p].dfn))
            << k->name << " iteration " << iteration << ": " << testing::describe(got[p]) << " vs "
            << testing::describe(want[p]);
      }
    }
  }
}

}  // namespace
}  // namespace quvel
