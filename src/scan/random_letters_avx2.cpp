// The random letters in AVX2, sixteen letters (eight draws) a step, with the
// plain writer's results. This file alone is built with -mavx2 and is
// entered only after the processor was seen to have AVX2; it uses no inline
// function of a header (whose one kept copy could then be this file's).
#include "scan/random_letters.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace quvel::scan::random_detail {

namespace {

// a * c modulo 2^64 in each 64-bit lane, from 32-bit products (AVX2 has no
// 64-bit multiply).
__m256i times(__m256i a, uint64_t c) {
  const __m256i c_low = _mm256_set1_epi64x(static_cast<int64_t>(c & 0xFFFFFFFFu));
  const __m256i c_high = _mm256_set1_epi64x(static_cast<int64_t>(c >> 32));
  const __m256i low = _mm256_mul_epu32(a, c_low);
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), c_low),
                                         _mm256_mul_epu32(a, c_high));
  return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

__m256i mix(__m256i z) {
  z = times(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), kMix1);
  z = times(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), kMix2);
  return _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
}

// The bounds a draw is compared with: gc, 2 gc and 100 + gc.
struct Bounds {
  __m256i c, g, a;
};

// The kinds (0 to 3: C, G, A, T) of the two letters of each of four draws,
// in 32-bit lanes in the letters' order.
__m256i kinds(__m256i x, const Bounds& bounds) {
  const __m256i draws = _mm256_set1_epi64x(static_cast<int64_t>(kDraws));
  const __m256i r_low = _mm256_srli_epi64(_mm256_mul_epu32(x, draws), 32);
  const __m256i r_high = _mm256_mul_epu32(_mm256_srli_epi64(x, 32), draws);  // r in the high half
  const __m256i r = _mm256_blend_epi32(r_low, r_high, 0xAA);
  // 3, less one for each bound r is below (a test that holds is -1).
  __m256i kind = _mm256_add_epi32(_mm256_set1_epi32(3), _mm256_cmpgt_epi32(bounds.c, r));
  kind = _mm256_add_epi32(kind, _mm256_cmpgt_epi32(bounds.g, r));
  return _mm256_add_epi32(kind, _mm256_cmpgt_epi32(bounds.a, r));
}

// The low bytes of the eight 32-bit lanes, in order, in the low 64 bits.
__m128i low_bytes(__m256i v) {
  const __m256i gather =
      _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, gather),
                                                     _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1));
  return _mm256_castsi256_si128(packed);
}

void write_random_letters_avx2(char* out, const LetterPick& pick, uint64_t seed, int64_t length) {
  const Bounds bounds{_mm256_set1_epi32(pick.gc), _mm256_set1_epi32(2 * pick.gc),
                      _mm256_set1_epi32(100 + pick.gc)};
  // The table of the four kinds, loaded from memory (set element by
  // element, GCC moves it with an encoding valgrind cannot run).
  alignas(16) char letter_bytes[16] = {};
  for (int k = 0; k < 4; ++k) letter_bytes[k] = pick.letters[k];
  const __m128i letter_of = _mm_load_si128(reinterpret_cast<const __m128i*>(letter_bytes));
  // The states of draws k + 1 .. k + 4 and k + 5 .. k + 8, k the draws made.
  auto state = [seed](uint64_t k) { return static_cast<int64_t>(seed + k * kGamma); };
  __m256i first = _mm256_setr_epi64x(state(1), state(2), state(3), state(4));
  __m256i second = _mm256_setr_epi64x(state(5), state(6), state(7), state(8));
  const __m256i step = _mm256_set1_epi64x(static_cast<int64_t>(8 * kGamma));
  int64_t i = 0;
  for (; i + 16 <= length; i += 16) {
    const __m128i kind = _mm_unpacklo_epi64(low_bytes(kinds(mix(first), bounds)),
                                            low_bytes(kinds(mix(second), bounds)));
    first = _mm256_add_epi64(first, step);
    second = _mm256_add_epi64(second, step);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_shuffle_epi8(letter_of, kind));
  }
  // The rest, from the draw it starts with (two letters a draw).
  if (i < length) {
    write_random_letters_plain(out + i, pick, seed + static_cast<uint64_t>(i / 2) * kGamma,
                               length - i);
  }
}

}  // namespace

RandomLettersWriter avx2_random_letters_writer() { return write_random_letters_avx2; }

}  // namespace quvel::scan::random_detail

#else

namespace quvel::scan::random_detail {
RandomLettersWriter avx2_random_letters_writer() { return nullptr; }
}  // namespace quvel::scan::random_detail

#endif
