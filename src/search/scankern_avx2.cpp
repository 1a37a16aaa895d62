// The scan's kernels in AVX2, eight lanes at a time, in the same order as
// the plain ones, so with the same values. This file alone is built with
// -mavx2 and is entered only after the processor was seen to have AVX2;
// it uses no inline function of a header (whose one kept copy could then
// be this file's AVX2 one), and its table is formed without running code.
#include "search/scankern.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include "search/search.h"

namespace quvel::search_detail {

namespace {

void bound_windows(const BoundTerms<float>& b, int64_t n, float* __restrict approx) {
  static_assert(kGroup % 8 == 0);  // a group holds a whole number of steps
  __m256 a10[kBox10Starts], a35[kBox35Starts];
  for (int j = 0; j < kBox10Starts; ++j) a10[j] = _mm256_set1_ps(b.add10[j]);
  for (int j = 0; j < kBox35Starts; ++j) a35[j] = _mm256_set1_ps(b.add35[j]);
  const __m256 w0 = _mm256_set1_ps(b.w0), w1 = _mm256_set1_ps(b.w1), w6 = _mm256_set1_ps(b.w6);
  int64_t t = 0;
  for (; t + 8 <= n; t += 8) {
    const float* r10 = b.floored10 + t + kBox10From;
    const float* r35 = b.floored35 + t + kBox35From;
    __m256 m10 = _mm256_add_ps(_mm256_loadu_ps(r10), a10[0]);
#pragma GCC unroll 16
    for (int j = 1; j < kBox10Starts; ++j)
      m10 = _mm256_max_ps(m10, _mm256_add_ps(_mm256_loadu_ps(r10 + j), a10[j]));
    __m256 m35 = _mm256_add_ps(_mm256_loadu_ps(r35), a35[0]);
#pragma GCC unroll 16
    for (int j = 1; j < kBox35Starts; ++j)
      m35 = _mm256_max_ps(m35, _mm256_add_ps(_mm256_loadu_ps(r35 + j), a35[j]));
    __m256 d = _mm256_set1_ps(b.group_part[t / kGroup]);
    if (b.window_part != nullptr) d = _mm256_add_ps(d, _mm256_loadu_ps(b.window_part + t));
    d = _mm256_add_ps(d, _mm256_mul_ps(m10, w0));
    d = _mm256_add_ps(d, _mm256_mul_ps(m35, w1));
    d = _mm256_add_ps(d, _mm256_mul_ps(_mm256_loadu_ps(b.site_sum + t), w6));
    _mm256_storeu_ps(approx + t, d);
  }
  bound_windows_tail(b, t, n, approx);
}

void raise_to_no_score(const int32_t* __restrict row, int64_t n, float* __restrict out) {
  const __m256 floor = _mm256_set1_ps(static_cast<float>(kNoScore));
  int64_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
    _mm256_storeu_ps(out + x, _mm256_max_ps(_mm256_cvtepi32_ps(v), floor));
  }
  raise_to_no_score_tail(row, x, n, out);
}

void mark_not_below(const float* approx, int64_t n, float cut, uint64_t* passing) {
  const __m256 below_cut = _mm256_set1_ps(cut);
  int64_t t = 0;
  for (; t + 64 <= n; t += 64) {
    uint64_t word = 0;
    for (int q = 0; q < 8; ++q) {
      const __m256 v = _mm256_loadu_ps(approx + t + 8 * q);
      word |= static_cast<uint64_t>(_mm256_movemask_ps(_mm256_cmp_ps(v, below_cut, _CMP_NLT_UQ)))
              << (8 * q);
    }
    passing[t / 64] = word;
  }
  if (t < n) {
    uint64_t word = 0;
    for (int64_t u = t; u < n; ++u) word |= static_cast<uint64_t>(!(approx[u] < cut)) << (u - t);
    passing[t / 64] = word;
  }
}

// The largest of sixteen signed 16-bit values.
inline int32_t largest16(__m256i v) {
  const __m128i m = _mm_max_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<int16_t>(
      _mm_cvtsi128_si32(_mm_minpos_epu16(_mm_xor_si128(m, _mm_set1_epi16(0x7FFF)))) ^ 0x7FFF);
}

inline int64_t score_of(const SiteIndex& index, uint32_t code) {
  const uint64_t below = index.present[code >> 6] & ((uint64_t{1} << (code & 63)) - 1);
  return index.code_score[index.rank_before[code >> 6] + __builtin_popcountll(below)];
}

int64_t site_starts(const SiteIndex& index, const uint16_t* hex, const uint16_t* site_bits,
                    int64_t n, int32_t* offset, int64_t* score) {
  // The starts first, then their scores: the scores' look-ups of one start
  // do not wait on the branches of the next.
  int64_t found = 0;
  auto take = [&](uint64_t bits, int64_t first) {
    for (; bits != 0; bits &= bits - 1)
      offset[found++] = static_cast<int32_t>(first + __builtin_ctzll(bits));
  };
  // Sites are rare: four words of bits, 64 starts, tested at once.
  int64_t w = 0;
  for (; w + 4 <= n / 16; w += 4) {
    uint64_t bits;
    __builtin_memcpy(&bits, site_bits + w, sizeof bits);
    take(bits, w * 16);
  }
  // The word past the last start holds bits of starts the rows went on to.
  for (; w * 16 < n; ++w) {
    const unsigned below_n = n - w * 16 < 16 ? (1u << (n - w * 16)) - 1 : 0xFFFFu;
    take(site_bits[w] & below_n, w * 16);
  }
  for (int64_t i = 0; i < found; ++i) {
    const int32_t x = offset[i];
    score[i] =
        score_of(index, (hex[x] >> kEntryShift) | ((hex[x + 2] >> kEntryShift) & 0x0F00u) << 4);
  }
  return found;
}

// max_j (row[t + j] + add[j]) for t = 0..n-1 (n a multiple of 16), in 16
// bits (the sums fit).
template <int Width>
void joint_max16(const int16_t* row, const int16_t (&add16)[Width], int64_t n, int16_t* out) {
  __m256i add[Width];
  for (int j = 0; j < Width; ++j) add[j] = _mm256_set1_epi16(add16[j]);
  auto load = [](const int16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  };
  // Two groups a step.
  int64_t t = 0;
  for (; t + 32 <= n; t += 32) {
    __m256i m = _mm256_add_epi16(load(row + t), add[0]);
    __m256i m2 = _mm256_add_epi16(load(row + t + 16), add[0]);
#pragma GCC unroll 16
    for (int j = 1; j < Width; ++j) {
      m = _mm256_max_epi16(m, _mm256_add_epi16(load(row + t + j), add[j]));
      m2 = _mm256_max_epi16(m2, _mm256_add_epi16(load(row + t + 16 + j), add[j]));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + t), m);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + t + 16), m2);
  }
  if (t < n) {
    __m256i m = _mm256_add_epi16(load(row + t), add[0]);
#pragma GCC unroll 16
    for (int j = 1; j < Width; ++j)
      m = _mm256_max_epi16(m, _mm256_add_epi16(load(row + t + j), add[j]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + t), m);
  }
}

// The bound of one window, as the plain kernel forms it.
inline float bound16_one(const BoundTerms<int16_t>& b, int64_t t) {
  int32_t m10 = b.floored10[t + kBox10From] + b.add10[0];
  for (int j = 1; j < kBox10Starts; ++j) {
    const int32_t v = b.floored10[t + kBox10From + j] + b.add10[j];
    m10 = m10 < v ? v : m10;
  }
  int32_t m35 = b.floored35[t + kBox35From] + b.add35[0];
  for (int j = 1; j < kBox35Starts; ++j) {
    const int32_t v = b.floored35[t + kBox35From + j] + b.add35[j];
    m35 = m35 < v ? v : m35;
  }
  float d = b.group_part[t / kGroup];
  if (b.window_part != nullptr) d += b.window_part[t];
  d += static_cast<float>(m10) * b.w0;
  d += static_cast<float>(m35) * b.w1;
  if (b.site_prefix != nullptr) {
    d += static_cast<float>(b.site_prefix[t + kSiteReach] - b.site_prefix[t]) * b.w6;
  } else if (b.site_sum != nullptr) {
    d += b.site_sum[t] * b.w6;
  }
  return d;
}

enum class Sites { none, sums, prefix };

// The greatest of row[16 g + p] + reach[p] over p = 0 .. 15 + second for
// the eight groups g = 0..7, as eight 16-bit lanes in group order (the sums
// fit): offsets 0 .. 15 and second .. second + 15 (which overlap), then
// three rounds of interleaving pairs of groups within each 128-bit half,
// then the halves.
template <int Second>
inline __m128i group_maxima(const int16_t* row, __m256i reach_first, __m256i reach_second) {
  auto load = [](const int16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  };
  __m256i f[8];
#pragma GCC unroll 8
  for (int g = 0; g < 8; ++g) {
    f[g] = _mm256_max_epi16(_mm256_add_epi16(load(row + 16 * g), reach_first),
                            _mm256_add_epi16(load(row + 16 * g + Second), reach_second));
  }
  __m256i p[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    p[k] = _mm256_max_epi16(_mm256_unpacklo_epi16(f[2 * k], f[2 * k + 1]),
                            _mm256_unpackhi_epi16(f[2 * k], f[2 * k + 1]));
  }
  const __m256i q0 =
      _mm256_max_epi16(_mm256_unpacklo_epi32(p[0], p[1]), _mm256_unpackhi_epi32(p[0], p[1]));
  const __m256i q1 =
      _mm256_max_epi16(_mm256_unpacklo_epi32(p[2], p[3]), _mm256_unpackhi_epi32(p[2], p[3]));
  const __m256i r = _mm256_max_epi16(_mm256_unpacklo_epi64(q0, q1), _mm256_unpackhi_epi64(q0, q1));
  return _mm_max_epi16(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
}

// joint_max16 for the listed groups only (out[16 g ..] for each g).
template <int Width>
void joint_max16_listed(const int16_t* row, const int16_t (&add16)[Width], const uint16_t* list,
                        int64_t count, int16_t* out) {
  __m256i add[Width];
  for (int j = 0; j < Width; ++j) add[j] = _mm256_set1_epi16(add16[j]);
  auto load = [](const int16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  };
  // Two groups a step.
  int64_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const int64_t t = 16 * int64_t{list[i]}, t2 = 16 * int64_t{list[i + 1]};
    __m256i m = _mm256_add_epi16(load(row + t), add[0]);
    __m256i m2 = _mm256_add_epi16(load(row + t2), add[0]);
#pragma GCC unroll 16
    for (int j = 1; j < Width; ++j) {
      m = _mm256_max_epi16(m, _mm256_add_epi16(load(row + t + j), add[j]));
      m2 = _mm256_max_epi16(m2, _mm256_add_epi16(load(row + t2 + j), add[j]));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + t), m);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + t2), m2);
  }
  if (i < count) {
    const int64_t t = 16 * int64_t{list[i]};
    __m256i m = _mm256_add_epi16(load(row + t), add[0]);
#pragma GCC unroll 16
    for (int j = 1; j < Width; ++j)
      m = _mm256_max_epi16(m, _mm256_add_epi16(load(row + t + j), add[j]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + t), m);
  }
}

// reach[p] = the greatest add[j] over the offsets j = max(0, p - 15) ..
// min(Width - 1, p) of the box that the windows of a group put at p, p =
// 0 .. 14 + Width: those up to p before p = 15, those from p - 15 on after.
template <int Width>
inline void box_reach(const int16_t* add, int16_t* reach) {
  int16_t up_to = add[0];
  reach[0] = up_to;
#pragma GCC unroll 16
  for (int p = 1; p < 15; ++p) {
    if (p < Width) up_to = add[p] > up_to ? add[p] : up_to;
    reach[p] = up_to;
  }
  int16_t from = add[Width - 1];
  reach[14 + Width] = from;
#pragma GCC unroll 16
  for (int j = Width - 2; j >= 0; --j) {
    from = add[j] > from ? add[j] : from;
    reach[15 + j] = from;
  }
}

template <bool WindowPart, Sites S>
void bound_windows16_t(const BoundTerms<int16_t>& b, int64_t n, float cut, uint64_t* passing) {
  static_assert(kGroup == 16);  // one step is one group
  // The two box maxima a chunk at a time, each pass with its table entries
  // in registers (all of them do not fit at once), then the sums, compared
  // with the cut sixteen windows at a time: four steps make a word.
  constexpr int64_t kChunk = 2048;
  static_assert(kChunk % 64 == 0);
  const __m256 w0 = _mm256_set1_ps(b.w0), w1 = _mm256_set1_ps(b.w1), w6 = _mm256_set1_ps(b.w6);
  const __m256 below_cut = _mm256_set1_ps(cut);
  alignas(32) int16_t max10[kChunk], max35[kChunk];
  // Eight groups at a time first get a coarser bound of the same form: each
  // box maximum replaced by the greatest over the group's windows, which is
  // max_p (row[16 g + from + p] + reach[p]) with reach[p] the greatest table
  // entry of the offsets j that a window 16 g + i (i < 16) puts at p = i + j;
  // the site sum by group_site. With weights of 0 or more every rounding
  // step is monotonic, so a group whose coarse bound lies below the cut has
  // no window at or above it, and the others are bounded window by window.
  const bool coarse =
      !WindowPart && b.w0 >= 0 && b.w1 >= 0 &&
      (S == Sites::none || (S == Sites::prefix && b.group_site != nullptr && b.w6 >= 0));
  static_assert(kBox10Starts <= 16 && kBox35Starts <= 16);
  alignas(32) int16_t reach10[16 + kBox10Starts - 1] = {}, reach35[16 + kBox35Starts - 1] = {};
  if (coarse) {
    box_reach<kBox10Starts>(b.add10, reach10);
    box_reach<kBox35Starts>(b.add35, reach35);
  }
  const auto load_reach = [](const int16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  };
  const __m256i reach10_first = load_reach(reach10),
                reach10_second = load_reach(reach10 + kBox10Starts - 1);
  const __m256i reach35_first = load_reach(reach35),
                reach35_second = load_reach(reach35 + kBox35Starts - 1);
  const int64_t whole = n / 16 * 16;
  for (int64_t t0 = 0; t0 < whole; t0 += kChunk) {
    const int64_t steps = whole - t0 < kChunk ? whole - t0 : kChunk;
    const uint64_t groups = static_cast<uint64_t>(steps) / 16;
    // The sixteen bits of group g of the chunk, from its terms at offset
    // 16 g of each table (a chunk's tables start at its first window).
    const float* const group_part = b.group_part + t0 / kGroup;
    const float* const window_part = WindowPart ? b.window_part + t0 : nullptr;
    const float* const site_sum = S == Sites::sums ? b.site_sum + t0 : nullptr;
    const int32_t* const site_prefix = S == Sites::prefix ? b.site_prefix + t0 : nullptr;
    const auto group_bits = [&](uint64_t g) {
      const uint64_t s = 16 * g;
      const __m256 group = _mm256_set1_ps(group_part[g]);
      uint64_t bits = 0;
#pragma GCC unroll 2
      for (int half = 0; half < 2; ++half) {
        const uint64_t u = s + 8 * half;
        const __m128i h10 = _mm_load_si128(reinterpret_cast<const __m128i*>(max10 + u));
        const __m128i h35 = _mm_load_si128(reinterpret_cast<const __m128i*>(max35 + u));
        __m256 d = group;
        if constexpr (WindowPart) d = _mm256_add_ps(d, _mm256_loadu_ps(window_part + u));
        d = _mm256_add_ps(d, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(h10)), w0));
        d = _mm256_add_ps(d, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(h35)), w1));
        if constexpr (S == Sites::sums) {
          d = _mm256_add_ps(d, _mm256_mul_ps(_mm256_loadu_ps(site_sum + u), w6));
        } else if constexpr (S == Sites::prefix) {
          const __m256i to =
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(site_prefix + u + kSiteReach));
          const __m256i from =
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(site_prefix + u));
          d = _mm256_add_ps(d, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(to, from)), w6));
        }
        bits |= static_cast<uint64_t>(_mm256_movemask_ps(_mm256_cmp_ps(d, below_cut, _CMP_NLT_UQ)))
                << (8 * half);
      }
      return bits;
    };
    uint64_t* const chunk_passing = passing + t0 / 64;
    if (!coarse) {
      joint_max16(b.floored10 + t0 + kBox10From, b.add10, steps, max10);
      joint_max16(b.floored35 + t0 + kBox35From, b.add35, steps, max35);
      // Four groups make a word; a chunk's last groups start the last word.
      uint64_t g = 0;
      for (; g + 4 <= groups; g += 4) {
        chunk_passing[g / 4] = group_bits(g) | group_bits(g + 1) << 16 | group_bits(g + 2) << 32 |
                               group_bits(g + 3) << 48;
      }
      if (g < groups) chunk_passing[g / 4] = 0;
      for (; g < groups; ++g) chunk_passing[g / 4] |= group_bits(g) << (16 * (g % 4));
      continue;
    }
    // The groups whose coarse bound reaches the cut (the last ones, fewer
    // than eight, all), then their windows' bounds.
    alignas(32) uint16_t list[kChunk / 16];
    int64_t listed = 0;
    uint64_t g = 0;
    for (; g + 8 <= groups; g += 8) {
      // A group's boxes start at its offsets 39 .. 63 and 20 .. 43.
      const int16_t* r10 = b.floored10 + t0 + 16 * g + kBox10From;
      const int16_t* r35 = b.floored35 + t0 + 16 * g + kBox35From;
      const __m128i g10 = group_maxima<kBox10Starts - 1>(r10, reach10_first, reach10_second),
                    g35 = group_maxima<kBox35Starts - 1>(r35, reach35_first, reach35_second);
      const __m256 m10 = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(g10));
      const __m256 m35 = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(g35));
      __m256 d = _mm256_loadu_ps(group_part + g);
      d = _mm256_add_ps(d, _mm256_mul_ps(m10, w0));
      d = _mm256_add_ps(d, _mm256_mul_ps(m35, w1));
      if constexpr (S == Sites::prefix) {
        const __m256i site =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.group_site + t0 / kGroup + g));
        d = _mm256_add_ps(d, _mm256_mul_ps(_mm256_cvtepi32_ps(site), w6));
      }
      for (unsigned reach =
               static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(d, below_cut, _CMP_NLT_UQ)));
           reach != 0; reach &= reach - 1) {
        list[listed++] = static_cast<uint16_t>(g + __builtin_ctz(reach));
      }
    }
    for (; g < groups; ++g) list[listed++] = static_cast<uint16_t>(g);
    joint_max16_listed(b.floored10 + t0 + kBox10From, b.add10, list, listed, max10);
    joint_max16_listed(b.floored35 + t0 + kBox35From, b.add35, list, listed, max35);
    for (uint64_t w = 0; w < (groups + 3) / 4; ++w) chunk_passing[w] = 0;
    for (int64_t i = 0; i < listed; ++i)
      chunk_passing[list[i] / 4] |= group_bits(list[i]) << (16 * (list[i] % 4));
  }
  // The windows past the last whole group go into the last word.
  if (whole == n) return;
  uint64_t word = whole % 64 != 0 ? passing[whole / 64] : 0;
  for (int64_t t = whole; t < n; ++t)
    word |= static_cast<uint64_t>(!(bound16_one(b, t) < cut)) << (t % 64);
  passing[n / 64] = word;
}

template <bool WindowPart>
void bound_windows16_sites(const BoundTerms<int16_t>& b, int64_t n, float cut, uint64_t* passing) {
  if (b.site_prefix != nullptr) {
    bound_windows16_t<WindowPart, Sites::prefix>(b, n, cut, passing);
  } else if (b.site_sum != nullptr) {
    bound_windows16_t<WindowPart, Sites::sums>(b, n, cut, passing);
  } else {
    bound_windows16_t<WindowPart, Sites::none>(b, n, cut, passing);
  }
}

void bound_windows16(const BoundTerms<int16_t>& b, int64_t n, float cut, uint64_t* passing) {
  if (b.window_part != nullptr) {
    bound_windows16_sites<true>(b, n, cut, passing);
  } else {
    bound_windows16_sites<false>(b, n, cut, passing);
  }
}

void cover_maxima16(const int16_t* __restrict row, int64_t blocks, int16_t* __restrict out) {
  static_assert(kGroup == 16);
  // The largest signed value is the smallest after flipping all but the
  // sign bit, and minpos finds the smallest of eight.
  const __m128i flip = _mm_set1_epi16(0x7FFF);
  const __m128i floor = _mm_set1_epi16(kNoScore);
  for (int64_t b = 0; b < blocks; ++b) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + b * kGroup));
    __m128i m = _mm_max_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_max_epi16(m, floor);
    m = _mm_minpos_epu16(_mm_xor_si128(m, flip));
    out[b] = static_cast<int16_t>(_mm_cvtsi128_si32(m) ^ 0x7FFF);
  }
}

// row[from .. from + 15] with the lanes past `to` (p > to) set to kNoScore.
inline __m256i first16(const int16_t* row, int64_t from, int64_t to) {
  alignas(32) static const int16_t lane[16] = {0, 1, 2,  3,  4,  5,  6,  7,
                                               8, 9, 10, 11, 12, 13, 14, 15};
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + from));
  const __m256i past =
      _mm256_cmpgt_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(lane)),
                         _mm256_set1_epi16(static_cast<short>(to - from < 16 ? to - from : 16)));
  return _mm256_blendv_epi8(v, _mm256_set1_epi16(kNoScore), past);
}

int32_t range_max16(const int16_t* row, int64_t from, int64_t to) {
  if (to < from) return kNoScore;
  __m256i m = first16(row, from, to);
  for (int64_t p = from + 16; p <= to; p += 16) m = _mm256_max_epi16(m, first16(row, p, to));
  const int32_t best = largest16(m);
  return best > kNoScore ? best : kNoScore;
}

BoxHit best16(const int16_t* row, int64_t from, int64_t to) {
  BoxHit hit;
  hit.pos = static_cast<int32_t>(from);
  for (int64_t p0 = from; p0 <= to; p0 += 16) {
    // The first lane with the largest value, if it beats the best so far.
    const __m256i v = first16(row, p0, to);
    const int32_t best = largest16(v);
    if (best <= hit.score) continue;
    const unsigned equal = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi16(v, _mm256_set1_epi16(static_cast<short>(best)))));
    hit.score = best;
    hit.pos = static_cast<int32_t>(p0 + __builtin_ctz(equal) / 2);
  }
  return hit;
}

// best16(row, 0, Width - 1) in one step: the lanes past the box set to the
// least value, which no start's score is below.
template <int Width>
inline BoxHit best_box16(const int16_t* row) {
  static_assert(Width >= 1 && Width <= 16);
  const __m256i lane = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i past = _mm256_cmpgt_epi16(lane, _mm256_set1_epi16(Width - 1));
  const __m256i v = _mm256_blendv_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)),
                                       _mm256_set1_epi16(INT16_MIN), past);
  BoxHit hit;
  hit.pos = 0;
  const int32_t best = largest16(v);
  if (best <= hit.score) return hit;
  const unsigned equal = static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi16(v, _mm256_set1_epi16(static_cast<short>(best)))));
  hit.score = best;
  hit.pos = static_cast<int32_t>(__builtin_ctz(equal) / 2);
  return hit;
}

void boxes16(const int16_t* row10, const int16_t* row35, BoxHit* hits) {
  hits[0] = best_box16<kBox10Starts>(row10);
  hits[1] = best_box16<kBox35Starts>(row35);
}

// The starts as site_starts takes them, each start's terms as it is found:
// the prefix a run of sixteen entries at a time (a run's last chunk may pass
// its end, and the runs after it, in order, write over what it passed), the
// groups by one 8-lane add.
int64_t sites16(const SiteIndex& index, const uint16_t* hex, const uint16_t* site_bits,
                int64_t count, int64_t prefix_count, int32_t* prefix, int32_t* group_site,
                double* magnitude) {
  static_assert(kSiteGroups <= 8);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i reached = _mm256_cmpgt_epi32(_mm256_set1_epi32(kSiteGroups), lane);
  __m256i sum = _mm256_setzero_si256();
  double sum_of_magnitudes = 0;
  int64_t found = 0;
  int64_t x = 0;  // the first prefix entry not written
  // Sites are rare: four words of bits, 64 starts, tested at once; in the
  // last ones the bits from count on (of starts the rows went on to) cleared.
  for (int64_t w = 0; w * 16 < count; w += 4) {
    uint64_t bits = 0;
    if (w + 4 <= count / 16) {
      __builtin_memcpy(&bits, site_bits + w, sizeof bits);
    } else {
      for (int64_t q = 0; q < 4 && (w + q) * 16 < count; ++q) {
        const int64_t left = count - (w + q) * 16;
        const unsigned below_count = left < 16 ? (1u << left) - 1 : 0xFFFFu;
        bits |= static_cast<uint64_t>(site_bits[w + q] & below_count) << (16 * q);
      }
    }
    for (; bits != 0; bits &= bits - 1) {
      const int64_t at = w * 16 + __builtin_ctzll(bits);
      const int64_t score =
          score_of(index, (hex[at] >> kEntryShift) | ((hex[at + 2] >> kEntryShift) & 0x0F00u) << 4);
      const double value = static_cast<double>(score);
      sum_of_magnitudes += value < 0 ? -value : value;
      ++found;
      for (; x <= at; x += 16) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(prefix + x), sum);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(prefix + x + 8), sum);
      }
      x = at + 1;
      // Scores past 32 bits leave a magnitude of 2^31 or more.
      const auto score32 = static_cast<int32_t>(score);
      sum = _mm256_add_epi32(sum, _mm256_set1_epi32(score32));
      __m256i* const groups = reinterpret_cast<__m256i*>(group_site + at / kGroup);
      const __m256i positive =
          _mm256_and_si256(_mm256_set1_epi32(score32 > 0 ? score32 : 0), reached);
      _mm256_storeu_si256(groups, _mm256_add_epi32(_mm256_loadu_si256(groups), positive));
    }
  }
  for (; x <= prefix_count; x += 16) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(prefix + x), sum);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(prefix + x + 8), sum);
  }
  *magnitude = sum_of_magnitudes;
  return found;
}

// Eight groups a step.
template <int Blocks>
void range_terms16_t(const int16_t* cover, float weight, int64_t groups, float* group_part,
                     float* range_part) {
  const __m256 w = _mm256_set1_ps(weight);
  int64_t g = 0;
  for (; g + 8 <= groups; g += 8) {
    __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cover + g));
#pragma GCC unroll 6
    for (int k = 1; k < Blocks; ++k)
      m = _mm_max_epi16(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cover + g + k)));
    const __m256 term = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(m)), w);
    _mm256_storeu_ps(group_part + g, _mm256_add_ps(_mm256_loadu_ps(group_part + g), term));
    _mm256_storeu_ps(range_part + g, _mm256_add_ps(_mm256_loadu_ps(range_part + g), term));
  }
  range_terms16_tail(cover, Blocks, weight, g, groups, group_part, range_part);
}

void range_terms16(const int16_t* cover, int blocks, float weight, int64_t groups,
                   float* group_part, float* range_part) {
  switch (blocks) {
    case 1:
      return range_terms16_t<1>(cover, weight, groups, group_part, range_part);
    case 2:
      return range_terms16_t<2>(cover, weight, groups, group_part, range_part);
    case 3:
      return range_terms16_t<3>(cover, weight, groups, group_part, range_part);
    case 4:
      return range_terms16_t<4>(cover, weight, groups, group_part, range_part);
    case 5:
      return range_terms16_t<5>(cover, weight, groups, group_part, range_part);
    default:
      return range_terms16_t<6>(cover, weight, groups, group_part, range_part);
  }
}

// Letter (c - 1) & 3 shifted left by 2 s, for each c's low four bits (a
// byte shuffle's index): for every code below 128 the letter in its place.
struct PlacedLetters {
  alignas(32) uint8_t at[4][32];
};
constexpr PlacedLetters kPlacedLetters = [] {
  PlacedLetters p{};
  for (int shift = 0; shift < 4; ++shift) {
    for (int i = 0; i < 32; ++i)
      p.at[shift][i] = static_cast<uint8_t>(((i % 16 - 1) & 3) << (2 * shift));
  }
  return p;
}();

// hex[x] for x = 0..count-1 from the letter codes, 32 at a time: the
// letters in bytes, each put in its place by one byte shuffle, four of them
// in the low byte of a code and two in the high one, then the codes shifted
// to their entries' offsets.
void six_letter_codes(const uint8_t* codes, int64_t count, uint16_t* hex) {
  const auto place = [](int shift) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(kPlacedLetters.at[shift]));
  };
  const __m256i place0 = place(0), place1 = place(1), place2 = place(2), place3 = place(3);
  auto letters = [&](int64_t at, __m256i placed) {
    return _mm256_shuffle_epi8(placed,
                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + at)));
  };
  auto codes32 = [&](int64_t x) {
    const __m256i low =
        _mm256_or_si256(_mm256_or_si256(letters(x, place0), letters(x + 1, place1)),
                        _mm256_or_si256(letters(x + 2, place2), letters(x + 3, place3)));
    const __m256i high = _mm256_or_si256(letters(x + 4, place0), letters(x + 5, place1));
    const __m256i a = _mm256_unpacklo_epi8(low, high);  // codes 0-7 | 16-23
    const __m256i b = _mm256_unpackhi_epi8(low, high);  // codes 8-15 | 24-31
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(hex + x),
                        _mm256_slli_epi16(_mm256_permute2x128_si256(a, b, 0x20), kEntryShift));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(hex + x + 16),
                        _mm256_slli_epi16(_mm256_permute2x128_si256(a, b, 0x31), kEntryShift));
  };
  int64_t x = 0;
  for (; x + 32 <= count; x += 32) codes32(x);
  if (x < count && count >= 32) {
    codes32(count - 32);  // the last 32 again, some a second time
    return;
  }
  six_letter_codes_tail(codes, x, count, hex);
}

// The rows' outputs, and what forms them sixteen starts at a time: the
// eight lanes of the entries of starts x + i and x + 8 + i side by side in
// one register (two 16-byte look-ups per group of six letters), then one
// 8 x 8 transpose in each 128-bit half, which leaves lane k of the sixteen
// starts in order in one register.
inline void transpose8(const __m256i (&v)[8], __m256i (&lane)[8]) {
  const __m256i t0 = _mm256_unpacklo_epi16(v[0], v[1]), t1 = _mm256_unpackhi_epi16(v[0], v[1]);
  const __m256i t2 = _mm256_unpacklo_epi16(v[2], v[3]), t3 = _mm256_unpackhi_epi16(v[2], v[3]);
  const __m256i t4 = _mm256_unpacklo_epi16(v[4], v[5]), t5 = _mm256_unpackhi_epi16(v[4], v[5]);
  const __m256i t6 = _mm256_unpacklo_epi16(v[6], v[7]), t7 = _mm256_unpackhi_epi16(v[6], v[7]);
  const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi32(t4, t6), u5 = _mm256_unpackhi_epi32(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi32(t5, t7), u7 = _mm256_unpackhi_epi32(t5, t7);
  lane[0] = _mm256_unpacklo_epi64(u0, u4);
  lane[1] = _mm256_unpackhi_epi64(u0, u4);
  lane[2] = _mm256_unpacklo_epi64(u1, u5);
  lane[3] = _mm256_unpackhi_epi64(u1, u5);
  lane[4] = _mm256_unpacklo_epi64(u2, u6);
  lane[5] = _mm256_unpackhi_epi64(u2, u6);
  lane[6] = _mm256_unpacklo_epi64(u3, u7);
  lane[7] = _mm256_unpackhi_epi64(u3, u7);
}

// The greatest of each lane over the entries of sixteen starts, in the
// entries' lane order (those of start x + i and x + 8 + i side by side).
inline __m128i lane_maxima(const __m256i (&v)[8]) {
  const __m256i m = _mm256_max_epi16(
      _mm256_max_epi16(_mm256_max_epi16(v[0], v[1]), _mm256_max_epi16(v[2], v[3])),
      _mm256_max_epi16(_mm256_max_epi16(v[4], v[5]), _mm256_max_epi16(v[6], v[7])));
  return _mm_max_epi16(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
}

// Rows 2 to 5 of starts x .. x + 15 from their lanes, floored (unless the
// table's entries are), with the covering maxima of rows 3 to 5 and the
// site bits of the block. With floored entries the covering maxima are
// lanes 2 to 4 of the entries' lane maxima, when given (`entry_maxima`).
template <bool Floored>
inline void rows25_of_step(const NarrowOut& out, int64_t x, const __m256i (&lane)[8],
                           const uint16_t* hex, const __m128i* entry_maxima = nullptr) {
  static_assert(kGroup == 16);  // one step is one covering block and one word of site bits
  static_assert(kSiteMaskLane == 5);
  const __m256i floor = _mm256_set1_epi16(kNoScore);
  const auto floored = [&floor](__m256i v) { return Floored ? v : _mm256_max_epi16(v, floor); };
  const __m256i r2 = floored(lane[1]);
  const __m256i r3 = floored(lane[2]);
  const __m256i r4 = floored(lane[3]);
  const __m256i r5 = floored(lane[4]);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.row[1] + x), r2);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.row[2] + x), r3);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.row[3] + x), r4);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.row[4] + x), r5);
  const auto block = static_cast<uint64_t>(x) / 16;
  if (Floored && entry_maxima != nullptr) {
    out.cover[0][block] = static_cast<int16_t>(_mm_extract_epi16(*entry_maxima, 2));
    out.cover[1][block] = static_cast<int16_t>(_mm_extract_epi16(*entry_maxima, 3));
    out.cover[2][block] = static_cast<int16_t>(_mm_extract_epi16(*entry_maxima, 4));
  } else {
    // The covering maxima of rows 3 to 5 folded together: pairs of lanes,
    // then pairs of those, until 16-bit lanes 0, 1 and 2 hold the three.
    const __m256i a =
        _mm256_max_epi16(_mm256_unpacklo_epi16(r3, r4), _mm256_unpackhi_epi16(r3, r4));
    const __m256i b =
        _mm256_max_epi16(_mm256_unpacklo_epi16(r5, r5), _mm256_unpackhi_epi16(r5, r5));
    __m256i c = _mm256_max_epi16(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
    c = _mm256_max_epi16(c, _mm256_shuffle_epi32(c, 0x4E));
    const __m128i m = _mm_max_epi16(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1));
    out.cover[0][block] = static_cast<int16_t>(_mm_extract_epi16(m, 0));
    out.cover[1][block] = static_cast<int16_t>(_mm_extract_epi16(m, 1));
    out.cover[2][block] = static_cast<int16_t>(_mm_extract_epi16(m, 2));
  }
  // A start's site bit is bit s of its site mask, s the two letters past
  // its six (the last two of the code two starts on, its top bits).
  // Multiplied by 2^(15 - s) the mask has that bit on top: the factor's
  // bytes come from one byte shuffle of s (low byte) and s ^ 8 (high byte).
  // The tops packed to bytes in start order, their signs are the sixteen bits.
  static_assert(kEntryShift == 3);  // an offset's top bit is 0
  const __m256i top_bit_factor =
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, -128, 64, 32, 16, 8, 4, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                       -128, 64, 32, 16, 8, 4, 2, 1);
  const __m256i low_byte_twice =
      _mm256_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14, 0, 0, 2, 2, 4, 4, 6, 6,
                       8, 8, 10, 10, 12, 12, 14, 14);
  const __m256i more = _mm256_srli_epi16(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hex + x + 2)), 8 + kEntryShift);
  const __m256i factor = _mm256_shuffle_epi8(
      top_bit_factor,
      _mm256_xor_si256(_mm256_shuffle_epi8(more, low_byte_twice), _mm256_set1_epi16(0x0800)));
  const __m256i tops = _mm256_mullo_epi16(lane[kSiteMaskLane], factor);
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(tops, tops), 0x08);
  out.site_bits[block] = static_cast<uint16_t>(_mm256_movemask_epi8(packed));
}

// The last starts x0 .. n - 1, of no whole covering block, one at a time
// (x0 a multiple of 16).
template <int Groups>
void rows16_last(const int16_t* table, const uint16_t* hex, int64_t x0, int64_t n,
                 const NarrowOut& out) {
  constexpr std::size_t kGroupEntries = std::size_t{8} * kHexCodes;
  unsigned last_bits = 0;
  for (int64_t x = x0; x < n; ++x) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + hex[x]));
    for (int g = 1; g < Groups; ++g) {
      v = _mm_add_epi16(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                               table + kGroupEntries * g + hex[x + 6 * g])));
    }
    alignas(16) int16_t r[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(r), _mm_max_epi16(v, _mm_set1_epi16(kNoScore)));
    for (int k = 0; k < 5; ++k) out.row[k][x] = r[k];
    const unsigned mask = static_cast<uint16_t>(_mm_extract_epi16(v, kSiteMaskLane));
    last_bits |= ((mask >> ((hex[x + 2] >> (8 + kEntryShift)) & 15u)) & 1u) << (x - x0);
  }
  if (x0 < n) out.site_bits[x0 / 16] = static_cast<uint16_t>(last_bits);
}

// Tables of any number of groups: each group's entries summed.
template <int Groups>
void rows16(const int16_t* table, const uint16_t* hex, int64_t n, const NarrowOut& to) {
  const NarrowOut out = to;
  // Group g's entries lie a constant distance from group 0's, folded into
  // the look-ups' addresses.
  constexpr std::size_t kGroupEntries = std::size_t{8} * kHexCodes;
  const __m256i floor = _mm256_set1_epi16(kNoScore);
  int64_t x = 0;
  for (; x + 16 <= n; x += 16) {
    __m256i v[8], lane[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      v[i] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(table + hex[x + i + 8]),
                                 reinterpret_cast<const __m128i*>(table + hex[x + i]));
      for (int g = 1; g < Groups; ++g) {
        const int16_t* entries = table + kGroupEntries * g;
        v[i] = _mm256_add_epi16(
            v[i],
            _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(entries + hex[x + i + 8 + 6 * g]),
                                reinterpret_cast<const __m128i*>(entries + hex[x + i + 6 * g])));
      }
    }
    transpose8(v, lane);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.row[0] + x),
                        _mm256_max_epi16(lane[0], floor));
    rows25_of_step<false>(out, x, lane, hex);
  }
  rows16_last<Groups>(table, hex, x, n, out);
}

// Tables with one group for rows 2 to 5 (and up to three for row 1): one
// look-up per start, and the rows of one group floored in the table. Row
// 1's parts of groups 1 and 2 for start x are lanes 6 and 7 of the entries
// of starts x + 6 and x + 12, so row 1 of a step is finished in the next
// step, when those lanes are in.
template <int Groups1>
void rows16_one_group(const int16_t* table, const uint16_t* hex, int64_t n, const NarrowOut& to) {
  static_assert(kRow1MoreLane == 6);
  const NarrowOut out = to;
  const __m256i floor = _mm256_set1_epi16(kNoScore);
  // The entries' lane maxima give the covering maxima (the rows of one group
  // are floored in the table), before the transpose.
  auto look_up = [&](int64_t x, __m256i(&lane)[8], __m128i& maxima) {
    __m256i v[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      v[i] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(table + hex[x + i + 8]),
                                 reinterpret_cast<const __m128i*>(table + hex[x + i]));
    }
    maxima = lane_maxima(v);
    transpose8(v, lane);
  };
  int64_t x = 0;
  if (Groups1 <= 1) {
    for (; x + 16 <= n; x += 16) {
      __m256i lane[8];
      __m128i maxima;
      look_up(x, lane, maxima);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.row[0] + x), lane[0]);
      rows25_of_step<true>(out, x, lane, hex, &maxima);
    }
  } else if (n >= 16) {
    // The last step's lanes 0, 6 and 7, whose row 1 waits for this step's.
    __m256i held0, held6, held7;
    {
      __m256i lane[8];
      __m128i maxima;
      look_up(0, lane, maxima);
      rows25_of_step<true>(out, 0, lane, hex, &maxima);
      held0 = lane[0];
      held6 = lane[kRow1MoreLane];
      held7 = lane[kRow1MoreLane + 1];
    }
    for (x = 16; x + 16 <= n; x += 16) {
      __m256i lane[8];
      __m128i maxima;
      look_up(x, lane, maxima);
      const __m256i next6 = lane[kRow1MoreLane], next7 = lane[kRow1MoreLane + 1];
      __m256i r1 = _mm256_add_epi16(
          held0, _mm256_alignr_epi8(_mm256_permute2x128_si256(held6, next6, 0x21), held6, 12));
      if (Groups1 > 2) {
        r1 = _mm256_add_epi16(
            r1, _mm256_alignr_epi8(next7, _mm256_permute2x128_si256(held7, next7, 0x21), 8));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.row[0] + x - 16),
                          _mm256_max_epi16(r1, floor));
      rows25_of_step<true>(out, x, lane, hex, &maxima);
      held0 = lane[0];
      held6 = next6;
      held7 = next7;
    }
    // The last whole step's row 1: the lanes of the starts past it looked
    // up one at a time.
    alignas(32) int16_t part[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(part), held0);
    for (int i = 0; i < 16; ++i) {
      const int64_t at = x - 16 + i;
      int32_t sum = part[i];
      for (int g = 1; g < Groups1; ++g) sum += table[hex[at + 6 * g] + kRow1MoreLane + g - 1];
      out.row[0][at] = static_cast<int16_t>(sum > kNoScore ? sum : kNoScore);
    }
  }
  rows16_last < Groups1<1 ? 1 : Groups1>(table, hex, x, n, out);
}

void profile_rows16(const RowTables& tables, const uint8_t* codes, int64_t n, uint16_t* hex,
                    int16_t* const* rows, int16_t* const* cover, uint16_t* site_bits) {
  six_letter_codes(codes, n + kHexPast, hex);
  const NarrowOut out{
      {rows[0], rows[1], rows[2], rows[3], rows[4]}, {cover[0], cover[1], cover[2]}, site_bits};
  if (tables.groups25 == 1) {
    switch (tables.groups1) {
      case 0:
      case 1:
        return rows16_one_group<1>(tables.narrow, hex, n, out);
      case 2:
        return rows16_one_group<2>(tables.narrow, hex, n, out);
      default:
        return rows16_one_group<3>(tables.narrow, hex, n, out);
    }
  }
  const int groups = tables.groups1 > tables.groups25 ? tables.groups1 : tables.groups25;
  switch (groups) {
    case 1:
      return rows16<1>(tables.narrow, hex, n, out);
    case 2:
      return rows16<2>(tables.narrow, hex, n, out);
    default:
      return rows16<3>(tables.narrow, hex, n, out);
  }
}

}  // namespace

// The kernels this file has; the others come from the SSE2 table.
extern const ScanKernels kAvx2Kernels;
const ScanKernels kAvx2Kernels = {
    "avx2",  bound_windows,  raise_to_no_score, nullptr,         mark_not_below,
    nullptr, profile_rows16, site_starts,       bound_windows16, cover_maxima16,
    best16,  range_max16,    boxes16,           sites16,         range_terms16};

const ScanKernels* avx2_kernels() { return &kAvx2Kernels; }

}  // namespace quvel::search_detail

#else

namespace quvel::search_detail {
const ScanKernels* avx2_kernels() { return nullptr; }
}  // namespace quvel::search_detail

#endif
