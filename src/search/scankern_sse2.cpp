// The scan's kernels in SSE2, which every x86-64 processor has: the plain
// kernels' operations four lanes at a time, in the same order, so with the
// same values (the bound's terms are finite, so max never meets a NaN).
#include "search/scankern.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include "search/search.h"

namespace quvel::search_detail {

namespace {

void bound_windows(const BoundTerms<float>& b, int64_t n, float* __restrict approx) {
  static_assert(kGroup % 4 == 0);  // a group holds a whole number of steps
  __m128 a10[kBox10Starts], a35[kBox35Starts];
  for (int j = 0; j < kBox10Starts; ++j) a10[j] = _mm_set1_ps(b.add10[j]);
  for (int j = 0; j < kBox35Starts; ++j) a35[j] = _mm_set1_ps(b.add35[j]);
  const __m128 w0 = _mm_set1_ps(b.w0), w1 = _mm_set1_ps(b.w1), w6 = _mm_set1_ps(b.w6);
  int64_t t = 0;
  for (; t + 4 <= n; t += 4) {
    const float* r10 = b.floored10 + t + kBox10From;
    const float* r35 = b.floored35 + t + kBox35From;
    __m128 m10 = _mm_add_ps(_mm_loadu_ps(r10), a10[0]);
#pragma GCC unroll 16
    for (int j = 1; j < kBox10Starts; ++j)
      m10 = _mm_max_ps(m10, _mm_add_ps(_mm_loadu_ps(r10 + j), a10[j]));
    __m128 m35 = _mm_add_ps(_mm_loadu_ps(r35), a35[0]);
#pragma GCC unroll 16
    for (int j = 1; j < kBox35Starts; ++j)
      m35 = _mm_max_ps(m35, _mm_add_ps(_mm_loadu_ps(r35 + j), a35[j]));
    __m128 d = _mm_set1_ps(b.group_part[t / kGroup]);
    if (b.window_part != nullptr) d = _mm_add_ps(d, _mm_loadu_ps(b.window_part + t));
    d = _mm_add_ps(d, _mm_mul_ps(m10, w0));
    d = _mm_add_ps(d, _mm_mul_ps(m35, w1));
    d = _mm_add_ps(d, _mm_mul_ps(_mm_loadu_ps(b.site_sum + t), w6));
    _mm_storeu_ps(approx + t, d);
  }
  bound_windows_tail(b, t, n, approx);
}

void raise_to_no_score(const int32_t* __restrict row, int64_t n, float* __restrict out) {
  const __m128 floor = _mm_set1_ps(static_cast<float>(kNoScore));
  int64_t x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
    _mm_storeu_ps(out + x, _mm_max_ps(_mm_cvtepi32_ps(v), floor));
  }
  raise_to_no_score_tail(row, x, n, out);
}

void cover_maxima(const int32_t* __restrict row, int64_t blocks, float* __restrict out) {
  static_assert(kGroup == 16);
  const __m128 floor = _mm_set1_ps(static_cast<float>(kNoScore));
  for (int64_t b = 0; b < blocks; ++b) {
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

void mark_not_below(const float* approx, int64_t n, float cut, uint64_t* passing) {
  const __m128 below_cut = _mm_set1_ps(cut);
  int64_t t = 0;
  for (; t + 64 <= n; t += 64) {
    uint64_t word = 0;
    for (int q = 0; q < 16; ++q) {
      const __m128 v = _mm_loadu_ps(approx + t + 4 * q);
      word |= static_cast<uint64_t>(_mm_movemask_ps(_mm_cmpnlt_ps(v, below_cut))) << (4 * q);
    }
    passing[t / 64] = word;
  }
  if (t < n) {
    uint64_t word = 0;
    for (int64_t u = t; u < n; ++u) word |= static_cast<uint64_t>(!(approx[u] < cut)) << (u - t);
    passing[t / 64] = word;
  }
}

// Four starts at a time: the four matrices' sums of a start in one
// register, then a 4 x 4 transpose into the four rows.
template <int Groups>
void sum_rows25_groups(const int32_t* table, const uint16_t* hex, int64_t n, int32_t* const* rows) {
  auto sum_at = [&](int64_t at) {
    __m128i sum = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 4 * hex[at]));
    for (int g = 1; g < Groups; ++g) {
      const __m128i part = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(table + 4 * (g * kHexCodes + hex[at + 6 * g])));
      sum = _mm_add_epi32(sum, part);
    }
    return sum;
  };
  int32_t* r2 = rows[0];
  int32_t* r3 = rows[1];
  int32_t* r4 = rows[2];
  int32_t* r5 = rows[3];
  int64_t x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128i s0 = sum_at(x), s1 = sum_at(x + 1), s2 = sum_at(x + 2), s3 = sum_at(x + 3);
    const __m128i t0 = _mm_unpacklo_epi32(s0, s1);  // a0 a1 b0 b1
    const __m128i t1 = _mm_unpacklo_epi32(s2, s3);  // a2 a3 b2 b3
    const __m128i t2 = _mm_unpackhi_epi32(s0, s1);  // c0 c1 d0 d1
    const __m128i t3 = _mm_unpackhi_epi32(s2, s3);  // c2 c3 d2 d3
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r2 + x), _mm_unpacklo_epi64(t0, t1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r3 + x), _mm_unpackhi_epi64(t0, t1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r4 + x), _mm_unpacklo_epi64(t2, t3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r5 + x), _mm_unpackhi_epi64(t2, t3));
  }
  for (; x < n; ++x) {
    alignas(16) int32_t s[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(s), sum_at(x));
    r2[x] = s[0];
    r3[x] = s[1];
    r4[x] = s[2];
    r5[x] = s[3];
  }
}

void sum_rows25(int groups, const int32_t* table, const uint16_t* hex, int64_t n,
                int32_t* const* rows) {
  switch (groups) {
    case 1:
      return sum_rows25_groups<1>(table, hex, n, rows);
    case 2:
      return sum_rows25_groups<2>(table, hex, n, rows);
    default:
      return sum_rows25_groups<3>(table, hex, n, rows);
  }
}

// The narrow scan's other kernels come from the plain table.
// hex[x] for x = 0..count-1 from the letter codes, 16 at a time: the
// letters in bytes, four of them in the low byte of a code and two in the
// high one (byte shifts done as 16-bit ones: no bit crosses a byte), then
// the codes shifted to their entries' offsets.
void six_letter_codes(const uint8_t* codes, int64_t count, uint16_t* hex) {
  const __m128i one = _mm_set1_epi8(1), three = _mm_set1_epi8(3);
  auto letters = [&](int64_t at) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + at));
    return _mm_and_si128(_mm_sub_epi8(c, one), three);
  };
  int64_t x = 0;
  for (; x + 16 <= count; x += 16) {
    const __m128i low = _mm_or_si128(
        _mm_or_si128(letters(x), _mm_slli_epi16(letters(x + 1), 2)),
        _mm_or_si128(_mm_slli_epi16(letters(x + 2), 4), _mm_slli_epi16(letters(x + 3), 6)));
    const __m128i high = _mm_or_si128(letters(x + 4), _mm_slli_epi16(letters(x + 5), 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hex + x),
                     _mm_slli_epi16(_mm_unpacklo_epi8(low, high), kEntryShift));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hex + x + 8),
                     _mm_slli_epi16(_mm_unpackhi_epi8(low, high), kEntryShift));
  }
  six_letter_codes_tail(codes, x, count, hex);
}

// The rows' outputs, and what forms them sixteen starts a step, in two
// halves of eight: the eight lanes of a start's entry side by side in one
// register (one 16-byte look-up per group of six letters), then an 8 x 8
// transpose, which leaves lane k of the eight starts in order in one
// register.
inline void transpose8(const __m128i (&v)[8], __m128i (&lane)[8]) {
  const __m128i t0 = _mm_unpacklo_epi16(v[0], v[1]), t1 = _mm_unpackhi_epi16(v[0], v[1]);
  const __m128i t2 = _mm_unpacklo_epi16(v[2], v[3]), t3 = _mm_unpackhi_epi16(v[2], v[3]);
  const __m128i t4 = _mm_unpacklo_epi16(v[4], v[5]), t5 = _mm_unpackhi_epi16(v[4], v[5]);
  const __m128i t6 = _mm_unpacklo_epi16(v[6], v[7]), t7 = _mm_unpackhi_epi16(v[6], v[7]);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
  const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
  lane[0] = _mm_unpacklo_epi64(u0, u4);
  lane[1] = _mm_unpackhi_epi64(u0, u4);
  lane[2] = _mm_unpacklo_epi64(u1, u5);
  lane[3] = _mm_unpackhi_epi64(u1, u5);
  lane[4] = _mm_unpacklo_epi64(u2, u6);
  lane[5] = _mm_unpackhi_epi64(u2, u6);
  lane[6] = _mm_unpacklo_epi64(u3, u7);
  lane[7] = _mm_unpackhi_epi64(u3, u7);
}

// Rows 2 to 5 of starts x .. x + 15 from the lanes of their halves, floored
// (unless the table's entries are), with the covering maxima of rows 3 to 5
// and the site bits of the block.
template <bool Floored>
inline void rows25_of_step(const NarrowOut& out, int64_t x, __m128i (&lo)[8], __m128i (&hi)[8],
                           const uint16_t* hex) {
  static_assert(kGroup == 16);  // one step is one covering block and one word of site bits
  static_assert(kSiteMaskLane == 5);
  const __m128i floor = _mm_set1_epi16(kNoScore);
#pragma GCC unroll 4
  for (int k = 1; k < 5; ++k) {
    if (!Floored) {
      lo[k] = _mm_max_epi16(lo[k], floor);
      hi[k] = _mm_max_epi16(hi[k], floor);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.row[k] + x), lo[k]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.row[k] + x + 8), hi[k]);
  }
  // The covering maxima of rows 3 to 5 folded together: pairs of lanes,
  // then pairs of those, until 16-bit lanes 0, 1 and 2 hold the three.
  const __m128i m3 = _mm_max_epi16(lo[2], hi[2]);
  const __m128i m4 = _mm_max_epi16(lo[3], hi[3]);
  const __m128i m5 = _mm_max_epi16(lo[4], hi[4]);
  const __m128i a = _mm_max_epi16(_mm_unpacklo_epi16(m3, m4), _mm_unpackhi_epi16(m3, m4));
  const __m128i b = _mm_max_epi16(_mm_unpacklo_epi16(m5, m5), _mm_unpackhi_epi16(m5, m5));
  __m128i c = _mm_max_epi16(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
  c = _mm_max_epi16(c, _mm_shuffle_epi32(c, 0x4E));
  const auto block = static_cast<uint64_t>(x) / 16;
  out.cover[0][block] = static_cast<int16_t>(_mm_extract_epi16(c, 0));
  out.cover[1][block] = static_cast<int16_t>(_mm_extract_epi16(c, 1));
  out.cover[2][block] = static_cast<int16_t>(_mm_extract_epi16(c, 2));
  // The site bits, one start at a time: bit s of its mask, s the two
  // letters past its six (the last two of the code two starts on).
  alignas(16) uint16_t mask[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(mask), lo[kSiteMaskLane]);
  _mm_store_si128(reinterpret_cast<__m128i*>(mask + 8), hi[kSiteMaskLane]);
  unsigned bits = 0;
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i)
    bits |= ((mask[i] >> ((hex[x + i + 2] >> (8 + kEntryShift)) & 15u)) & 1u) << i;
  out.site_bits[block] = static_cast<uint16_t>(bits);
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
  // Group g's entries lie a constant distance from group 0's.
  constexpr std::size_t kGroupEntries = std::size_t{8} * kHexCodes;
  const __m128i floor = _mm_set1_epi16(kNoScore);
  auto eight = [&](int64_t at, __m128i(&lane)[8]) {
    __m128i v[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + hex[at + i]));
      for (int g = 1; g < Groups; ++g) {
        v[i] = _mm_add_epi16(v[i], _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                       table + kGroupEntries * g + hex[at + i + 6 * g])));
      }
    }
    transpose8(v, lane);
  };
  int64_t x = 0;
  for (; x + 16 <= n; x += 16) {
    __m128i lo[8], hi[8];
    eight(x, lo);
    eight(x + 8, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.row[0] + x), _mm_max_epi16(lo[0], floor));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.row[0] + x + 8), _mm_max_epi16(hi[0], floor));
    rows25_of_step<false>(out, x, lo, hi, hex);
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
  const __m128i floor = _mm_set1_epi16(kNoScore);
  auto eight = [&](int64_t at, __m128i(&lane)[8]) {
    __m128i v[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
      v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + hex[at + i]));
    transpose8(v, lane);
  };
  // Lanes b[8 - m ..] then c[.. 7 - m]: m lanes on from b.
  auto on6 = [](__m128i b, __m128i c) {
    return _mm_or_si128(_mm_srli_si128(b, 12), _mm_slli_si128(c, 4));
  };
  auto on4 = [](__m128i b, __m128i c) {
    return _mm_or_si128(_mm_srli_si128(b, 8), _mm_slli_si128(c, 8));
  };
  int64_t x = 0;
  if (Groups1 <= 1) {
    for (; x + 16 <= n; x += 16) {
      __m128i lo[8], hi[8];
      eight(x, lo);
      eight(x + 8, hi);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out.row[0] + x), lo[0]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out.row[0] + x + 8), hi[0]);
      rows25_of_step<true>(out, x, lo, hi, hex);
    }
  } else if (n >= 16) {
    // The last step's lanes 0, 6 and 7, whose row 1 waits for this step's.
    __m128i held[8], held_hi[8];
    eight(0, held);
    eight(8, held_hi);
    rows25_of_step<true>(out, 0, held, held_hi, hex);
    for (x = 16; x + 16 <= n; x += 16) {
      __m128i lo[8], hi[8];
      eight(x, lo);
      eight(x + 8, hi);
      __m128i first = _mm_add_epi16(held[0], on6(held[6], held_hi[6]));
      __m128i second = _mm_add_epi16(held_hi[0], on6(held_hi[6], lo[6]));
      if (Groups1 > 2) {
        first = _mm_add_epi16(first, on4(held_hi[7], lo[7]));
        second = _mm_add_epi16(second, on4(lo[7], hi[7]));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out.row[0] + x - 16),
                       _mm_max_epi16(first, floor));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out.row[0] + x - 8),
                       _mm_max_epi16(second, floor));
      rows25_of_step<true>(out, x, lo, hi, hex);
      held[0] = lo[0];
      held[6] = lo[6];
      held[7] = lo[7];
      held_hi[0] = hi[0];
      held_hi[6] = hi[6];
      held_hi[7] = hi[7];
    }
    // The last whole step's row 1: the lanes of the starts past it looked
    // up one at a time.
    alignas(16) int16_t part[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(part), held[0]);
    _mm_store_si128(reinterpret_cast<__m128i*>(part + 8), held_hi[0]);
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

const ScanKernels kSse2Kernels = {
    "sse2",     bound_windows,  raise_to_no_score, cover_maxima, mark_not_below,
    sum_rows25, profile_rows16, nullptr,           nullptr,      nullptr,
    nullptr,    nullptr,        nullptr,           nullptr,      nullptr};

}  // namespace

const ScanKernels* sse2_kernels() { return &kSse2Kernels; }

}  // namespace quvel::search_detail

#else

namespace quvel::search_detail {
const ScanKernels* sse2_kernels() { return nullptr; }
}  // namespace quvel::search_detail

#endif
