// The box scores of a run of starts in AVX2: eight six-letter codes formed
// at a time and their table entries gathered. This file alone is built with
// -mavx2 and is entered only after the processor was seen to have AVX2; it
// uses no inline function of a header (whose one kept copy could then be
// this file's), only the static ones of letter_bits_avx2.h.
#include "search/boxprof_kern.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include "search/letter_bits_avx2.h"

namespace quvel::search_detail {

namespace {

constexpr int kMostStarts = 16;
constexpr int kMostGroups = 3;
constexpr int kCodes = 4096;

void run_sums(const int32_t* table, int stride, int lane, const char* letters, int count,
              int groups, int32_t* out) {
  // The bits of the run's letters, no other read; those stored past them
  // reach only starts past count, whose sums are not stored.
  alignas(32) uint8_t bits[kMostStarts + 6 * kMostGroups + 16 + 8] = {};
  const int used = count + 6 * groups - 1;
  store_letter_bits(letters, used, bits);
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
