// Taking a file's lines as sequence letters: the kernels the reader uses and
// the plain versions they must equal (inside the sequence room and its
// tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quvel::sequence_detail {

// Writes the non-blank characters of letters[0..n) to se from index 0 and
// returns their count. se may be letters itself or lie before it (a line
// closed up where it was read): every byte is read before anything is
// written over it. Nothing past the count is written, so that lines taken
// side by side on several threads never write over each other.
std::size_t take_letters(const char* letters, std::size_t n, char* se);

// The same, one character at a time: the version the kernel must equal.
std::size_t take_letters_plain(const char* letters, std::size_t n, char* se);

// Takes a line that begins at `line` if it is a plain one, whose first
// `columns` characters are letters up to its line feed (no blank, no
// carriage return, no line feed beyond the columns), to se as take_letters
// would (se may be line or lie before it): `complete`, with the line's
// length, which is also its count. Otherwise nothing is written (positions
// 0; the plain version takes the letters before the first character that is
// none and gives their count) and the line is the caller's. The line feed
// comes before `end`, and nothing from `end` on is read.
struct TakenLine {
  bool complete;
  std::size_t length;
  std::size_t positions;
};
TakenLine take_line(const char* line, const char* end, std::size_t columns, char* se);
TakenLine take_line_plain(const char* line, const char* end, std::size_t columns, char* se);

// What the lines of a range hold and met.
struct LinesTally {
  std::size_t positions = 0;
  int64_t lines_past_columns = 0;  // with a character past the columns
  int64_t header_lines = 0;        // that begin with '>'
};

// Takes the lines of [from, to), which ends right after a line feed, as the
// line reads take them: of each line its first `columns` characters (a
// carriage return right before the line feed is none), blanks dropped; to
// se from index 0 (se may be from itself or lie before it, as in
// take_letters). A carriage return that ends a line is no character past
// the columns either.
LinesTally take_lines(const char* from, const char* to, std::size_t columns, char* se);
LinesTally take_lines_plain(const char* from, const char* to, std::size_t columns, char* se);

// The kernels of take_lines this processor runs, the one take_lines uses
// last (chosen once; an AVX2 one where the processor has AVX2).
using LinesTaker = LinesTally (*)(const char* from, const char* to, std::size_t columns, char* se);
const std::vector<LinesTaker>& line_kernels();

// For a kernel's own loop, the line that begins at `line` when it is not a
// plain one, taken by the rules of take_lines: its length, its count and
// whether it has a character past the columns.
struct OtherLine {
  std::size_t length;
  std::size_t positions;
  bool past_columns;
};
OtherLine take_other_line(const char* line, const char* end, std::size_t columns, char* se);

// The AVX2 kernel, from a file of its own built for AVX2; null where it is
// not built. Only for a processor that has AVX2.
LinesTaker avx2_lines_taker();

// nucleotide_codes one letter at a time: the version its kernels must equal.
void nucleotide_codes_plain(const char* letters, std::size_t n, uint8_t* codes);
// The kernels of nucleotide_codes this processor runs, the one it uses last
// (chosen once; an AVX2 one where the processor has AVX2), and the AVX2 one
// (null where it is not built; only for a processor that has AVX2).
using CodesWriter = void (*)(const char* letters, std::size_t n, uint8_t* codes);
const std::vector<CodesWriter>& codes_kernels();
CodesWriter avx2_codes_writer();

}  // namespace quvel::sequence_detail
