// The box scores of a run of starts in AVX2: eight six-letter codes formed
// at a time and their table entries gathered. This file alone is built with
// -mavx2 and is entered only after the processor was seen to have AVX2; it
// uses no inline function of a header (whose one kept copy could then be
// this file's).
#include "search/boxprof_kern.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace quvel::search_detail {

namespace {

constexpr int kMostStarts = 16;
constexpr int kMostGroups = 3;
constexpr int kCodes = 4096;

// letter_bits of 16 letters: A and a 0, C and c 1, G, g, R and r 2, any
// other 3 (c | 0x20 is 'a' only for A and a, and so on).
__m128i letter_bits16(__m128i letters) {
  const __m128i lower = _mm_or_si128(letters, _mm_set1_epi8(0x20));
  const __m128i a = _mm_cmpeq_epi8(lower, _mm_set1_epi8('a'));
  const __m128i c = _mm_cmpeq_epi8(lower, _mm_set1_epi8('c'));
  const __m128i g = _mm_or_si128(_mm_cmpeq_epi8(lower, _mm_set1_epi8('g')),
                                 _mm_cmpeq_epi8(lower, _mm_set1_epi8('r')));
  __m128i bits = _mm_set1_epi8(3);
  bits = _mm_sub_epi8(bits, _mm_and_si128(a, _mm_set1_epi8(3)));
  bits = _mm_sub_epi8(bits, _mm_and_si128(c, _mm_set1_epi8(2)));
  return _mm_sub_epi8(bits, _mm_and_si128(g, _mm_set1_epi8(1)));
}

void run_sums(const int32_t* table, int stride, int lane, const char* letters, int count,
              int groups, int32_t* out) {
  // The bits of the run's letters, no other read; those stored past them
  // reach only starts past count, whose sums are not stored.
  alignas(32) uint8_t bits[kMostStarts + 6 * kMostGroups + 16 + 8] = {};
  const int used = count + 6 * groups - 1;
  int x = 0;
  for (; x + 16 <= used; x += 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(letters + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bits + x), letter_bits16(in));
  }
  if (x < used && used >= 16) {
    // The last 16 letters, overlapping those done: the same bits again.
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(letters + used - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bits + used - 16), letter_bits16(in));
  } else if (x < used) {
    alignas(16) char tail[16] = {};
    for (int t = 0; x + t < used; ++t) tail[t] = letters[x + t];
    const __m128i in = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bits + x), letter_bits16(in));
  }
  const __m256i scale = _mm256_set1_epi32(stride);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int s = 0; s < count; s += 8) {
    __m256i sum = _mm256_setzero_si256();
    for (int g = 0; g < groups; ++g) {
      const uint8_t* first = bits + s + 6 * g;
      __m256i code = _mm256_set1_epi32(g * kCodes);
#pragma GCC unroll 6
      for (int m = 0; m < 6; ++m) {
        const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + m));
        code = _mm256_or_si256(code, _mm256_slli_epi32(_mm256_cvtepu8_epi32(eight), 2 * m));
      }
      const __m256i index =
          _mm256_add_epi32(_mm256_mullo_epi32(code, scale), _mm256_set1_epi32(lane));
      sum = _mm256_add_epi32(sum, _mm256_i32gather_epi32(table, index, 4));
    }
    const __m256i keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(count - s), lanes);
    _mm256_maskstore_epi32(out + s, keep, sum);
  }
}

}  // namespace

RunSums run_sums_avx2() { return run_sums; }

}  // namespace quvel::search_detail

#else

namespace quvel::search_detail {
RunSums run_sums_avx2() { return nullptr; }
}  // namespace quvel::search_detail

#endif
