// The bitmap test of a run of starts in AVX2: eight codes formed at a time
// and their bits gathered. This file alone is built with -mavx2 and is
// entered only after the processor was seen to have AVX2; it uses no inline
// function of a header (whose one kept copy could then be this file's), only
// the static ones of letter_bits_avx2.h.
#include "search/findocc_kern.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include "search/letter_bits_avx2.h"

namespace quvel::search_detail {

namespace {

constexpr int kMost = kMatchMost;

void match_bits(const uint64_t* present, const char* letters, int count, uint32_t* codes,
                uint64_t* out) {
  // The bits of the run's letters, no other read (those stored past them
  // reach only starts past count, masked off at the end).
  alignas(32) uint8_t bits[kMost + 64] = {};
  const int used = count + 7;
  store_letter_bits(letters, used, bits);
  // Codes built up in place, 32 starts a step: the letters of x and x + 1
  // in one byte, then those of x .. x + 3 (no bit crosses into the next
  // byte of a 16-bit shift); a start's code is its byte and that of x + 4.
  alignas(32) uint8_t pairs[kMost + 64] = {};
  alignas(32) uint8_t fours[kMost + 64];
  for (int y = 0; y < count + 6; y += 32) {
    const __m256i one = _mm256_load_si256(reinterpret_cast<const __m256i*>(bits + y));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + y + 1));
    _mm256_store_si256(reinterpret_cast<__m256i*>(pairs + y),
                       _mm256_or_si256(one, _mm256_slli_epi16(next, 2)));
  }
  for (int y = 0; y < count + 4; y += 32) {
    const __m256i two = _mm256_load_si256(reinterpret_cast<const __m256i*>(pairs + y));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs + y + 2));
    _mm256_store_si256(reinterpret_cast<__m256i*>(fours + y),
                       _mm256_or_si256(two, _mm256_slli_epi16(next, 4)));
  }
  const int* words = reinterpret_cast<const int*>(present);
  const __m256i low5 = _mm256_set1_epi32(31);
  uint64_t result[2] = {0, 0};
  for (int s = 0; s < count; s += 8) {
    const __m256i low =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(fours + s)));
    const __m256i high =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(fours + s + 4)));
    const __m256i code = _mm256_or_si256(low, _mm256_slli_epi32(high, 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + s), code);
    // Bit `code` of the bitmap is bit code & 31 of its 32-bit word code >> 5.
    const __m256i word = _mm256_i32gather_epi32(words, _mm256_srli_epi32(code, 5), 4);
    const __m256i bit =
        _mm256_slli_epi32(_mm256_srlv_epi32(word, _mm256_and_si256(code, low5)), 31);
    const auto mask = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(bit)));
    result[s / 64] |= static_cast<uint64_t>(mask) << (s % 64);
  }
  // Starts past count were formed from other letters: their bits cleared.
  const int rest = count % 64;
  if (rest != 0) result[count / 64] &= (uint64_t{1} << rest) - 1;
  out[0] = result[0];
  out[1] = result[1];
}

}  // namespace

MatchBits match_bits_avx2() { return match_bits; }

}  // namespace quvel::search_detail

#else

namespace quvel::search_detail {
MatchBits match_bits_avx2() { return nullptr; }
}  // namespace quvel::search_detail

#endif
