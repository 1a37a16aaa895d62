// The lines kernel and the letters' codes in AVX2, 32 letters at a time,
// with the same results as the SSE2 ones. This file alone is built with
// -mavx2 and is entered only after the processor was seen to have AVX2; it
// uses no inline function of a header (whose one kept copy could then be
// this file's AVX2 one).
#include "sequence/letter_coding.h"
#include "sequence/letter_kernels.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include "sequence/alphabet.h"

namespace quvel::sequence_detail {

namespace {

inline __m256i load_32(const char* from) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
}

// The codes of the SSE2 file's codes_16 by byte shuffles: bit 5 folds the
// cases, and the low four bits of the folded byte (a shuffle gives 0 for a
// byte of bit 7) pick the one letter of a, c, g and r that has them and its
// code; a byte that is not that letter is 4.
struct CodeTables {
  alignas(32) uint8_t letter[32];
  alignas(32) uint8_t code[32];
};
constexpr CodeTables kCodeTables = [] {
  CodeTables t{};
  const struct {
    char letter;
    uint8_t code;
  } codes[] = {{'a', 1}, {'c', 2}, {'g', 3}, {'r', 3}};
  for (int i = 0; i < 32; ++i) {
    t.code[i] = 4;
    for (const auto& c : codes) {
      if ((static_cast<unsigned>(c.letter) & 15u) == static_cast<unsigned>(i % 16)) {
        t.letter[i] = static_cast<uint8_t>(c.letter);
        t.code[i] = c.code;
      }
    }
  }
  return t;
}();

inline __m256i codes_32(__m256i letters) {
  const __m256i folded = _mm256_or_si256(letters, _mm256_set1_epi8(0x20));
  const __m256i letter = _mm256_load_si256(reinterpret_cast<const __m256i*>(kCodeTables.letter));
  const __m256i code = _mm256_load_si256(reinterpret_cast<const __m256i*>(kCodeTables.code));
  const __m256i known = _mm256_cmpeq_epi8(folded, _mm256_shuffle_epi8(letter, folded));
  return _mm256_blendv_epi8(_mm256_set1_epi8(4), _mm256_shuffle_epi8(code, folded), known);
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
  // The tally kept in registers while the lines are plain.
  std::size_t positions = 0;
  int64_t header_lines = 0;
  while (from < to) {
    // Read before the line is taken over it.
    header_lines += columns > 0 && from[0] == '>';
    char* const se_line = se + positions;
    // A plain line of 32 to 95 letters, the common one, from three blocks
    // loaded at once: its first one or two blocks and its last 32 letters,
    // all loaded before the stores (se may lie just before the line).
    if (from + 96 <= to) {
      const __m256i b0 = load_32(from), b1 = load_32(from + 32), b2 = load_32(from + 64);
      const uint64_t first = below_bang(b0) | static_cast<uint64_t>(below_bang(b1)) << 32;
      const unsigned third = below_bang(b2);
      const std::size_t length = first != 0   ? static_cast<std::size_t>(__builtin_ctzll(first))
                                 : third != 0 ? 64 + static_cast<std::size_t>(__builtin_ctz(third))
                                              : 0;
      if (length >= 32 && length <= columns && from[length] == '\n') {
        const __m256i last = load_32(from + length - 32);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(se_line), b0);
        if (length >= 64) _mm256_storeu_si256(reinterpret_cast<__m256i*>(se_line + 32), b1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(se_line + length - 32), last);
        positions += length;
        from += length + 1;
        continue;
      }
    }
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
      positions += length;
      from += length + 1;
      continue;
    }
    const OtherLine other = take_other_line(from, to, columns, se_line);
    positions += other.positions;
    tally.lines_past_columns += other.past_columns;
    from += other.length + 1;
  }
  tally.positions = positions;
  tally.header_lines = header_lines;
  return tally;
}

// The alphabet count. Bit 5 folds the cases; a byte shuffle by the low four
// bits of the folded byte (0 for a byte of bit 7) gives the one letter of
// a, c, g and t that has them, so a block is all A, C, G and T when every
// folded byte equals its shuffle.
struct AlphabetTables {
  alignas(32) uint8_t acgt[32];
  // Protein-only letters: bit 0 for the folded bytes 0x60 + low, bit 1 for
  // 0x70 + low (the low four bits), by low; the same bits by the high four.
  alignas(32) uint8_t protein_low[32];
  alignas(32) uint8_t protein_high[32];
};
constexpr AlphabetTables kAlphabetTables = [] {
  AlphabetTables t{};
  const auto protein = [](unsigned folded) {
    return folded >= 'a' && folded <= 'z' && ((kProteinOnlyLetters >> (folded - 'a')) & 1u) != 0;
  };
  for (int i = 0; i < 32; ++i) {
    const unsigned low = static_cast<unsigned>(i % 16);
    for (const char letter : {'a', 'c', 'g', 't'}) {
      if ((static_cast<unsigned>(letter) & 15u) == low) t.acgt[i] = static_cast<uint8_t>(letter);
    }
    t.protein_low[i] =
        static_cast<uint8_t>((protein(0x60 + low) ? 1 : 0) | (protein(0x70 + low) ? 2 : 0));
    t.protein_high[i] = static_cast<uint8_t>(low == 6 ? 1 : low == 7 ? 2 : 0);
  }
  return t;
}();

inline __m256i load_table(const uint8_t* table) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(table));
}

// The letters (either case, and '*') and the protein-only ones of 32 bytes,
// as bits.
inline void alphabet_bits(__m256i v, unsigned& letters, unsigned& protein) {
  const __m256i folded = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
  const __m256i star = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('*'));
  const __m256i from_a = _mm256_sub_epi8(folded, _mm256_set1_epi8('a'));
  const __m256i letter = _mm256_cmpeq_epi8(_mm256_min_epu8(from_a, _mm256_set1_epi8(25)), from_a);
  const __m256i low = _mm256_and_si256(folded, _mm256_set1_epi8(15));
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(folded, 4), _mm256_set1_epi8(15));
  const __m256i kind =
      _mm256_and_si256(_mm256_shuffle_epi8(load_table(kAlphabetTables.protein_low), low),
                       _mm256_shuffle_epi8(load_table(kAlphabetTables.protein_high), high));
  const __m256i only = _mm256_cmpeq_epi8(kind, _mm256_setzero_si256());
  letters = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(letter, star)));
  protein = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_andnot_si256(star, only)));
}

void count_alphabet_avx2(const unsigned char* bytes, int64_t n, AlphabetCount& counts) {
  const __m256i acgt = load_table(kAlphabetTables.acgt);
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  const auto load = [bytes](int64_t at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at));
  };
  const auto is_acgt = [&](__m256i v) {
    const __m256i folded = _mm256_or_si256(v, case_bit);
    return _mm256_cmpeq_epi8(folded, _mm256_shuffle_epi8(acgt, folded));
  };
  int64_t i = 0;
  // 128 bytes of A, C, G and T alone, the common case, only count 128
  // letters; other blocks are counted 32 bytes at a time.
  for (; i + 128 <= n; i += 128) {
    const __m256i all =
        _mm256_and_si256(_mm256_and_si256(is_acgt(load(i)), is_acgt(load(i + 32))),
                         _mm256_and_si256(is_acgt(load(i + 64)), is_acgt(load(i + 96))));
    if (_mm256_testc_si256(all, _mm256_set1_epi8(-1))) {
      counts.letters += 128;
      continue;
    }
    for (int q = 0; q < 4; ++q) {
      unsigned letters, protein;
      alphabet_bits(load(i + 32 * q), letters, protein);
      counts.letters += __builtin_popcount(letters);
      counts.protein_only += __builtin_popcount(protein);
    }
  }
  for (; i + 32 <= n; i += 32) {
    unsigned letters, protein;
    alphabet_bits(load(i), letters, protein);
    counts.letters += __builtin_popcount(letters);
    counts.protein_only += __builtin_popcount(protein);
  }
  kPlainLetterKernels.count_alphabet(bytes + i, n - i, counts);
}

}  // namespace

LinesTaker avx2_lines_taker() { return take_lines_avx2; }
CodesWriter avx2_codes_writer() { return nucleotide_codes_avx2; }
AlphabetCounter avx2_alphabet_counter() { return count_alphabet_avx2; }

}  // namespace quvel::sequence_detail

#else

namespace quvel::sequence_detail {

LinesTaker avx2_lines_taker() { return nullptr; }
CodesWriter avx2_codes_writer() { return nullptr; }
AlphabetCounter avx2_alphabet_counter() { return nullptr; }

}  // namespace quvel::sequence_detail

#endif
