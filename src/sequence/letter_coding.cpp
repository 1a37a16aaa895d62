// Nucleotide codes of letters: the table, the plain coder and its SSE2
// kernel (SSE2 is part of every x86-64, so the kernel needs no choice at run
// time; other machines use the plain coder).
#include "sequence/letter_coding.h"

#include <array>
#include <cstring>

#include "sequence/sequence.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quvel {

namespace {

constexpr std::array<uint8_t, 256> make_nucleotide_codes() {
  std::array<uint8_t, 256> codes{};
  codes.fill(4);
  codes['A'] = codes['a'] = 1;
  codes['C'] = codes['c'] = 2;
  codes['G'] = codes['g'] = codes['R'] = codes['r'] = 3;
  return codes;
}

constexpr std::array<uint8_t, 256> kNucleotideCodes = make_nucleotide_codes();

#if defined(__SSE2__)

// The codes of 16 letters; the blank gets 4 like any other character.
// Setting bit 5 maps exactly the two cases of a letter onto the lower one.
inline __m128i codes_16(__m128i letters) {
  const __m128i lower = _mm_or_si128(letters, _mm_set1_epi8(0x20));
  const __m128i is_a = _mm_cmpeq_epi8(lower, _mm_set1_epi8('a'));
  const __m128i is_c = _mm_cmpeq_epi8(lower, _mm_set1_epi8('c'));
  const __m128i is_g = _mm_or_si128(_mm_cmpeq_epi8(lower, _mm_set1_epi8('g')),
                                    _mm_cmpeq_epi8(lower, _mm_set1_epi8('r')));
  // A test that holds is -1 in its byte: 4 - 1 for G and R, 4 - 3 for A and
  // 4 - 2 for C (the three never hold together).
  __m128i codes = _mm_add_epi8(_mm_set1_epi8(4), is_g);
  codes = _mm_add_epi8(codes, _mm_and_si128(is_a, _mm_set1_epi8(-3)));
  return _mm_add_epi8(codes, _mm_and_si128(is_c, _mm_set1_epi8(-2)));
}

inline __m128i load_16(const char* from) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
}

inline int blank_mask(__m128i letters) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(letters, _mm_set1_epi8(' ')));
}

#endif

}  // namespace

uint8_t nucleotide_code(unsigned char c) { return kNucleotideCodes[c]; }

namespace sequence_detail {

std::size_t code_letters_plain(const char* letters, std::size_t n, char* se, uint8_t* seq) {
  std::size_t count = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // se + count never passes letters + k, so nothing unread is touched.
    const char c = letters[k];
    if (c == ' ') continue;
    se[count] = c;
    seq[count] = kNucleotideCodes[static_cast<unsigned char>(c)];
    ++count;
  }
  return count;
}

#if defined(__SSE2__)

std::size_t code_letters(const char* letters, std::size_t n, char* se, uint8_t* seq) {
  if (n < 16) return code_letters_plain(letters, n, se, seq);
  // The last 16 letters, loaded before a store can reach them (se may lie
  // just before letters): a line that is not a multiple of 16 ends with
  // them, overlapping the block before.
  const __m128i last = load_16(letters + n - 16);
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m128i block = load_16(letters + k);
    // From the first block with a blank on, the line is closed up one
    // character at a time; everything from k on is still unread.
    if (blank_mask(block) != 0) return k + code_letters_plain(letters + k, n - k, se + k, seq + k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(se + k), block);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(seq + k), codes_16(block));
  }
  if (k < n) {
    if (blank_mask(last) != 0) return k + code_letters_plain(letters + k, n - k, se + k, seq + k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(se + n - 16), last);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(seq + n - 16), codes_16(last));
  }
  return n;
}

std::size_t count_letters(const char* letters, std::size_t n) {
  std::size_t blanks = 0;
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    blanks += static_cast<std::size_t>(__builtin_popcount(blank_mask(load_16(letters + k))));
  }
  for (; k < n; ++k) blanks += letters[k] == ' ';
  return n - blanks;
}

#else

std::size_t code_letters(const char* letters, std::size_t n, char* se, uint8_t* seq) {
  return code_letters_plain(letters, n, se, seq);
}

std::size_t count_letters(const char* letters, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t k = 0; k < n; ++k) count += letters[k] != ' ';
  return count;
}

#endif

}  // namespace sequence_detail

}  // namespace quvel
