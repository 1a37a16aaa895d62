// Coding a line's letters: the kernel the reader uses and the plain version
// it must equal (inside the sequence room and its tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quvel::sequence_detail {

// Writes the non-blank characters of letters[0..n) and their nucleotide
// codes to se and seq from index 0 and returns their count. se may be
// letters itself or lie before it (a line closed up where it was read):
// every byte is read before anything is written over it. Nothing past the
// count is written, so that lines coded side by side on several threads
// never write over each other.
std::size_t code_letters(const char* letters, std::size_t n, char* se, uint8_t* seq);

// The same, one character at a time: the version the kernel must equal.
std::size_t code_letters_plain(const char* letters, std::size_t n, char* se, uint8_t* seq);

// Codes a line that begins at `line` if it is a plain one, whose first
// `columns` characters are letters up to its line feed (no blank, no
// carriage return, no line feed beyond the columns), to se and seq as
// code_letters would (se may be line or lie before it): `complete`, with the
// line's length, which is also its count. Otherwise nothing is written
// (positions 0; the plain coder codes the letters before the first
// character that is none and gives their count) and the line is the
// caller's. The line feed comes before `end`, and nothing from `end` on is
// read.
struct CodedLine {
  bool complete;
  std::size_t length;
  std::size_t positions;
};
CodedLine code_line(const char* line, const char* end, std::size_t columns, char* se, uint8_t* seq);
CodedLine code_line_plain(const char* line, const char* end, std::size_t columns, char* se, uint8_t* seq);

// What the lines of a range hold and met.
struct LinesTally {
  std::size_t positions = 0;
  int64_t lines_past_columns = 0;  // with a character past the columns
  int64_t header_lines = 0;        // that begin with '>'
};

// Codes the lines of [from, to), which ends right after a line feed, as the
// line reads take them: of each line its first `columns` characters (a
// carriage return right before the line feed is none), blanks dropped; to
// se and seq from index 0 (se may be from itself or lie before it, as in
// code_letters). A carriage return that ends a line is no character past
// the columns either.
LinesTally code_lines(const char* from, const char* to, std::size_t columns, char* se, uint8_t* seq);
LinesTally code_lines_plain(const char* from, const char* to, std::size_t columns, char* se,
                            uint8_t* seq);
// The same tally, without coding.
LinesTally count_lines(const char* from, const char* to, std::size_t columns);

// The kernels of code_lines this processor runs, the one code_lines uses
// last (chosen once; an AVX2 one where the processor has AVX2).
using LinesCoder = LinesTally (*)(const char* from, const char* to, std::size_t columns, char* se,
                                  uint8_t* seq);
const std::vector<LinesCoder>& line_kernels();

// For a kernel's own loop, the line that begins at `line` when it is not a
// plain one, coded by the rules of code_lines: its length, its count and
// whether it has a character past the columns.
struct OtherLine {
  std::size_t length;
  std::size_t positions;
  bool past_columns;
};
OtherLine code_other_line(const char* line, const char* end, std::size_t columns, char* se, uint8_t* seq);

// The AVX2 kernel, from a file of its own built for AVX2; null where it is
// not built. Only for a processor that has AVX2.
LinesCoder avx2_lines_coder();

// The line that starts at `line` and has a line feed before `end`: its
// length (the line feed not counted) and the blanks among its first
// `columns` characters.
struct LineExtent {
  std::size_t length;
  std::size_t blanks;
};
LineExtent scan_line(const char* line, const char* end, std::size_t columns);
LineExtent scan_line_plain(const char* line, const char* end, std::size_t columns);

}  // namespace quvel::sequence_detail
