// Taking a file's lines as sequence letters, and the letters' nucleotide
// codes: the table, the plain versions and their SSE2 kernels (SSE2 is part
// of every x86-64, so those need no choice at run time; other machines use
// the plain versions).
#include "sequence/letter_coding.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "parallel/cpu.h"
#include "sequence/sequence.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quvel {

using sequence_detail::LinesTally;
using sequence_detail::TakenLine;

namespace {

// The characters the line reads take from a line of `length` bytes (its
// line feed not counted, a carriage return right before it dropped).
inline std::size_t head_length(const char* line, std::size_t length, std::size_t columns) {
  if (length > 0 && line[length - 1] == '\r') --length;
  return std::min(length, columns);
}

// Whether such a line has a character past the columns; a carriage return
// that ends it is none.
inline bool past_columns(const char* line, std::size_t length, std::size_t columns) {
  if (length <= columns) return false;
  if (line[length - 1] == '\r') --length;
  return std::string_view(line + columns, length - columns).find_first_not_of(' ') !=
         std::string_view::npos;
}

// The lines of [from, to) with `line_kernel` (a take_line) first on each
// line and take_letters_with on whatever it leaves.
template <class LineKernel, class LettersTaker>
inline LinesTally take_lines_with(const char* from, const char* to, std::size_t columns, char* se,
                                  LineKernel line_kernel, LettersTaker take_letters_with) {
  LinesTally tally;
  while (from < to) {
    // Read before the line is taken over it ('>' is a character the head
    // takes whenever there are columns).
    tally.header_lines += columns > 0 && from[0] == '>';
    char* const se_line = se + tally.positions;
    const TakenLine taken = line_kernel(from, to, columns, se_line);
    std::size_t length = taken.length;
    std::size_t count = taken.positions;
    if (!taken.complete) {
      // A blank, a carriage return, a line past the columns: the rest of
      // the line from where the kernel stopped, which it left unread.
      const std::size_t at = taken.positions;
      length =
          static_cast<std::size_t>(static_cast<const char*>(std::memchr(
                                       from + at, '\n', static_cast<std::size_t>(to - from) - at)) -
                                   from);
      const std::size_t head = head_length(from, length, columns);
      count += take_letters_with(from + at, head - at, se_line + at);
      tally.lines_past_columns += past_columns(from, length, columns);
    }
    tally.positions += count;
    from += length + 1;
  }
  return tally;
}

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

namespace sequence_detail {

void nucleotide_codes_plain(const char* letters, std::size_t n, uint8_t* codes) {
  for (std::size_t k = 0; k < n; ++k)
    codes[k] = kNucleotideCodes[static_cast<unsigned char>(letters[k])];
}

std::size_t take_letters_plain(const char* letters, std::size_t n, char* se) {
  std::size_t count = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // se + count never passes letters + k, so nothing unread is touched.
    const char c = letters[k];
    if (c == ' ') continue;
    se[count] = c;
    ++count;
  }
  return count;
}

TakenLine take_line_plain(const char* line, const char* end, std::size_t columns, char* se) {
  std::size_t k = 0;
  for (; k < columns && line + k < end; ++k) {
    const char c = line[k];
    if (c == '\n') return {true, k, k};
    if (c == ' ' || c == '\r') break;
    se[k] = c;
  }
  if (k == columns && line + k < end && line[k] == '\n') return {true, k, k};
  return {false, 0, k};
}

LinesTally take_lines_plain(const char* from, const char* to, std::size_t columns, char* se) {
  return take_lines_with(
      from, to, columns, se,
      [](const char*, const char*, std::size_t, char*) {
        return TakenLine{false, 0, 0};
      },
      take_letters_plain);
}

#if defined(__SSE2__)

namespace {

[[gnu::always_inline]] inline TakenLine take_line_sse2(const char* line, const char* end,
                                                       std::size_t columns, char* se) {
  // The first byte below '!' within the columns and one more: the line
  // feed, the carriage return and the blank all are (a byte below that is
  // none of them, such as a tab, leaves the line to the caller too).
  std::size_t k = 0;
  unsigned specials = 0;
  for (; k <= columns && line + k + 16 <= end; k += 16) {
    const __m128i block = load_16(line + k);
    specials = ~static_cast<unsigned>(_mm_movemask_epi8(
                   _mm_cmpeq_epi8(_mm_max_epu8(block, _mm_set1_epi8('!')), block))) &
               0xFFFFu;
    if (specials != 0) break;
  }
  if (specials == 0) return {false, 0, 0};
  const std::size_t length = k + static_cast<std::size_t>(__builtin_ctz(specials));
  if (length < 16 || length > columns || line[length] != '\n') return {false, 0, 0};
  // Letters only: copied 16 at a time, the last 16 (overlapping
  // the block before) loaded before any store can reach them.
  const __m128i last = load_16(line + length - 16);
  for (std::size_t j = 0; j + 16 <= length; j += 16) {
    const __m128i block = load_16(line + j);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(se + j), block);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(se + length - 16), last);
  return {true, length, length};
}

}  // namespace

TakenLine take_line(const char* line, const char* end, std::size_t columns, char* se) {
  return take_line_sse2(line, end, columns, se);
}

namespace {

LinesTally take_lines_sse2(const char* from, const char* to, std::size_t columns, char* se) {
  return take_lines_with(from, to, columns, se, take_line_sse2, take_letters);
}

}  // namespace

std::size_t take_letters(const char* letters, std::size_t n, char* se) {
  if (n < 16) return take_letters_plain(letters, n, se);
  // The last 16 letters, loaded before a store can reach them (se may lie
  // just before letters): a line that is not a multiple of 16 ends with
  // them, overlapping the block before.
  const __m128i last = load_16(letters + n - 16);
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m128i block = load_16(letters + k);
    // From the first block with a blank on, the line is closed up one
    // character at a time; everything from k on is still unread.
    if (blank_mask(block) != 0) return k + take_letters_plain(letters + k, n - k, se + k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(se + k), block);
  }
  if (k < n) {
    if (blank_mask(last) != 0) return k + take_letters_plain(letters + k, n - k, se + k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(se + n - 16), last);
  }
  return n;
}

namespace {

void nucleotide_codes_sse2(const char* letters, std::size_t n, uint8_t* codes) {
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + k), codes_16(load_16(letters + k)));
  }
  nucleotide_codes_plain(letters + k, n - k, codes + k);
}

}  // namespace

#else

std::size_t take_letters(const char* letters, std::size_t n, char* se) {
  return take_letters_plain(letters, n, se);
}

TakenLine take_line(const char* line, const char* end, std::size_t columns, char* se) {
  return take_line_plain(line, end, columns, se);
}

#endif

OtherLine take_other_line(const char* line, const char* end, std::size_t columns, char* se) {
  const std::size_t length = static_cast<std::size_t>(
      static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line))) -
      line);
  const std::size_t head = head_length(line, length, columns);
  return {length, take_letters(line, head, se), past_columns(line, length, columns)};
}

namespace {

// A job's kernels this processor runs: the base one (SSE2, which every
// x86-64 processor has, or plain where there is none), then the AVX2 one
// where it is built and the processor has AVX2.
template <class Kernel>
std::vector<Kernel> base_and_avx2(Kernel base, Kernel avx2) {
  return kernels_run_here<Kernel>(base, {{Isa::avx2, avx2}});
}

}  // namespace

const std::vector<LinesTaker>& line_kernels() {
#if defined(__SSE2__)
  static const std::vector<LinesTaker> kernels =
      base_and_avx2<LinesTaker>(take_lines_sse2, avx2_lines_taker());
#else
  static const std::vector<LinesTaker> kernels =
      base_and_avx2<LinesTaker>(take_lines_plain, avx2_lines_taker());
#endif
  return kernels;
}

LinesTally take_lines(const char* from, const char* to, std::size_t columns, char* se) {
  static const LinesTaker chosen = line_kernels().back();
  return chosen(from, to, columns, se);
}

const std::vector<CodesWriter>& codes_kernels() {
#if defined(__SSE2__)
  static const std::vector<CodesWriter> kernels =
      base_and_avx2<CodesWriter>(nucleotide_codes_sse2, avx2_codes_writer());
#else
  static const std::vector<CodesWriter> kernels =
      base_and_avx2<CodesWriter>(nucleotide_codes_plain, avx2_codes_writer());
#endif
  return kernels;
}

}  // namespace sequence_detail

void nucleotide_codes(const char* letters, std::size_t n, uint8_t* codes) {
  static const sequence_detail::CodesWriter chosen = sequence_detail::codes_kernels().back();
  chosen(letters, n, codes);
}

}  // namespace quvel
