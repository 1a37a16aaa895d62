// The lines kernel and the letters' codes in AVX2, 32 letters at a time,
// with the same results as the SSE2 ones. This file alone is built with
// -mavx2 and is entered only after the processor was seen to have AVX2; it
// uses no inline function of a header (whose one kept copy could then be
// this file's AVX2 one).
#include "sequence/letter_coding.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace quvel::sequence_detail {

namespace {

inline __m256i load_32(const char* from) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
}

// As codes_16 of the SSE2 file: bit 5 folds the cases, and a test that
// holds is -1 in its byte (4 - 1 for G and R, 4 - 3 for A, 4 - 2 for C).
inline __m256i codes_32(__m256i letters) {
  const __m256i lower = _mm256_or_si256(letters, _mm256_set1_epi8(0x20));
  const __m256i is_a = _mm256_cmpeq_epi8(lower, _mm256_set1_epi8('a'));
  const __m256i is_c = _mm256_cmpeq_epi8(lower, _mm256_set1_epi8('c'));
  const __m256i is_g = _mm256_or_si256(_mm256_cmpeq_epi8(lower, _mm256_set1_epi8('g')),
                                       _mm256_cmpeq_epi8(lower, _mm256_set1_epi8('r')));
  __m256i codes = _mm256_add_epi8(_mm256_set1_epi8(4), is_g);
  codes = _mm256_add_epi8(codes, _mm256_and_si256(is_a, _mm256_set1_epi8(-3)));
  return _mm256_add_epi8(codes, _mm256_and_si256(is_c, _mm256_set1_epi8(-2)));
}

void nucleotide_codes_avx2(const char* letters, std::size_t n, uint8_t* codes) {
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + k), codes_32(load_32(letters + k)));
  }
  nucleotide_codes_plain(letters + k, n - k, codes + k);
}

// The bytes below '!' (the line feed, the carriage return, the blank and a
// few others), one bit each.
inline unsigned below_bang(__m256i block) {
  return ~static_cast<unsigned>(_mm256_movemask_epi8(
      _mm256_cmpeq_epi8(_mm256_max_epu8(block, _mm256_set1_epi8('!')), block)));
}

LinesTally take_lines_avx2(const char* from, const char* to, std::size_t columns, char* se) {
  LinesTally tally;
  while (from < to) {
    // Read before the line is taken over it.
    tally.header_lines += columns > 0 && from[0] == '>';
    char* const se_line = se + tally.positions;
    // A plain line (letters up to its line feed, within the columns) of at
    // least 32 letters: copied 32 at a time, the last 32 loaded
    // before any store can reach them (se may lie just before the line).
    std::size_t k = 0;
    unsigned specials = 0;
    for (; k <= columns && from + k + 32 <= to; k += 32) {
      specials = below_bang(load_32(from + k));
      if (specials != 0) break;
    }
    const std::size_t length =
        k + static_cast<std::size_t>(specials != 0 ? __builtin_ctz(specials) : 0);
    if (specials != 0 && length >= 32 && length <= columns && from[length] == '\n') {
      const __m256i last = load_32(from + length - 32);
      for (std::size_t j = 0; j + 32 <= length; j += 32) {
        const __m256i block = load_32(from + j);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(se_line + j), block);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(se_line + length - 32), last);
      tally.positions += length;
      from += length + 1;
      continue;
    }
    const OtherLine other = take_other_line(from, to, columns, se_line);
    tally.positions += other.positions;
    tally.lines_past_columns += other.past_columns;
    from += other.length + 1;
  }
  return tally;
}

}  // namespace

LinesTaker avx2_lines_taker() { return take_lines_avx2; }
CodesWriter avx2_codes_writer() { return nucleotide_codes_avx2; }

}  // namespace quvel::sequence_detail

#else

namespace quvel::sequence_detail {

LinesTaker avx2_lines_taker() { return nullptr; }
CodesWriter avx2_codes_writer() { return nullptr; }

}  // namespace quvel::sequence_detail

#endif
