// The narrow rows kernel's body, in 128-bit operations: built by the SSE2
// file, and by the AVX2 file, where the same operations take three operands
// and read memory directly (fewer instructions, the same values). Included
// only by those two files, inside their anonymous namespaces.
#pragma once

// The greatest of eight signed 16-bit values.
inline int16_t greatest8(__m128i m) {
  m = _mm_max_epi16(m, _mm_shuffle_epi32(m, 0x4E));
  m = _mm_max_epi16(m, _mm_shuffle_epi32(m, 0xB1));
  m = _mm_max_epi16(m, _mm_shufflelo_epi16(m, 0xB1));
  return static_cast<int16_t>(_mm_extract_epi16(m, 0));
}

// Eight starts at a time: the five rows of a start side by side in one
// register (one 16-byte look-up per group of six letters), then an 8 x 8
// transpose into the rows.
template <int Groups>
void rows16(const int16_t* table, const uint16_t* hex, int64_t n, int16_t* const* rows,
            int16_t* const* cover) {
  const __m128i floor = _mm_set1_epi16(kNoScore);
  auto at = [&](int64_t x) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + std::size_t{8} * hex[x]));
    for (int g = 1; g < Groups; ++g) {
      v = _mm_add_epi16(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                               table + std::size_t{8} * (g * kHexCodes + hex[x + 6 * g]))));
    }
    return v;
  };
  __m128i first_half[3];
  int64_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m128i v0 = at(x), v1 = at(x + 1), v2 = at(x + 2), v3 = at(x + 3);
    const __m128i v4 = at(x + 4), v5 = at(x + 5), v6 = at(x + 6), v7 = at(x + 7);
    const __m128i t0 = _mm_unpacklo_epi16(v0, v1), t1 = _mm_unpackhi_epi16(v0, v1);
    const __m128i t2 = _mm_unpacklo_epi16(v2, v3), t3 = _mm_unpackhi_epi16(v2, v3);
    const __m128i t4 = _mm_unpacklo_epi16(v4, v5), t5 = _mm_unpackhi_epi16(v4, v5);
    const __m128i t6 = _mm_unpacklo_epi16(v6, v7), t7 = _mm_unpackhi_epi16(v6, v7);
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7);
    const __m128i row[5] = {
        _mm_max_epi16(_mm_unpacklo_epi64(u0, u4), floor), _mm_max_epi16(_mm_unpackhi_epi64(u0, u4), floor),
        _mm_max_epi16(_mm_unpacklo_epi64(u1, u5), floor), _mm_max_epi16(_mm_unpackhi_epi64(u1, u5), floor),
        _mm_max_epi16(_mm_unpacklo_epi64(u2, u6), floor)};
    for (int k = 0; k < 5; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[k] + x), row[k]);
    // Rows 3 to 5 over the covering block of the last sixteen starts.
    if (x % 16 == 0) {
      for (int k = 0; k < 3; ++k) first_half[k] = row[k + 2];
    } else {
      for (int k = 0; k < 3; ++k) cover[k][x / 16] = greatest8(_mm_max_epi16(first_half[k], row[k + 2]));
    }
  }
  for (; x < n; ++x) {
    alignas(16) int16_t v[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(v), _mm_max_epi16(at(x), floor));
    for (int k = 0; k < 5; ++k) rows[k][x] = v[k];
  }
  // Every covering block below n ended on a whole step.
}

inline void rows16_any(const RowTables& tables, const uint16_t* hex, int64_t n, int16_t* const* rows,
                       int16_t* const* cover) {
  const int groups = tables.groups1 > tables.groups25 ? tables.groups1 : tables.groups25;
  switch (groups) {
    case 1: return rows16<1>(tables.narrow, hex, n, rows, cover);
    case 2: return rows16<2>(tables.narrow, hex, n, rows, cover);
    default: return rows16<3>(tables.narrow, hex, n, rows, cover);
  }
}
