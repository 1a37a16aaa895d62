// The letter bits of a run of letters in AVX2, shared by the kernels built
// with -mavx2 (boxprof_avx2.cpp, findocc_avx2.cpp). The functions are
// static: each such file keeps a copy of its own, so no file built without
// AVX2 can end up calling one, as it could a shared inline function's one
// kept copy.
#pragma once

#if defined(__AVX2__)
#include <immintrin.h>

#include <cstdint>

namespace quvel::search_detail {

// letter_bits of 16 letters: A and a 0, C and c 1, G, g, R and r 2, any
// other 3 (c | 0x20 is 'a' only for A and a, and so on).
static inline __m128i letter_bits16(__m128i letters) {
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

// The bits of letters[0, used) into bits[0, used), reading no letter past
// used: a run shorter than 16 is copied out first, and the bytes stored
// past it, up to bits[16], hold a zero byte's bits.
static inline void store_letter_bits(const char* letters, int used, uint8_t* bits) {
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
}

}  // namespace quvel::search_detail

#endif
