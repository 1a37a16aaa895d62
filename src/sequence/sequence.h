// The sequence: its title and its letters as read. A letter's nucleotide
// code is a function of the letter (nucleotide_code), worked out where it is
// used: a second table of codes would double the pages a run maps, which
// is most of what reading a sequence costs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "parallel/workers.h"
#include "sequence/position_table.h"

namespace quvel {

// Nucleotide code of a sequence letter: A 1, C 2, G and R 3, T and U 4, any
// other non-blank character 4 (either case). Not defined for the blank.
inline constexpr std::array<uint8_t, 256> kNucleotideCodes = [] {
  std::array<uint8_t, 256> codes{};
  codes.fill(4);
  codes['A'] = codes['a'] = 1;
  codes['C'] = codes['c'] = 2;
  codes['G'] = codes['g'] = codes['R'] = codes['r'] = 3;
  return codes;
}();
inline uint8_t nucleotide_code(unsigned char c) { return kNucleotideCodes[c]; }
// The letter's two bits in the search's codes of several letters: (code -
// 1) & 3, so A 0, C 1, G 2 and every other letter 3, the pad's '\0' too.
inline uint32_t letter_bits(char c) {
  return (kNucleotideCodes[static_cast<unsigned char>(c)] - 1u) & 3u;
}

// The codes of letters[0..n) into codes[0..n), the blank too (4).
void nucleotide_codes(const char* letters, std::size_t n, uint8_t* codes);

// Positions are 1-based. se[p] holds position p for p = 1..lseq; index 0
// holds '\0', and kSequencePad '\0' follow the last position so that a
// comparison that runs past the end reads a letter that is no nucleotide
// the search looks for.
inline constexpr int32_t kSequencePad = 16;

struct Sequence {
  std::string title = std::string(80, ' ');                              // always 80 characters
  PositionTable<char> se = PositionTable<char>(1 + kSequencePad, '\0');  // letters as read
  int32_t lseq = 0;

  // Code at position p, 0 outside 1..lseq.
  uint8_t code(int64_t p) const {
    return p >= 1 && p <= lseq ? nucleotide_code(static_cast<unsigned char>(se[p])) : 0;
  }
};

// Complement of a sequence letter, case kept: A-T, C-G, U-A, and the IUPAC
// ambiguity letters R-Y, K-M, B-V, D-H, S, W and N onto themselves; any
// other character stays as it is.
char complement(char letter);
// The letters reversed and complemented.
std::string reverse_complement(std::string_view letters);
// The same, a slice per part on the workers for long letters.
std::string reverse_complement(std::string_view letters, Workers& workers);

// The reverse complement in slices, for callers that form a strand in
// parts: positions from..to of the other strand of letters[0 .. n), so
// se[p] = complement(letters[n - p]). True when a blank is among those
// letters.
bool reverse_complement_slice(const char* letters, int64_t n, char* se, int64_t from, int64_t to);
// A table of positions 1..n turned into its other strand in slices:
// positions p and n + 1 - p, for p = from..to (at most the middle one),
// trade places, complemented.
void flip_pairs(char* se, int64_t n, int64_t from, int64_t to);

// The letters that make a G+C content: C or G, and A, T or U (either case).
struct GcCounts {
  int64_t gc = 0;
  int64_t at = 0;
};
GcCounts count_gc(std::string_view letters);
// The GC class of letters: the percentage of C and G among their A, C, G, T
// and U letters, rounded half up; 50 for letters without any.
int gc_class(std::string_view letters);
// The same, counted in parts by the workers.
int gc_class(std::string_view letters, Workers& workers);
// The class of `gc_letters` C and G among `gc_letters + at_letters` A, C, G,
// T and U (gc_class's rounding; 50 for none).
int gc_class_of_counts(int64_t gc_letters, int64_t at_letters);

// Sizes the table for positions 1..n, which the caller then writes: index 0
// and the pad after position n are set here, the positions are not (nor is
// lseq, until they are written).
void size_for_positions(Sequence& s, std::size_t n);

// Writes the non-blank characters of letters[0..n) to se from index 0 and
// returns their count (n when none is a blank); nothing past the count is
// written, so parts of one table can be written on several threads at once.
// The reader's own kernel.
std::size_t copy_letters(const char* letters, std::size_t n, char* se);

// Appends every non-blank character of `letters` as a position; more
// positions than an int32 holds throw std::length_error.
void append_letters(Sequence& s, std::string_view letters);

// What a read met that the fixed format reads otherwise than a user may
// expect. The sequence is read by the format's rules all the same.
struct ReadingNotes {
  int64_t lines_past_columns = 0;  // sequence lines with a character past column 80
  int64_t header_lines = 0;        // lines after the title that begin with '>'
  bool gzip_signature = false;     // the file begins with the gzip bytes 1F 8B
  // Not for the user: the bytes after the title that parts of a regular
  // file took (the rest went to the line reads), for the tests.
  int64_t bytes_in_parts = 0;
};

// Reads the sequence file open on `unit`: the title line, then the first 80
// characters of every later line. A CR right before a line end is no
// character; an unterminated last line counts like any other. The table
// grows with the input; a file of more positions than an int32 holds, like
// every failure of the reading, throws a RunFailure for `unit`. `notes`, when
// given, gets what the read met (ReadingNotes). A regular file is read and
// taken in parts on `workers`; the result is the same for any number of
// threads. `beside`, when given, is the caller's own work, run on the calling
// thread while the helpers read each window's parts (Workers::run); it runs
// once a window, or not at all when the file is read in one part.
Sequence readseq(int unit, Workers& workers, ReadingNotes* notes = nullptr,
                 const std::function<void()>& beside = {});

}  // namespace quvel
